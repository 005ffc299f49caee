# Run by cpack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS
# of cmake/package.cmake), to finish them as Debian's own tools would:
# - a library package runs ldconfig by dpkg's trigger (its control file
#   "triggers"), so the postinst and postrm that CPack writes to call
#   ldconfig are taken out: with no maintainer script and no conffile, a
#   removed package leaves nothing behind for a purge;
# - programs and libraries lose their .comment section (the compiler's
#   name and version), as Debian's strip does;
# - a -dbgsym package gets its documentation folder as a link to that of
#   the package it serves (which it depends on, at exactly its version), its
#   debug files the mode of data, and its md5sums, which CPack writes with
#   the paths of its own scratch folder;
# and each package is built again with dpkg-deb, its md5sums made anew.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.d?deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb -f ${deb} Package OUTPUT_VARIABLE package
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

  if(EXISTS ${tree}/DEBIAN/triggers)
    foreach(script IN ITEMS postinst postrm)
      if(EXISTS ${tree}/DEBIAN/${script})
        file(STRINGS ${tree}/DEBIAN/${script} lines)
        list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|)$")
        if(lines)
          message(FATAL_ERROR "${deb}: its ${script} does more than call ldconfig: ${lines}")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endforeach()
  endif()

  if(package MATCHES "^(.+)-dbgsym$")
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${tree}/usr/share/doc/${package} SYMBOLIC)
    file(GLOB_RECURSE debug_files ${tree}/usr/lib/debug/*.debug)
    file(CHMOD ${debug_files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  else()
    file(GLOB_RECURSE elf_candidates LIST_DIRECTORIES false ${tree}/usr/bin/* ${tree}/usr/lib/*.so.*)
    foreach(file IN LISTS elf_candidates)
      if(NOT IS_SYMLINK ${file})
        execute_process(COMMAND objcopy --remove-section=.comment ${file} COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  set(md5sums "")
  foreach(file IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${file})
      file(MD5 ${tree}/${file} sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
