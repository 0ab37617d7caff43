# The download side of the transfer engine: the block download jobs, the queueing of one job per
# block, the post-processing actions that unpack blocks, and the download run itself. The run also
# drives the store action and the disc action of agent/output, which link themselves in
# (agent/output/storeaction.cmake).
set(transfer_download_sources
  ${CMAKE_CURRENT_LIST_DIR}/CDownloadJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CServerDownloadJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CTarvoDownloadSetupJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CTarvoDownloadTransferJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CParseVRKFileAction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadBlockFailures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadSplitFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DownloadPaths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrBlockQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectMgrDownload.cpp)

perovex_library(transfer_download
  SOURCES ${transfer_download_sources}
  DEPS transfer_manager transfer_jobs transfer_client transfer_blocks ruft_transfer ruft_errors ruft_parameters
       dovrel_base dovrel_sync dovrel_win platform_win platform_core)

# Whole downloads and the download pieces against the reference server (plain HTTP on a free
# port), the DCMTK tools and xorriso (disc images written to a pseudo-drive).
include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
perovex_refserver_fixture(refserver_download UDP_PORT -1)
perovex_tests(transfer_download_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroConnectMgrDownloadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadOutputTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroConnectMgrBlockQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CParseVRKFileActionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CDownloadJobTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadTestSupport.cpp
  DEPS transfer_download platform_process perovex_test_support JsonCpp::JsonCpp
  LABELS download
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/download-tests-registry
             FIXTURES_REQUIRED refserver_download RESOURCE_LOCK refserver_download)
