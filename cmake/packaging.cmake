# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local      bin/keyloom, share/man/man1/keyloom.1, share/doc/keyloom/
#   cpack -G DEB --config build/CPackConfig.cmake  keyloom_<version>_<arch>.deb, installing under /usr
include(GNUInstallDirs)

install(TARGETS keyloom RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/keyloom.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/examples/services.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
writes it back as YAML in a fixed layout.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed binaries lose their debug information, as Debian's own packages do.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME keyloom)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends comes from dpkg-shlibdeps (package dpkg-dev), which reads the shared libraries the
# installed binary really needs. keyloom links gRPC, protobuf, libyaml, utf8proc, libstdc++ and
# libgcc statically, so this is libc6 alone; a build linked to shared libraries (the sanitizer
# build) gets each of their packages instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# https:// and unixs:// endpoints are verified against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# Debian installs manual pages compressed (gzip -9n, reproducible): CPack runs this script on the
# staged files, after the install step and before it packs them.
set(KEYLOOM_COMPRESS_MAN ${CMAKE_BINARY_DIR}/compress-man.cmake)
file(WRITE ${KEYLOOM_COMPRESS_MAN} [=[
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${KEYLOOM_COMPRESS_MAN})

include(CPack)
