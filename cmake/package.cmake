# Packages, made by CPack from the install rules of cmake/install.cmake.
#
# HOW IT WORKS
# On Linux `cpack -G DEB` makes a Debian package of each install component,
# laid out as Debian lays out a shared library's packages:
#   libveltro1, libdalvora1, libquenstil1, libveltrort1
#       one library each, named by its SONAME: the versioned files alone;
#   veltro      the command, its manual page and bash completion, the
#               examples;
#   veltro-dev  the headers, the libraries' unversioned links, the CMake
#               package, the pkg-config file; it depends on exactly its
#               version of each library package.
# Beside each package that holds programs or libraries, a -dbgsym package
# holds their debug information, found by build ID as the debuggers look for
# it (/usr/lib/debug/.build-id/); the packages themselves are stripped.
# dpkg-shlibdeps works out what the programs and libraries need of the
# system's packages; what they need of each other cmake/deb_depends.cmake
# reads from what they link. Each
# library package tells, through its shlibs file, what a package linking it
# must depend on: that library package at least at the version that
# brought the interface (veltro_interface_version in
# cmake/shared_libraries.cmake), so that any later 1.x serves; its symbols
# file (cmake/symbols/) says the version of each function, for
# dpkg-shlibdeps to ask for no more than a package uses. ldconfig
# runs by dpkg's trigger when a library package comes or goes, so that no
# package has maintainer scripts and a removed one leaves nothing behind;
# cmake/deb_finish.cmake takes out the scripts that CPack writes.
#
# The Maintainer is VELTRO_PACKAGE_MAINTAINER (cmake/shared_libraries.cmake,
# which the changelog names too).
#
# On Windows (the cross build) `cpack -G ZIP` packs the whole install tree
# into veltro-<version>-win32.zip, in the build folder wherever cpack runs:
# the four DLLs, the C headers, a .def and an import library for each DLL,
# the CMake package, the pkg-config file, README.txt, the example hosts'
# sources, the DLLs' debug files and the licence.
#
# The zip's DLLs are stripped as they are installed; their debug
# information is in the debug files beside them.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR ${veltro_vendor})
set(CPACK_PACKAGE_CONTACT ${veltro_vendor})
# The first line of each package's description (Debian's synopsis) is the
# project's description; the components' descriptions follow it.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(veltro_licence "Licensed under the Apache License 2.0.")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win32)
  # The zip and CPack's work folder go into the build folder, not into the
  # folder cpack happens to run in (a source tree, often).
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(veltro_library_components libveltro libdalvora libquenstil libveltrort)
  set(CPACK_COMPONENTS_ALL runtime dev ${veltro_library_components})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGE_CONTACT "${VELTRO_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTRO_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_NAME})
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps finds the libraries of the other packages in the build.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  # The debug information goes into the -dbgsym packages, which CPack makes
  # of unstripped files only.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  # Control files as dpkg-deb would make them: 0644, owned by root.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_finish.cmake)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PROJECT_NAME})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The veltro command quotes loan installments in batch: it reads loan requests
as CSV and writes each with its installment, on a payroll database in a
SQLite file or on a PostgreSQL server. Its manual page, its bash completion
and the examples of the manual page come with it.
${veltro_licence}")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${PROJECT_NAME}-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DESCRIPTION
    "The development files: the C headers of the veltro module and its
libraries, with what a host project links them through, a CMake package
(find_package(veltro)) and a pkg-config file (pkg-config veltro).
${veltro_licence}")

  # component, what the library is
  set(veltro_library_packages
    libveltro "The loan installment module, which a payroll host
loads to quote installments."
    libdalvora "The host data library, which reads and writes
the payroll database in a SQLite file or on a PostgreSQL server."
    libquenstil "The host utility library: texts, dates and numbers
as the host has them."
    libveltrort "The platform runtime which the module and the host
libraries run on.")
  set(veltro_dev_depends "")
  while(veltro_library_packages)
    list(POP_FRONT veltro_library_packages component what)
    string(TOUPPER ${component} COMPONENT)
    veltro_package_name(${component} package)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION libs)
    set(CPACK_COMPONENT_${COMPONENT}_DESCRIPTION "A shared library of veltro. ${what}
${veltro_licence}")
    # The shlibs file, the symbols file (cmake/symbols/, each exported
    # function with the version that brought it) and ldconfig's trigger.
    set(control ${PROJECT_BINARY_DIR}/deb/${component})
    file(WRITE ${control}/shlibs "${component} ${PROJECT_VERSION_MAJOR} ${package} (>= ${veltro_interface_version})\n")
    configure_file(${CMAKE_CURRENT_LIST_DIR}/symbols/${component}.symbols ${control}/symbols COPYONLY)
    file(WRITE ${control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_CONTROL_EXTRA ${control}/shlibs ${control}/symbols ${control}/triggers)
    list(APPEND veltro_dev_depends "${package} (= ${PROJECT_VERSION})")
    set(CPACK_VELTRO_FILE_${COMPONENT} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/${component}.so.${PROJECT_VERSION})
  endwhile()
  list(JOIN veltro_dev_depends ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)
  # What the command and each library need of the library packages is read
  # from what they link, when cpack runs (cmake/deb_depends.cmake): written
  # here, it would fall out of step with the build.
  set(CPACK_VELTRO_FILE_RUNTIME ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${PROJECT_NAME})
  set(CPACK_VELTRO_LIBRARIES ${veltro_library_components})
  set(CPACK_VELTRO_LINKING runtime ${veltro_library_components})
  set(CPACK_VELTRO_MAJOR ${PROJECT_VERSION_MAJOR})
  set(CPACK_VELTRO_INTERFACE_VERSION ${veltro_interface_version})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_depends.cmake)
endif()

include(CPack)
