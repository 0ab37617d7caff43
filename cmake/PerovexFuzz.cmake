# The shared part of the libFuzzer builds (the `fuzz` folders, built outside the normal build by
# tools/fuzz-*.sh): checks for clang, builds the tree with AddressSanitizer and coverage (plus the
# sanitizers in PEROVEX_FUZZ_SANITIZE, set before the include), and gives perovex_fuzzer().
# Included once per build: when cmake/fuzz gathers every fuzz folder into one build (CI), the
# folders' own includes find the tree already there and its sanitizers already chosen.
include_guard(GLOBAL)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz target needs clang (CXX=clang++).")
endif()

set(PEROVEX_TESTS OFF CACHE BOOL "" FORCE)
set(sanitize "address")
if(PEROVEX_FUZZ_SANITIZE)
  string(APPEND sanitize ",${PEROVEX_FUZZ_SANITIZE}")
  # A check that fires aborts like a crash, so the fuzzer keeps the input.
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -fno-sanitize-recover=all")
endif()
set(PEROVEX_SANITIZE "${sanitize},fuzzer-no-link" CACHE STRING "" FORCE)
get_filename_component(PEROVEX_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
add_subdirectory(${PEROVEX_ROOT} perovex EXCLUDE_FROM_ALL)

# perovex_fuzzer(TARGET SOURCE LIBRARY...): a libFuzzer program of one source linking the libraries;
# it also sees the headers the targets share (cmake/fuzz: "FuzzFolder.h").
function(perovex_fuzzer target source)
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fuzz)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()
