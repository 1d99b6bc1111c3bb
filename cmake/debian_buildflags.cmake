# With -DVORNA_DEBIAN_BUILDFLAGS=ON the build takes Debian's compiler and
# linker flags from dpkg-buildflags, with every hardening feature on (stack
# protector, _FORTIFY_SOURCE, format checks, full RELRO with BIND_NOW), as a
# package built by Debian's own tools would be.
option(VORNA_DEBIAN_BUILDFLAGS "Build with dpkg-buildflags' flags (hardening=+all)" OFF)
if(VORNA_DEBIAN_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE VORNA_DPKG_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
  endforeach()
  # CMake has no place for preprocessor flags of their own: they go with the compiler's.
  string(APPEND CMAKE_CXX_FLAGS " ${VORNA_DPKG_CPPFLAGS} ${VORNA_DPKG_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${VORNA_DPKG_LDFLAGS}")
  message(STATUS "dpkg-buildflags: ${VORNA_DPKG_CPPFLAGS} ${VORNA_DPKG_CXXFLAGS} | ${VORNA_DPKG_LDFLAGS}")
endif()
