# The transfer agent: its records, transfer-file reader, dialogs, threads and start-up, and the
# program Pellum.
perovex_library(agent_app
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RunOutcome.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VrkUploadStruct.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VrkDownloadStruct.cpp
    ${CMAKE_CURRENT_LIST_DIR}/VrkTransferTracker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFileProcessor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UpgradeThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUpgradeInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CStatusWindow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BaseDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemTrayUtil.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SystemTrayDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TransferDlgSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FinderLeftOut.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CFinderDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UploadStudyXML.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UploadThread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUploadDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CSettingsDlg.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CHalvynWin32ClientApp.cpp
  DEPS agent_output transfer_logbundle transfer_jobs transfer_client transfer_policy transfer_blocks study_model ruft_session ruft_core dovrel_base
       platform_net platform_ui platform_process platform_registry platform_core)
# The upload runs through the transfer manager; PEROVEX_AGENT_WITHOUT_MANAGER builds the agent
# without it (the upload then reports a set-up error).
option(PEROVEX_AGENT_WITHOUT_MANAGER "Build the agent without the transfer manager" OFF)
if(NOT PEROVEX_AGENT_WITHOUT_MANAGER)
  target_link_libraries(agent_app PUBLIC transfer_manager)
  target_compile_definitions(agent_app PRIVATE PEROVEX_HAVE_TRANSFER_MANAGER=1)
endif()

add_executable(Pellum ${CMAKE_CURRENT_LIST_DIR}/Pellum.cpp)
target_link_libraries(Pellum PRIVATE agent_app)
set_target_properties(Pellum PROPERTIES OUTPUT_NAME Pellum)

if(PEROVEX_TESTS)
  add_executable(agent_app_control_peer ${CMAKE_CURRENT_LIST_DIR}/tests/ControlWindowPeer.cpp)
  target_link_libraries(agent_app_control_peer PRIVATE platform_win)
endif()

perovex_tests(agent_app_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CFileProcessorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CHalvynWin32ClientAppTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CUploadDlgTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CFinderDlgTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/UploadThreadTest.cpp
  DEPS agent_app perovex_test_support)
if(TARGET agent_app_tests)
  add_dependencies(agent_app_tests agent_app_control_peer)
  target_compile_definitions(agent_app_tests PRIVATE CONTROL_PEER_PATH="$<TARGET_FILE:agent_app_control_peer>")
endif()
