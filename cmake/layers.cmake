# Each folder under src/ is one layer of the program and one static library,
# tarnwick_FOLDER, declared in the folder's CMakeLists.txt with
#
#   tarnwick_layer(NAME
#     SOURCES a.cc b.cc        built on every system
#     POSIX a_posix.cc         on Linux and macOS
#     LINUX a_linux.cc         on Linux only
#     APPLE a_apple.cc         on macOS only
#     WIN32 a_win32.cc         on Windows only
#     USES text json           the layers whose headers it includes
#     TESTS a_test.cc)         its unit tests, built into tarnwick_tests
#
# tarnwick_add_layers() adds every layer, lowest first. A layer may use
# only layers below it: the USES lists are the one place
# that says which layer depends on which, and the link fails on any other
# dependency. Includes are written from src/ ("os/files.h").

function(tarnwick_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;POSIX;LINUX;APPLE;WIN32;USES;TESTS")
  set(sources ${arg_SOURCES})
  if(WIN32)
    list(APPEND sources ${arg_WIN32})
  elseif(APPLE)
    list(APPEND sources ${arg_POSIX} ${arg_APPLE})
  else()
    list(APPEND sources ${arg_POSIX} ${arg_LINUX})
  endif()
  set(target tarnwick_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${TARNWICK_ROOT_DIR}/src)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    TARNWICK_VERSION="${PROJECT_VERSION}"
    TARNWICK_DEFAULT_ORIGIN="${TARNWICK_DEFAULT_ORIGIN}")
  list(TRANSFORM arg_USES PREPEND tarnwick_)
  target_link_libraries(${target} PUBLIC ${arg_USES})
  if(TARNWICK_TESTS AND arg_TESTS)
    target_sources(tarnwick_tests PRIVATE ${arg_TESTS})
  endif()
endfunction()

# The layers, lowest first.
set(TARNWICK_LAYERS text json crypto signals os net server account session cli)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH TARNWICK_ROOT_DIR)

macro(tarnwick_add_layers)
  foreach(layer IN LISTS TARNWICK_LAYERS)
    add_subdirectory(${TARNWICK_ROOT_DIR}/src/${layer} ${CMAKE_CURRENT_BINARY_DIR}/src/${layer})
  endforeach()
endmacro()
