# RUFT results (RuftError and its code table) and the RUFT layer's exception.
perovex_library(ruft_errors
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RuftError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RuftErrorTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TarvoException.cpp
  DEPS dovrel_base)

perovex_tests(ruft_errors_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/RuftErrorTest.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/TarvoExceptionTest.cpp
  DEPS ruft_errors)
