# RUFT file transfers: the interface the transfer engine calls; the RUFT session installs the
# backend that carries them out (until then RUFT is reported unavailable).
perovex_library(ruft_transfer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RuftTransfer.cpp
  DEPS ruft_errors dovrel_base platform_win)
