# The transfer manager: set-up, the upload run with its block files, tracker and upload jobs, the
# reports to the server, the connections made from the manager, and the manager-facing operations
# of the job framework.
set(transfer_manager_sources
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrSetup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrReports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrBlocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrUpload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrJobManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectFromManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CUploadJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CCompressionJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CTransferJob.cpp)

perovex_library(transfer_manager
  SOURCES ${transfer_manager_sources}
  DEPS transfer_jobs transfer_client transfer_blocks study_model ruft_transfer ruft_parameters ruft_errors
       dovrel_base dovrel_sync dovrel_win platform_win platform_core)

perovex_tests(transfer_manager_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/UploadBlocksTest.cpp
  DEPS transfer_manager
  LABELS manager
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/manager-tests-registry)

# The block upload's request, against the recording peer of the client's tests, and the pinned
# bytes of whole upload runs.
perovex_tests(transfer_upload_header_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/UploadHeadersTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/UploadWireGoldenTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/ClientTestSupport.cpp
  DEPS transfer_manager platform_net_test_support platform_win
  LABELS manager
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/upload-header-tests-registry)

# Whole uploads against the reference server over TLS. The clean runs share one server; the
# fault runs change the server's fault rules and so have a server of their own, one test at a time.
if(PEROVEX_TESTS)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  set(upload_refserver_state ${CMAKE_CURRENT_BINARY_DIR}/upload-refserver)
  set(upload_fault_refserver_state ${CMAKE_CURRENT_BINARY_DIR}/upload-fault-refserver)
  perovex_refserver_fixture(upload_refserver STATE ${upload_refserver_state} HOST 127.0.0.47 PORT 443 TLS
                            UDP_PORT -1)
  perovex_refserver_fixture(upload_fault_refserver STATE ${upload_fault_refserver_state} HOST 127.0.0.48 PORT 443
                            TLS UDP_PORT -1)

  add_library(transfer_upload_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/UploadTestSupport.cpp)
  target_include_directories(transfer_upload_test_support PUBLIC ${PEROVEX_INCLUDE_ROOTS})
  target_link_libraries(transfer_upload_test_support PUBLIC transfer_manager platform_process perovex_test_support GTest::gtest
                        JsonCpp::JsonCpp)
  target_compile_definitions(transfer_upload_test_support PRIVATE PEROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  add_executable(upload_driver ${CMAKE_CURRENT_LIST_DIR}/tests/UploadDriver.cpp)
  target_link_libraries(upload_driver PRIVATE transfer_upload_test_support)

  perovex_tests(transfer_upload_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/UploadRunTest.cpp
    DEPS transfer_upload_test_support
    LABELS manager integration
    PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/upload-tests-registry
               FIXTURES_REQUIRED upload_refserver TIMEOUT 300)
  target_compile_definitions(transfer_upload_tests PRIVATE
    PEROVEX_UPLOAD_REFSERVER_STATE="${upload_refserver_state}")

  perovex_tests(transfer_upload_fault_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/UploadFaultTest.cpp
    DEPS transfer_upload_test_support platform_process
    LABELS manager integration
    PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/upload-fault-tests-registry
               FIXTURES_REQUIRED upload_fault_refserver RESOURCE_LOCK upload_fault_refserver TIMEOUT 300)
  target_compile_definitions(transfer_upload_fault_tests PRIVATE
    PEROVEX_UPLOAD_FAULT_REFSERVER_STATE="${upload_fault_refserver_state}"
    UPLOAD_DRIVER="$<TARGET_FILE:upload_driver>")
  add_dependencies(transfer_upload_fault_tests upload_driver)
endif()
