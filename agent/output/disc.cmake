# Disc output: the disc file tree, the mastering wrappers and progress sinks, the burner and the
# disc action with its DICOMDIR writer.
if(TARGET transfer_jobs AND TARGET dovrel_win AND TARGET platform_disc)
  find_package(DCMTK REQUIRED CONFIG)

  perovex_library(output_disc
    SOURCES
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
      ${CMAKE_CURRENT_LIST_DIR}/CCDROMBurnActionPrepare.cpp
    DEPS dovrel_base dovrel_sync dovrel_win transfer_jobs platform_disc
         DCMTK::dcmdata DCMTK::dcmjpeg DCMTK::dcmimgle DCMTK::ofstd)
  # The action reaches into its owning transfer manager (construction with an owner, Prepare);
  # the program links transfer_manager for that. The tests build those parts against the job
  # framework's stand-in manager.

  perovex_tests(output_disc_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/CDirObjectTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CCDBurningTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CCDROMBurnActionTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CCDROMBurnActionPrepareTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/CCDROMBurnActionPrepare.cpp
      ${PROJECT_SOURCE_DIR}/win32-common/transfer/CZantroConnectMgrJobManager.cpp
    DEPS output_disc perovex_test_support
    LABELS disc
    PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/disc-tests-registry)
  if(TARGET output_disc_tests)
    target_include_directories(output_disc_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_include_directories(output_disc_tests BEFORE PRIVATE
      ${PROJECT_SOURCE_DIR}/win32-common/transfer/tests/fake_manager)
  endif()
endif()
