# RUFT file transfers: the interface the transfer engine calls; the RUFT session installs the
# backend that carries them out (until then RUFT is reported unavailable).
target_sources(ruft_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/RuftTransfer.cpp)
# The former library name of this concern.
add_library(ruft_transfer ALIAS ruft_core)
