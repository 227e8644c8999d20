# CPack's post-build step: writes SHA256SUMS beside the packages just built,
# one "DIGEST  NAME" line per package, sorted by name, as `sha256sum -c`
# reads it. The packages of an earlier run into the same folder (the .deb
# when the zip is built after it, say) keep their lines, with digests taken
# afresh; lines of packages no longer there go.
#   CPACK_PACKAGE_FILES  the packages of this run (full paths)

set(names)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  list(APPEND names "${name}")
endforeach()
if(NOT names)
  return()
endif()

set(sums "${dir}/SHA256SUMS")
if(EXISTS "${sums}")
  file(STRINGS "${sums}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+  (.+)$" AND EXISTS "${dir}/${CMAKE_MATCH_1}")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)

set(text "")
foreach(name IN LISTS names)
  file(SHA256 "${dir}/${name}" digest)
  string(APPEND text "${digest}  ${name}\n")
endforeach()
file(WRITE "${sums}" "${text}")
message(STATUS "CPack: - checksums written to ${sums}")
