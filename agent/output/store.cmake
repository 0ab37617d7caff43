# The DICOM storage client: C-ECHO and C-STORE to a PACS, its presentation contexts and the
# transfer-syntax conversion of files the peer does not accept as they are.
find_package(DCMTK REQUIRED CONFIG)

perovex_library(output_store
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CStoreStatus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CStoreJob.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CStoreJobContexts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CStoreJobSend.cpp
  DEPS dovrel_base dovrel_sync dovrel_win transfer_jobs study_model platform_core platform_win
       DCMTK::dcmnet DCMTK::dcmjpeg DCMTK::dcmdata DCMTK::ofstd)

perovex_tests(output_store_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreStatusTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CStoreJobTest.cpp
  DEPS output_store perovex_test_support
  LABELS store
  PROPERTIES ENVIRONMENT PEROVEX_REGISTRY_DIR=${CMAKE_CURRENT_BINARY_DIR}/store-tests-registry)
