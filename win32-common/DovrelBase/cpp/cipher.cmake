# Blowfish cipher of the tracking file and the transfer file.
target_sources(dovrel_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Blowfish.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BlowfishTables.cpp)
# The cipher's former library name.
add_library(dovrel_cipher ALIAS dovrel_base)

perovex_tests(dovrel_cipher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/BlowfishTest.cpp
  DEPS dovrel_base dovrel_test_support)
