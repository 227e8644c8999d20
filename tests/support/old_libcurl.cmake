# The stand-in for libcurl 7.64.1 that tests/cli_old_libcurl_test.cc
# preloads into the built program (tests/support/old_libcurl.cc): a shared
# library built from the list of what each libcurl version added,
# scripts/macos/libcurl-since.txt. Linux only (LD_PRELOAD), and not for a
# cross build, whose program runs under an emulator.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR CMAKE_CROSSCOMPILING)
  return()
endif()

set(TARNWICK_OLDEST_LIBCURL 7.64.1)
set(since_list "${CMAKE_CURRENT_SOURCE_DIR}/scripts/macos/libcurl-since.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${since_list}")
file(STRINGS "${since_list}" since_lines REGEX "^[A-Za-z]")
set(newer_options "")
set(newer_infos "")
set(all_options "")
set(missing "// Generated from scripts/macos/libcurl-since.txt by tests/support/old_libcurl.cmake:\n")
string(APPEND missing "// the functions libcurl added after ${TARNWICK_OLDEST_LIBCURL}, each ending the program.\n")
string(APPEND missing "#include <cstdio>\n#include <cstdlib>\n\nnamespace {\n[[noreturn]] void missing(const char* name) {\n")
string(APPEND missing "  std::fprintf(stderr, \"old libcurl: %s is not in libcurl ${TARNWICK_OLDEST_LIBCURL}\\n\", name);\n")
string(APPEND missing "  std::_Exit(86);\n}\n}  // namespace\n\nextern \"C\" {\n")
foreach(line IN LISTS since_lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 since)
  if(name MATCHES "^CURLOPT_")
    string(APPEND all_options " X(${name})")
  endif()
  if(since STREQUAL "-" OR NOT since VERSION_GREATER TARNWICK_OLDEST_LIBCURL)
    continue()
  endif()
  if(name MATCHES "^CURLOPT_")
    string(APPEND newer_options " X(${name})")
  elseif(name MATCHES "^CURLINFO_")
    string(APPEND newer_infos " X(${name})")
  else()
    string(APPEND missing "void ${name}() { missing(\"${name}\"); }\n")
  endif()
endforeach()
string(APPEND missing "}\n")
set(generated "${CMAKE_CURRENT_BINARY_DIR}/old_libcurl")
file(CONFIGURE OUTPUT "${generated}/old_libcurl_newer.h" CONTENT
     "// Generated from scripts/macos/libcurl-since.txt by tests/support/old_libcurl.cmake.
// The easy options and informations libcurl added after ${TARNWICK_OLDEST_LIBCURL}, and every easy option.
#define TW_NEWER_OPTIONS(X)${newer_options}
#define TW_NEWER_INFOS(X)${newer_infos}
#define TW_ALL_OPTIONS(X)${all_options}
")
file(CONFIGURE OUTPUT "${generated}/old_libcurl_missing.cc" CONTENT "${missing}")

add_library(tarnwick_old_libcurl SHARED tests/support/old_libcurl.cc
            "${generated}/old_libcurl_missing.cc")
target_include_directories(tarnwick_old_libcurl PRIVATE "${generated}")
# -fPIC after the -fPIE that cmake/hardening.cmake gives every object.
target_compile_options(tarnwick_old_libcurl PRIVATE ${TARNWICK_WARNINGS} -fPIC)
# The list names the deprecated options too.
target_compile_definitions(tarnwick_old_libcurl PRIVATE CURL_DISABLE_DEPRECATION)
target_include_directories(tarnwick_old_libcurl PRIVATE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(tarnwick_old_libcurl PRIVATE ${CMAKE_DL_LIBS})

target_sources(tarnwick_tests PRIVATE tests/cli_old_libcurl_test.cc)
target_compile_definitions(tarnwick_tests PRIVATE
  TARNWICK_OLD_LIBCURL="$<TARGET_FILE:tarnwick_old_libcurl>")
add_dependencies(tarnwick_tests tarnwick_old_libcurl)

# The committed list is the one generated from the installed libcurl4-doc
# (skipped when the package is missing).
add_test(NAME LibcurlSinceList COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/macos/libcurl-since --check)
set_tests_properties(LibcurlSinceList PROPERTIES SKIP_RETURN_CODE 2)
