# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local      bin/keyloom and bin/keyloom-sync, their manual pages in
#                                                  share/man/man1/, share/doc/keyloom/ (with docs/)
#   cpack -G DEB --config build/CPackConfig.cmake  keyloom_<version>-<release>_<arch>.deb, under /usr
include(GNUInstallDirs)

install(TARGETS keyloom keyloom-sync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/keyloom.1 ${CMAKE_CURRENT_SOURCE_DIR}/keyloom-sync.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/examples/services.yml
              ${CMAKE_CURRENT_SOURCE_DIR}/examples/keyloom-sync.service
              ${CMAKE_CURRENT_SOURCE_DIR}/examples/keyloom-sync-deployment.yml
              ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README links to, beside it as in the source tree.
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")

# The project's own version when it declares one; this one until it does.
if(PROJECT_VERSION)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.1.0)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyloom)
set(CPACK_PACKAGE_VENDOR "keyloom maintainers")
set(CPACK_PACKAGE_CONTACT "keyloom maintainers <maintainers@users.noreply.c-seed-4466790c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "provision etcd v3 keys from a YAML file and export them back")
# One string (not a list): the lines of Debian's long description.
set(CPACK_PACKAGE_DESCRIPTION "\
keyloom keeps the configuration keys of an etcd v3 store in step with a YAML
file. Provisioning walks the nested mappings of a bootstrap file and puts one
key per scalar value; export (-import) reads every key under a prefix and
writes it back as YAML in a fixed layout. keyloom-sync shows what a bootstrap
file would change in the store and applies exactly that, in transactions that
write nothing when another client changed a key after the plan was read.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed binaries lose their debug information, as Debian's own packages do.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME keyloom)
# The Debian revision: a package version with one is not "native", so its changelog is
# changelog.Debian.gz. Raise it when the package changes but the program does not.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from dpkg-shlibdeps (package dpkg-dev), which reads the shared libraries the
# installed binary really needs: libc6, libstdc++6, gRPC, protobuf, abseil, OpenSSL, libyaml,
# utf8proc... A KEYLOOM_STATIC build links all but libc into the binary and depends on libc6 alone.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# https:// and unixs:// endpoints are verified against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# What Debian asks of a package beyond the install step (the manual page compressed, the copyright
# file, the changelog, lintian's overrides): cmake/deb-staging.cmake, run by CPack on the staged
# files. It reads these two variables.
set(CPACK_KEYLOOM_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_KEYLOOM_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb-staging.cmake)

include(CPack)
