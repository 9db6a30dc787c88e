# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS); fixes
# what cpack does differently from Debian's own tools:
# - A package that activates libc's ldconfig trigger loses the postinst and
#   postrm scripts cpack adds to call ldconfig (the trigger does it).
# - A debug package (.ddeb) gets an md5sums file of paths relative to the
#   root, as dpkg expects (cpack writes absolute ones), and its
#   documentation directory becomes a link to that of the package it
#   belongs to and depends on.
# - The packages CPACK_MMF_MULTIARCH_SAME names, and their debug packages,
#   say Multi-Arch: same (cpack has no such field).
find_program(MMF_DPKG_DEB dpkg-deb REQUIRED)

function(mmf_md5sums tree)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${f})
      if(f MATCHES "\\.debug$")
        file(CHMOD ${tree}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      file(MD5 ${tree}/${f} sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(CHMOD ${tree}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${MMF_DPKG_DEB} -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  execute_process(COMMAND ${MMF_DPKG_DEB} -f ${package} Package OUTPUT_VARIABLE name
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "-dbgsym$" "" base "${name}")
  if(base IN_LIST CPACK_MMF_MULTIARCH_SAME)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "\nMulti-Arch:")
      string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n" control "${control}")
      file(WRITE ${tree}/DEBIAN/control "${control}")
      set(changed TRUE)
    endif()
  endif()
  if(package MATCHES "\\.ddeb$")
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${base} ${tree}/usr/share/doc/${name} SYMBOLIC)
    mmf_md5sums(${tree})
    set(changed TRUE)
  endif()
  if(EXISTS ${tree}/DEBIAN/triggers)
    file(STRINGS ${tree}/DEBIAN/triggers triggers)
    if("activate-noawait ldconfig" IN_LIST triggers)
      foreach(script IN ITEMS postinst postrm)
        if(EXISTS ${tree}/DEBIAN/${script})
          file(READ ${tree}/DEBIAN/${script} text)
          # Only the script cpack writes: a test of $1 around ldconfig.
          if(text MATCHES "^#!/bin/sh\n+set -e\n+if \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n\tldconfig\nfi\n*$")
            file(REMOVE ${tree}/DEBIAN/${script})
            set(changed TRUE)
          endif()
        endif()
      endforeach()
    endif()
  endif()
  if(changed)
    file(REMOVE ${package})
    execute_process(COMMAND ${MMF_DPKG_DEB} --root-owner-group -Zxz -b ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
