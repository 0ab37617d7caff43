// Process-wide set-up of the mastering libraries (internal to platform/disc).
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// libburn declares its names in a namespace of its own in C++, so libisofs brings its own
// (identical) declaration of the image source that libburn reads.
#ifndef LIBISOFS_WITHOUT_LIBBURN
#define LIBISOFS_WITHOUT_LIBBURN
#endif
#include <libisofs/libisofs.h>

namespace platform::disc {

// Starts libisofs and libburn once per process (quiet: their messages are not printed).
bool InitializeLibraries();
// Write options for the file systems of an image.
void ConfigureWriteOptions(IsoWriteOpts* opts, int fileSystems);

} // namespace platform::disc
