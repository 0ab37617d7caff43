# Study model: the tracking file and its records, the DICOM file reader and dictionary helpers.
find_package(DCMTK REQUIRED CONFIG)
find_package(ZLIB REQUIRED)

perovex_library(study_model
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CUAEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUADICOMEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUASeriesEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUAStudyEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUAManualStudyEntry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUAProcess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CUADatabase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrackingFileKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CDICOMReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DicomLengthCheck.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DicomLib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DcmtkLogRoute.cpp
  DEPS dovrel_base platform_core DCMTK::DCMTK ZLIB::ZLIB)

perovex_tests(study_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ModelTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RecordTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CUADatabaseTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CDICOMReaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DicomLibTest.cpp
  DEPS study_model perovex_test_support)
