/*
 * Turns file times, the current clock and calendar days into the values that found studies are
 * recorded with. The two date functions keep no state. The identifier function draws on one
 * process-wide record of the last time stamp, guarded by a mutex, so calls from several threads
 * get distinct stamps.
 */
#include "control/halvyn/FileFacts.h"

#include "platform/core/Clock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace {

// 100-nanosecond steps from 15 October 1582 (the start of time-based identifiers) to 1970.
constexpr uint64_t kGregorianToUnix = 0x01B21DD213814000ull;

// `last` is the newest stamp handed out. `sequence` and `node` are drawn once, while `ready` is
// false, and then stay the same for the life of the process.
struct IdentifierClock {
    std::mutex mutex;
    uint64_t last = 0;
    uint16_t sequence = 0;
    std::array<uint8_t, 6> node{};
    bool ready = false;
};

// The local static is built on the first call, so it does not depend on the order in which static
// objects start.
IdentifierClock& TheIdentifierClock() {
    static IdentifierClock clock;
    return clock;
}

} // namespace

std::string FileCreationDate(const std::string& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0)
        return "";
    // A successful call may still lack the birth time; the returned mask tells whether it was
    // filled in.
    const statx_timestamp stamp = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_ctime;
    const time_t seconds = static_cast<time_t>(stamp.tv_sec);
    struct tm local {};
    if (!::localtime_r(&seconds, &local))
        return "";
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y", &local);
    return text;
}

std::string NewStudyIdentifier() {
    IdentifierClock& clock = TheIdentifierClock();
    std::lock_guard guard(clock.mutex);
    if (!clock.ready) {
        // A random node with the multicast bit set, as identifiers made without a network
        // address carry, and a random start of the sequence.
        std::random_device random;
        for (uint8_t& byte : clock.node)
            byte = static_cast<uint8_t>(random());
        clock.node[0] |= 0x01;
        clock.sequence = static_cast<uint16_t>(random());
        clock.ready = true;
    }
    const auto sinceEpoch = platform::GetClock().Now().time_since_epoch();
    uint64_t stamp = static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100) +
                     kGregorianToUnix;
    // Identifiers made in the same step (or after the clock went back) stay distinct and ordered.
    if (stamp <= clock.last)
        stamp = clock.last + 1;
    clock.last = stamp;
    // The stamp is split with its low 32 bits first. A clock at the start of 1970 gives
    // 0x01B21DD213814000 and so the groups 13814000-1DD2-11B2; the leading 1 of the third marks a
    // time-based identifier.
    const auto low = static_cast<uint32_t>(stamp & 0xFFFFFFFFu);
    const auto mid = static_cast<uint16_t>((stamp >> 32) & 0xFFFFu);
    const auto high = static_cast<uint16_t>(((stamp >> 48) & 0x0FFFu) | 0x1000u);
    // Keeps 14 bits and sets the top two to binary 10, so the fourth group begins with 8, 9, A or
    // B.
    const auto sequence = static_cast<uint16_t>((clock.sequence & 0x3FFFu) | 0x8000u);
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%02X%02X%02X%02X%02X%02X", low, mid, high, sequence,
                  clock.node[0], clock.node[1], clock.node[2], clock.node[3], clock.node[4], clock.node[5]);
    return text;
}

// `oleDate` is written on success and left as it was on failure. 30 December 1899 gives 0, 1
// January 1900 gives 2, and 29 February 2023 is refused.
bool OleDateFromDay(int year, int month, int day, double& oleDate) {
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (month < 1 || month > 12 || day < 1 || !date.ok())
        return false;
    constexpr std::chrono::sys_days kOleEpoch =
        std::chrono::year_month_day{std::chrono::year(1899), std::chrono::December, std::chrono::day(30)};
    oleDate = static_cast<double>((std::chrono::sys_days(date) - kOleEpoch).count());
    return true;
}
