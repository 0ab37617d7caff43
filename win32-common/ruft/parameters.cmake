# The RUFT parameters of one transfer, read from the server's set-up reply.
target_sources(ruft_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/TarvoParameters.cpp)
# The former library name of this concern.
add_library(ruft_parameters ALIAS ruft_core)

perovex_tests(ruft_parameters_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/TarvoParametersTest.cpp
  DEPS ruft_core)
