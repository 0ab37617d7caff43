# The RUFT parameters of one transfer, read from the server's set-up reply.
perovex_library(ruft_parameters
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/TarvoParameters.cpp
  DEPS dovrel_base transfer_xml)

perovex_tests(ruft_parameters_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/TarvoParametersTest.cpp
  DEPS ruft_parameters)
