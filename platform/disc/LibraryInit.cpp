/*
 * Starts the two mastering libraries and sets the format of each image. Writers call the start-up
 * before touching either library and rely on its answer.
 */
#include "platform/disc/LibraryInit.h"

#include <mutex>

#include <libburn/libburn.h>

#include "platform/disc/DiscTypes.h"

namespace platform::disc {

bool InitializeLibraries() {
    static std::once_flag once;
    static bool ready = false;
    // Concurrent callers wait here until the first has finished. A failure is remembered and not
    // tried again.
    std::call_once(once, [] {
        if (iso_init() < 0)
            return;
        iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                                const_cast<char*>("disc"));
        if (!burn::burn_initialize())
            return;
        burn::burn_msgs_set_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                                       const_cast<char*>("disc"));
        ready = true;
    });
    return ready;
}

void ConfigureWriteOptions(IsoWriteOpts* opts, int fileSystems) {
    iso_write_opts_set_iso_level(opts, 2);
    iso_write_opts_set_rockridge(opts, 0);
    iso_write_opts_set_joliet(opts, (fileSystems & kFileSystemJoliet) ? 1 : 0);
    iso_write_opts_set_always_gmt(opts, 1);
}

} // namespace platform::disc
