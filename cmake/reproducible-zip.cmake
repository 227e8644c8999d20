# CPack's post-build step for a zip (added by cmake/cpack-reproducible.cmake):
# rewrites each zip of this run (CPACK_PACKAGE_FILES, still in CPack's
# staging folder) with cmake/reproducible-zip.py, whose output depends only
# on the members' names, contents and modes and on SOURCE_DATE_EPOCH.
# Without python3 the zip stays as CPack made it, and cpack says so.

find_program(TARNWICK_PYTHON3 NAMES python3 python)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "\\.zip$")
    continue()
  endif()
  if(NOT TARNWICK_PYTHON3)
    message(WARNING "python3 not found: ${file} keeps the order CPack gave its members")
    continue()
  endif()
  execute_process(
    COMMAND "${TARNWICK_PYTHON3}" "${CMAKE_CURRENT_LIST_DIR}/reproducible-zip.py" "${file}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rewriting ${file} in a fixed order failed")
  endif()
endforeach()
