# Run by CPack on the staged files of the Debian package, after the install step and before it packs
# them (CPACK_PRE_BUILD_SCRIPTS): what Debian's policy asks of a package beyond `cmake --install`.
# Every CPACK_ variable of CPackConfig.cmake is set here.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_KEYLOOM_DOCDIR}")

# CPack has stripped the debug information already; like Debian's dh_strip, also drop the
# compiler's version strings (.comment), which nothing at run time reads.
file(GLOB programs "${root}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Manual pages and the changelog are compressed with gzip -9n: no name or time stamp inside, so
# the same files give the same package.
file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# The licence as Debian's machine-readable copyright file, which points to the full text in
# /usr/share/common-licenses/Apache-2.0; Debian wants no second copy of it (extra-license-file).
file(REMOVE "${doc}/LICENSE")
configure_file("${CPACK_KEYLOOM_SOURCE_DIR}/cmake/copyright.in" "${doc}/copyright" @ONLY)

# A Debian changelog with one entry for the package's version. Its date is SOURCE_DATE_EPOCH when
# set, else the time of the last commit, else now (string(TIMESTAMP) reads SOURCE_DATE_EPOCH).
# CPack runs this script in its own process, so the files it packs next get that time too, and
# the same commit gives the same package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${CPACK_KEYLOOM_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog.Debian" "\
${CPACK_DEBIAN_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Package of keyloom ${CPACK_PACKAGE_VERSION}, built from its source tree with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)

# lintian's tags that do not apply to a package made outside the Debian archive, with the reason.
file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
file(COPY_FILE "${CPACK_KEYLOOM_SOURCE_DIR}/cmake/lintian-overrides" "${root}/share/lintian/overrides/keyloom")
