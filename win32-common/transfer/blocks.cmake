# Byte-level work of the transfer engine: zlib file engine, file MD5, the download block parser
# with its DICOM editing, and the DICOM tag overwrites of an upload.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(DCMTK REQUIRED CONFIG)

set(transfer_blocks_deps ZLIB::ZLIB BZip2::BZip2 OpenSSL::Crypto
    DCMTK::dcmdata DCMTK::dcmjpeg DCMTK::dcmimgle DCMTK::ofstd platform_core)
foreach(optional_dep dovrel_base dovrel_sync study_model platform_win)
  if(TARGET ${optional_dep})
    list(APPEND transfer_blocks_deps ${optional_dep})
  endif()
endforeach()

perovex_library(transfer_blocks
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ZlibEngine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FileMD5.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DownloadParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DownloadParserDicom.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DicomTagModifications.cpp
  DEPS ${transfer_blocks_deps})
if(TARGET platform_win)
  target_compile_definitions(transfer_blocks PRIVATE PEROVEX_HAVE_PLATFORM_WIN)
endif()

perovex_tests(transfer_blocks_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/ZlibEngineTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/FileMD5Test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DownloadParserTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/DicomEditingTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/BlocksTestSupport.cpp
  DEPS transfer_blocks
  LABELS blocks)
