# The RUFT layer's records, below the transfer engine: RUFT
# results (RuftError and its code table) and the RUFT layer's exception. The other fragments of
# this folder add their concerns to the same library.
perovex_library(ruft_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RuftError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RuftErrorTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TarvoException.cpp
  DEPS dovrel_base)
# The former library name of this concern.
add_library(ruft_errors ALIAS ruft_core)

perovex_tests(ruft_errors_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/RuftErrorTest.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/TarvoExceptionTest.cpp
  DEPS ruft_core dovrel_test_support)
