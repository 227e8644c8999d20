# CPack's post-build step: writes SHA256SUMS into the package folder
# (CPACK_PACKAGE_DIRECTORY, cpack -B), one "DIGEST  NAME" line per package,
# sorted by name, as `sha256sum -c` reads it. CPack runs this before it moves
# the packages of this run (CPACK_PACKAGE_FILES) from its staging folder
# into the package folder, so their digests are taken there. Packages of an
# earlier run into the same folder (the .deb when the zip is built after it,
# say) keep their lines, with digests taken afresh; lines of packages no
# longer there go.

set(dir "${CPACK_PACKAGE_DIRECTORY}")
set(names)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${file}" NAME)
  list(APPEND names "${name}")
  set(path_${name} "${file}")
endforeach()
if(NOT names)
  return()
endif()

set(sums "${dir}/SHA256SUMS")
if(EXISTS "${sums}")
  file(STRINGS "${sums}" lines)
  foreach(line IN LISTS lines)
    set(name "")
    if(line MATCHES "^[0-9a-f]+  (.+)$")
      set(name "${CMAKE_MATCH_1}")
    endif()
    if(name AND NOT DEFINED path_${name} AND EXISTS "${dir}/${name}")
      list(APPEND names "${name}")
      set(path_${name} "${dir}/${name}")
    endif()
  endforeach()
endif()
list(SORT names)

set(text "")
foreach(name IN LISTS names)
  file(SHA256 "${path_${name}}" digest)
  string(APPEND text "${digest}  ${name}\n")
endforeach()
file(WRITE "${sums}" "${text}")
message(STATUS "CPack: - checksums written to ${sums}")
