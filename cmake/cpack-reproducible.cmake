# Read by cpack for every package it makes (CPACK_PROJECT_CONFIG_FILE, set
# by cmake/reproducible.cmake), so that the same sources give the same
# package bytes whenever and wherever they are packed:
#   - SOURCE_DATE_EPOCH, unless it is set already, becomes the time of the
#     last commit of the source folder. CPack takes it as the time of every
#     archive member (files, folders, the .deb's ar members) and leaves the
#     time out of gzip headers. Without git and without the variable the
#     files' own times are packed, and cpack says so;
#   - the zip is rewritten with its members sorted by name, since CPack adds
#     them in the order the file system lists them (a post-build script run
#     before the others, so that SHA256SUMS sees the final bytes).

if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(tarnwick_epoch "")
  find_program(TARNWICK_GIT git)
  if(TARNWICK_GIT)
    execute_process(
      COMMAND "${TARNWICK_GIT}" -C "${CPACK_TARNWICK_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE tarnwick_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(tarnwick_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${tarnwick_epoch}")
  else()
    message(WARNING "SOURCE_DATE_EPOCH is unset and ${CPACK_TARNWICK_SOURCE_DIR} is no git "
                    "checkout: the package holds the files' own times")
  endif()
endif()

# cpack reads this file under CMake's old policies: no IN_LIST.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(tarnwick_zip_script "${CMAKE_CURRENT_LIST_DIR}/reproducible-zip.cmake")
  list(FIND CPACK_POST_BUILD_SCRIPTS "${tarnwick_zip_script}" tarnwick_index)
  if(tarnwick_index EQUAL -1)
    list(PREPEND CPACK_POST_BUILD_SCRIPTS "${tarnwick_zip_script}")
  endif()
endif()
