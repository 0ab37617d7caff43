# The store action: the post-processing action of a download that sends each block's images to a
# PACS through the storage client.
if(TARGET transfer_download AND TARGET output_store)
  perovex_library(output_store_action
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CStoreAction.cpp
    DEPS transfer_download output_store transfer_manager transfer_blocks transfer_client dovrel_base platform_core)

  # The download run (transfer_download) builds store and disc actions: it links them in here, once
  # both exist.
  target_link_libraries(transfer_download PUBLIC output_store_action)
  if(TARGET output_disc)
    target_link_libraries(transfer_download PUBLIC output_disc)
  endif()
endif()

if(TARGET output_store_action)
  find_package(jsoncpp CONFIG REQUIRED)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  perovex_refserver_fixture(refserver_storeaction UDP_PORT -1)
  perovex_tests(output_store_action_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreActionTest.cpp
      ${PROJECT_SOURCE_DIR}/win32-common/transfer/tests/DownloadTestSupport.cpp
    DEPS output_store_action transfer_download platform_process perovex_test_support JsonCpp::JsonCpp
    LABELS store download
    PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/storeaction-tests-registry
               FIXTURES_REQUIRED refserver_storeaction RESOURCE_LOCK refserver_storeaction)
endif()
