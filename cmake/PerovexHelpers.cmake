# perovex_library(NAME SOURCES ... [DEPS ...])
# A static library of one subsystem or platform stand-in, seen through the shared include roots.
function(perovex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PEROVEX_INCLUDE_ROOTS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# perovex_tests(NAME SOURCES ... [DEPS ...] [LABELS ...] [PROPERTIES ...])
# A GoogleTest executable beside the code it tests; every case becomes a CTest test.
function(perovex_tests name)
  if(NOT PEROVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PEROVEX_INCLUDE_ROOTS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    PEROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    PEROVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props ${ARG_PROPERTIES})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
