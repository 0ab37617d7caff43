# The store action: the post-processing action of a download that sends each block's images to a
# PACS through the storage client.
target_sources(agent_output PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CStoreAction.cpp)
# The store action's former library name.
add_library(output_store_action ALIAS agent_output)

if(PEROVEX_TESTS)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  perovex_refserver_fixture(refserver_storeaction UDP_PORT -1)
endif()
perovex_tests(output_store_action_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreActionTest.cpp
  DEPS agent_output transfer_download_test_support
  LABELS store download
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/storeaction-tests-registry
             FIXTURES_REQUIRED refserver_storeaction RESOURCE_LOCK refserver_storeaction)
