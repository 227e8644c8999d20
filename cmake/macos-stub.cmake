# Writes a text stub (TAPI v4 .tbd) of one of macOS's system libraries that
# exports the functions INPUTS (objects and archives, separated by |) leave
# undefined and whose names match PATTERN, for both arm64 and x86_64. Run
# by cmake/apple.cmake before each program is linked, as
#   cmake -DNM=llvm-nm -DINPUTS='main.o|libtarnwick_net.a' -DOUTPUT=tarnwick-curl.tbd \
#         -DPATTERN=^_curl_ -DINSTALL_NAME=/usr/lib/libcurl.4.dylib -DVERSION=7.0.0 \
#         -P macos-stub.cmake
# The linker records the install name and the compatibility version in the
# program; the system library must be at least that version.
cmake_minimum_required(VERSION 3.25)

foreach(var NM INPUTS OUTPUT PATTERN INSTALL_NAME VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "macos-stub.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" inputs "${INPUTS}")
execute_process(
  COMMAND "${NM}" --undefined-only --just-symbol-name ${inputs}
  OUTPUT_VARIABLE undefined
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "macos-stub.cmake: ${NM} failed (${status})")
endif()
# One name a line; C functions carry Mach-O's leading underscore.
string(REPLACE "\n" ";" symbols "${undefined}")
list(FILTER symbols INCLUDE REGEX "${PATTERN}[A-Za-z0-9_]+$")
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
if(NOT symbols)
  message(FATAL_ERROR "macos-stub.cmake: ${INPUTS} call no function of ${INSTALL_NAME}")
endif()
list(JOIN symbols ", " symbol_list)

get_filename_component(dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUTPUT}" "--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '${INSTALL_NAME}'
current-version: ${VERSION}
compatibility-version: ${VERSION}
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ ${symbol_list} ]
...
")
