// What a server download job tells the download window besides the transfer messages that every
// download job sends.
#pragma once

#include "DovrelBase/cpp/WindowMessages.h"

// wParam of MSGB_FILE_COUNT when it carries the server's count of a fetched block ("ZTK-FileCount").
// The storage client announces the files it is about to store with wParam 0; the two are kept
// apart so that the window counts each image once.
inline constexpr WPARAM kFileCountOfFetchedBlock = 1;
