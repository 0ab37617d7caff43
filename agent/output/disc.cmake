# Disc output: the disc file tree, the mastering wrappers and progress sinks, the burner and the
# disc action with its DICOMDIR writer.
target_sources(agent_output PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CBaseObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDirObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFileObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDiscMaster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDiscRecorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDiscFormatData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CDiscFormatDataEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VrkDiscMasterProgressEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CCDBurning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CCDROMBurnAction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DicomDirBuilder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CCDROMBurnActionPrepare.cpp)
# The disc output's former library name.
add_library(output_disc ALIAS agent_output)

# The disc action's Prepare reaches into its owning transfer manager; its tests build it, and the
# job framework's manager-facing operations, against the framework's stand-in manager.
perovex_tests(output_disc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CDirObjectTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CCDBurningTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CCDROMBurnActionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CCDROMBurnActionPrepareTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CCDROMBurnActionPrepare.cpp
    ${PROJECT_SOURCE_DIR}/win32-common/transfer/manager/CZantroConnectMgrJobOwner.cpp
  DEPS agent_output transfer_jobs_test_support perovex_test_support
  LABELS disc
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/disc-tests-registry)
if(TARGET output_disc_tests)
  target_include_directories(output_disc_tests BEFORE PRIVATE
    ${PROJECT_SOURCE_DIR}/win32-common/transfer/manager/tests/fake_manager)
endif()

# Whole downloads into a folder with its DICOMDIR and onto a disc (a pseudo-drive image read back
# with xorriso), with the output actions the agent hands the download run.
if(PEROVEX_TESTS)
  include(${PROJECT_SOURCE_DIR}/tools/refserver/RefServer.cmake)
  perovex_refserver_fixture(refserver_output_download UDP_PORT -1)
endif()
perovex_tests(output_download_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadOutputTest.cpp
  DEPS agent_output transfer_download_test_support
  LABELS download disc
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/download-output-tests-registry
             FIXTURES_REQUIRED refserver_output_download RESOURCE_LOCK refserver_output_download)
