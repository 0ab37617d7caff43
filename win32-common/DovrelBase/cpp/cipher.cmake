# Blowfish cipher of the tracking file and the transfer file.
perovex_library(dovrel_cipher
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Blowfish.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BlowfishTables.cpp
  DEPS platform_core)

perovex_tests(dovrel_cipher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/BlowfishTest.cpp
  DEPS dovrel_cipher platform_core)
