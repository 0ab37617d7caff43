# The HTTPS transfer client: server URL list, the connection (requests, replies, retries, upload
# preparation), the socket kit's use count and the JSON API client.
find_package(BZip2 REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)

set(transfer_client_deps dovrel_base dovrel_sync platform_net platform_core ruft_errors ruft_transfer transfer_blocks
    transfer_jobs JsonCpp::JsonCpp BZip2::BZip2)
if(TARGET dovrel_win)
  list(APPEND transfer_client_deps dovrel_win)
endif()

perovex_library(transfer_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ClientDump.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SecretMask.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PercentEncode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroAccessManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InetManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnect.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectHttp.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectPrepare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectUpload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CZantroConnectTarvo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CHalvynAPI.cpp
  DEPS ${transfer_client_deps})

if(TARGET dovrel_win)
  perovex_tests(transfer_client_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroAccessManagerTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroConnectUnitTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroConnectHttpTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CHalvynAPITest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CZantroConnectPrepareTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/ClientTestSupport.cpp
    DEPS transfer_client platform_net_test_support platform_win
    LABELS client)
endif()
