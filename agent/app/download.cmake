# The download under its dialog: the download thread and the download dialog, added to the
# agent's library, and their tests.
target_sources(agent_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DownloadThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDownloadDlg.cpp)

# The thread hands the download to the manager's download run, with the store and disc actions of
# the agent's output; without the manager the download reports a set-up error.
if(NOT PEROVEX_AGENT_WITHOUT_MANAGER)
  target_link_libraries(agent_app PUBLIC transfer_download)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/DownloadThread.cpp
    PROPERTIES COMPILE_DEFINITIONS PEROVEX_HAVE_DOWNLOAD_RUN=1)
endif()

if(PEROVEX_TESTS)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  # One TLS reference server on port 443 of its own loopback address for the download tests.
  set(download_dialog_refserver_state ${CMAKE_CURRENT_BINARY_DIR}/download-dialog-refserver)
  perovex_refserver_fixture(download_dialog_refserver STATE ${download_dialog_refserver_state}
                            PORT 443 TLS UDP_PORT -1)
endif()

set(agent_download_test_deps agent_app platform_process perovex_test_support)
set(agent_download_test_sources
  ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadThreadTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/CDownloadDlgTest.cpp)
# The whole runs use the download tests' reference-server helpers.
if(NOT PEROVEX_AGENT_WITHOUT_MANAGER)
  list(APPEND agent_download_test_sources ${CMAKE_CURRENT_LIST_DIR}/tests/PellumDownloadTest.cpp)
  list(APPEND agent_download_test_deps transfer_download_test_support)
endif()
perovex_tests(agent_download_tests
  SOURCES ${agent_download_test_sources}
  DEPS ${agent_download_test_deps}
  LABELS download
  PROPERTIES FIXTURES_REQUIRED download_dialog_refserver RESOURCE_LOCK download_dialog_refserver TIMEOUT 300)
if(TARGET agent_download_tests)
  add_dependencies(agent_download_tests Pellum)
  target_compile_definitions(agent_download_tests PRIVATE
    PELLUM_PATH="$<TARGET_FILE:Pellum>"
    DOWNLOAD_REFSERVER_STATE="${download_dialog_refserver_state}"
    $<$<NOT:$<BOOL:${PEROVEX_AGENT_WITHOUT_MANAGER}>>:PEROVEX_HAVE_DOWNLOAD_RUN=1>)
endif()
