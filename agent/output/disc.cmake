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
  # The manager queues the disc action and the action's Prepare queues on the manager's queue.
  if(TARGET transfer_manager)
    target_link_libraries(output_disc PUBLIC transfer_manager)
  endif()

  perovex_tests(output_disc_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/CDirObjectTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CCDBurningTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/CCDROMBurnActionTest.cpp
    DEPS output_disc
    LABELS disc
    PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/disc-tests-registry)
endif()
