# Debian's compiler and linker flags, with every hardening feature
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all: stack protector, fortified
# functions, read-only relocations bound at load time, position-independent
# code), as dpkg-buildflags gives them to a Debian package's build. On with
# VELTRO_DEB_BUILDFLAGS, which the release preset sets. They come before the
# build type's own flags, so the build type still chooses the optimisation.
# dpkg-buildflags maps the source folder, where it runs, to "." in the debug
# information, so that the files do not hold the builder's paths.
if(VELTRO_DEB_BUILDFLAGS)
  find_program(VELTRO_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${VELTRO_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE veltro_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${veltro_CPPFLAGS} ${veltro_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${veltro_CPPFLAGS} ${veltro_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${veltro_LDFLAGS}")
  endforeach()
  message(STATUS "veltro: Debian's build flags: ${veltro_CPPFLAGS} ${veltro_CXXFLAGS} ${veltro_LDFLAGS}")
endif()
