# The DICOM storage client: C-ECHO and C-STORE to a PACS, its presentation contexts and the
# transfer-syntax conversion of files the peer does not accept as they are.
target_sources(agent_output PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CStoreStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CStoreJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CStoreJobContexts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CStoreJobSend.cpp)
# The storage client's former library name.
add_library(output_store ALIAS agent_output)

perovex_tests(output_store_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreStatusTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreJobTest.cpp
  DEPS agent_output perovex_test_support
  LABELS store
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/store-tests-registry)
