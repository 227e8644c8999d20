# The macOS side of the build, included from CMakeLists.txt in place of
# finding libcurl and OpenSSL. macOS ships no OpenSSL: the digests and
# random bytes come from libSystem (src/platform/crypto_apple.cc). libcurl
# is the system's /usr/lib/libcurl.4.dylib, and the IDNA form of host names
# comes from its ICU, /usr/lib/libicucore.A.dylib.

if(NOT CMAKE_CROSSCOMPILING)
  # On a Mac the SDK's libcurl (or Homebrew's, when asked for) serves.
  find_package(CURL REQUIRED)
  add_library(tarnwick_icucore INTERFACE IMPORTED)
  set_target_properties(tarnwick_icucore PROPERTIES INTERFACE_LINK_LIBRARIES icucore)
  return()
endif()

# The cross build (cmake/zig-macos.cmake) has no macOS SDK: it links
# against a text stub (.tbd) of the system's libcurl that lists the curl
# functions the program calls. The build writes the stub from the undefined
# curl symbols of tarnwick_core (cmake/macos-stub.cmake), so it lists exactly
# what the code uses. The same goes for the ICU library that ships with
# macOS, whose UTS #46 functions give host names their IDNA ASCII form
# (src/platform/idna_apple.cc).
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_program(TARNWICK_LLVM_NM NAMES llvm-nm-16 llvm-nm REQUIRED)

function(tarnwick_macos_stub target pattern install_name version)
  string(REGEX REPLACE "^.*/(lib[^.]+).*$" "\\1" base "${install_name}")
  set(stub "${CMAKE_CURRENT_BINARY_DIR}/${base}.tbd")
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "${stub}")
  add_custom_command(
    OUTPUT "${stub}"
    COMMAND "${CMAKE_COMMAND}" "-DNM=${TARNWICK_LLVM_NM}"
            "-DARCHIVE=$<TARGET_FILE:tarnwick_core>" "-DOUTPUT=${stub}"
            "-DPATTERN=${pattern}" "-DINSTALL_NAME=${install_name}" "-DVERSION=${version}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/macos-stub.cmake"
    DEPENDS tarnwick_core "${CMAKE_CURRENT_SOURCE_DIR}/cmake/macos-stub.cmake"
    COMMENT "Writing ${base}.tbd from the functions tarnwick_core calls"
    VERBATIM)
  # A target that wants the stub, so that the build has its rule.
  add_custom_target(tarnwick_${base}_stub DEPENDS "${stub}")
endfunction()

add_library(CURL::libcurl INTERFACE IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CURL_INCLUDE_DIR}")
tarnwick_macos_stub(CURL::libcurl "^_curl_" /usr/lib/libcurl.4.dylib 7.0.0)
add_library(tarnwick_icucore INTERFACE IMPORTED)
tarnwick_macos_stub(tarnwick_icucore "^_uidna_" /usr/lib/libicucore.A.dylib 1.0.0)
