# Writes a text stub (TAPI v4 .tbd) of macOS's /usr/lib/libcurl.4.dylib that
# exports the curl functions INPUTS (objects and archives, separated by |)
# leave undefined, for both arm64 and x86_64. Run by cmake/apple.cmake
# before each program is linked, as
#   cmake -DNM=llvm-nm -DINPUTS='main.o|libtarnwick_core.a' -DOUTPUT=tarnwick.tbd -P curl-stub.cmake
# The linker records the install name and versions in the program; the
# system library's compatibility version is 7.0.0.
cmake_minimum_required(VERSION 3.25)

foreach(var NM INPUTS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "curl-stub.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" inputs "${INPUTS}")
execute_process(
  COMMAND "${NM}" --undefined-only --just-symbol-name ${inputs}
  OUTPUT_VARIABLE undefined
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "curl-stub.cmake: ${NM} failed (${status})")
endif()
# One name a line; C functions carry Mach-O's leading underscore.
string(REPLACE "\n" ";" symbols "${undefined}")
list(FILTER symbols INCLUDE REGEX "^_curl_[A-Za-z0-9_]+$")
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
if(NOT symbols)
  message(FATAL_ERROR "curl-stub.cmake: ${INPUTS} call no curl function")
endif()
list(JOIN symbols ", " symbol_list)

get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUTPUT}" "--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/libcurl.4.dylib'
current-version: 7.0.0
compatibility-version: 7.0.0
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ ${symbol_list} ]
...
")
