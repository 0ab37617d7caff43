# Byte-level work of the transfer engine: zlib file engine, file MD5, the download block parser
# with its DICOM editing, and the DICOM tag overwrites of an upload.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(DCMTK REQUIRED CONFIG)

set(transfer_blocks_deps ZLIB::ZLIB BZip2::BZip2 OpenSSL::Crypto
    DCMTK::dcmdata DCMTK::dcmjpeg DCMTK::dcmimgle DCMTK::ofstd
    dovrel_base dovrel_sync study_model platform_win platform_core)

perovex_library(transfer_blocks
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ZlibEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileMD5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DownloadParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DownloadParserDicom.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DicomTagModifications.cpp
  DEPS ${transfer_blocks_deps})

perovex_tests(transfer_blocks_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ZlibEngineTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/FileMD5Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadParserTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DicomEditingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/BlocksTestSupport.cpp
  DEPS transfer_blocks
  LABELS blocks)
