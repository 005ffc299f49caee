# What each of the four shared libraries carries beyond its code.
#
# HOW IT WORKS
# Every library takes the project's version (project() in the top
# CMakeLists.txt, the one place it is written) and a SONAME of its major part
# alone: libveltro.so.1, a file libveltro.so.1.0.0 and the links to it. A
# host linked against one major version loads any later library of that
# version and refuses one of another, where an unversioned libveltro.so would
# let it load whatever is there.
#
# On Windows a DLL's name carries no version; each carries it in a version
# resource instead (cmake/version.rc.in, compiled by windres), and the linker
# writes a .def file of the DLL's exports into lib/, from which a host built
# with another compiler makes its import library.
#
# The copyright line and the vendor's name are read from LICENSE, so that the
# resources and the packages say what the licence says.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE veltro_copyright LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright [0-9]+ " "" veltro_vendor "${veltro_copyright}")

# The Maintainer of the packages, named in their changelog too; a local
# build takes Debian's DEBFULLNAME and DEBEMAIL, or else an address under
# .invalid, the domain kept for addresses that reach no one: a package
# made for this machine alone has no one to write to.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(veltro_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(veltro_maintainer "${veltro_vendor} <${PROJECT_NAME}@localhost.invalid>")
endif()
set(VELTRO_PACKAGE_MAINTAINER "${veltro_maintainer}" CACHE STRING
  "The Maintainer of the Debian packages, as \"name <address>\"")
if(NOT VELTRO_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "VELTRO_PACKAGE_MAINTAINER must be \"name <address>\", not \"${VELTRO_PACKAGE_MAINTAINER}\"")
endif()

# The version that brought the libraries' interfaces as they are: a package
# built against them needs at least this version (the shlibs files of the
# Debian packages say so). Raise it to the new version when a library gains
# a function, and list the function with that version in the library's
# symbols file (cmake/symbols/); a removed or changed one takes a new major
# version instead.
set(veltro_interface_version 1.0.0)

# target, file name, what it is
set(veltro_shared_libraries
  veltrort veltrort "veltro platform runtime"
  dalvora dalvora "veltro host data library"
  quenstil quenstil "veltro host utility library"
  veltro_module veltro "veltro loan installment module")

while(veltro_shared_libraries)
  list(POP_FRONT veltro_shared_libraries target veltro_rc_NAME veltro_rc_DESCRIPTION)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(WIN32)
    set(veltro_rc_FILE ${veltro_rc_NAME}.dll)
    set(rc ${PROJECT_BINARY_DIR}/version/${veltro_rc_NAME}.rc)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    set(def ${PROJECT_BINARY_DIR}/lib/${veltro_rc_NAME}.def)
    target_link_options(${target} PRIVATE "-Wl,--output-def,${def}")
    list(APPEND veltro_def_files ${def})
    list(APPEND veltro_dlls ${target})
  endif()
endwhile()
