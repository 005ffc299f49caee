# Read by cpack before it makes the Debian packages (CPACK_PROJECT_CONFIG_FILE
# of cmake/package.cmake): each package that holds the command or a library
# depends on the library packages of the libraries it links (their NEEDED
# entries), at least at the version that brought the interface, as the
# libraries' shlibs files would have dpkg-shlibdeps say, were they
# installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(component IN LISTS CPACK_VELTRO_LINKING)
  string(TOUPPER ${component} COMPONENT)
  set(file ${CPACK_VELTRO_FILE_${COMPONENT}})
  if(NOT EXISTS ${file})
    continue()
  endif()
  execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[lib[a-z]+\\.so\\.${CPACK_VELTRO_MAJOR}\\]" needed "${dynamic}")
  set(depends "")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE ".*\\[(lib[a-z]+)\\.so\\..*" "\\1" library "${entry}")
    # (list(FIND): cpack reads this file under the oldest policies, without
    # if(IN_LIST).)
    list(FIND CPACK_VELTRO_LIBRARIES ${library} ours)
    if(ours GREATER -1)
      list(APPEND depends "${library}${CPACK_VELTRO_MAJOR} (>= ${CPACK_VELTRO_INTERFACE_VERSION})")
    endif()
  endforeach()
  list(JOIN depends ", " CPACK_DEBIAN_${COMPONENT}_PACKAGE_DEPENDS)
endforeach()
