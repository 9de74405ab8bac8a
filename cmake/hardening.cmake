# Debian's hardening flags for every target defined after this file is included: stack protector,
# _FORTIFY_SOURCE, format-string checks, and a read-only GOT bound at start-up (relro, now).
# They come from dpkg-buildflags, as a Debian package build would use them (hardening=+all adds
# bindnow to the default set); where dpkg-buildflags is missing, the same set written out here.
# Position independence is not among them: CMAKE_POSITION_INDEPENDENT_CODE decides it.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run in the source directory, so that -ffile-prefix-map maps this tree to "." and the
    # binary holds no path of the machine it was built on.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(KEYLOOM_${kind} UNIX_COMMAND "${flags}")
  endforeach()
else()
  set(KEYLOOM_CPPFLAGS -D_FORTIFY_SOURCE=2)
  set(KEYLOOM_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(KEYLOOM_LDFLAGS -Wl,-z,relro -Wl,-z,now)
endif()
list(JOIN KEYLOOM_CPPFLAGS " " cppflags)
list(JOIN KEYLOOM_CXXFLAGS " " cxxflags)
list(JOIN KEYLOOM_LDFLAGS " " ldflags)
message(STATUS "Hardening: ${cppflags} ${cxxflags} ${ldflags}")
add_compile_options(${KEYLOOM_CPPFLAGS} ${KEYLOOM_CXXFLAGS})
add_link_options(${KEYLOOM_LDFLAGS})
