/*
 * Formats a held job snapshot as log text, a header followed by one labelled line per field in a
 * fixed order. Three small helpers choose the format by the kind of value: text, small number or
 * 64-bit counter. A new field in the snapshot shows up in the log only when a line for it is added
 * to Dump.
 */
#include "ruft/session/RuftJobStats.h"

#include <cinttypes>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/StringFormat.h"

namespace {

// The angle brackets make an empty value visible as <> and show leading or trailing blanks.
std::string Text(const std::string& indent, const char* name, const std::string& value) {
    return DumpField(indent, name) + StringFormat("<%s>\n", value.c_str());
}

// Narrows to int before printing, so it suits codes, ports and flags; values that can outgrow 32
// bits belong in Counter.
std::string Number(const std::string& indent, const char* name, int64_t value) {
    return DumpField(indent, name) + StringFormat("<%d>\n", static_cast<int>(value));
}

// Prints the full unsigned 64-bit range, so a total of 5000000000 bytes comes out whole.
std::string Counter(const std::string& indent, const char* name, uint64_t value) {
    return DumpField(indent, name) + StringFormat("<%" PRIu64 ">\n", value);
}

} // namespace

std::string RuftJobStats::Dump(const std::string& indent) const {
    std::string text = DumpHeader(indent, "RuftJobStats:", JobStats.get());
    // The snapshot pointer is a public member and may be empty; the header alone is then the whole
    // dump.
    if (!JobStats)
        return text;
    const Tarvo::RuftManager::JobStats& s = *JobStats;
    text += Text(indent, "job_id", s.job_id);
    text += Number(indent, "job_state", s.job_state);
    text += Text(indent, "src_loc_path", s.src_loc_path);
    text += Text(indent, "dst_loc_path", s.dst_loc_path);
    text += Number(indent, "udp_port", s.udp_port);
    text += Counter(indent, "target_rate", s.target_rate);
    text += Counter(indent, "min_rate", s.min_rate);
    text += Text(indent, "encryption", s.encryption);
    text += Text(indent, "policy ", s.policy);
    text += Counter(indent, "total_bytes_written", s.total_bytes_written);
    text += Counter(indent, "files_complete", s.files_complete);
    text += Counter(indent, "files_failed", s.files_failed);
    text += Number(indent, "err_code", s.err_code);
    text += Text(indent, "err_description", s.err_description);
    text += Counter(indent, "measured_link_rate_kbps", s.measured_link_rate_kbps);
    text += Text(indent, "cookie", s.cookie);
    text += Number(indent, "ruft_version", s.ruft_version);
    text += Text(indent, "host", s.host);
    text += Counter(indent, "start_time_ms", s.start_time_ms);
    text += Text(indent, "token", s.token);
    text += Counter(indent, "precalc_total_bytes", s.precalc_total_bytes);
    text += Counter(indent, "precalc_total_files", s.precalc_total_files);
    text += Counter(indent, "total_lost_bytes", s.total_lost_bytes);
    text += Counter(indent, "total_transferred_bytes", s.total_transferred_bytes);
    // A fixed mask is printed here, the one field line that does not read its value from the
    // snapshot.
    text += Text(indent, "user", "######");
    // Flags are written as 1 or 0 to fit the number format.
    text += Number(indent, "remote", s.remote ? 1 : 0);
    text += Number(indent, "direction", s.direction);
    text += Number(indent, "delay", s.delay);
    text += Number(indent, "initiatedByOther", s.initiatedByOther ? 1 : 0);
    text += Counter(indent, "transfers_attempted", s.transfers_attempted);
    text += Counter(indent, "transfers_failed", s.transfers_failed);
    text += Counter(indent, "transfers_passed", s.transfers_passed);
    text += Counter(indent, "transfers_skipped", s.transfers_skipped);
    text += Counter(indent, "pathscans_attempted", s.pathscans_attempted);
    text += Counter(indent, "pathscans_failed", s.pathscans_failed);
    text += Counter(indent, "pathscans_irregular", s.pathscans_irregular);
    text += Counter(indent, "pathscans_excluded", s.pathscans_excluded);
    text += Text(indent, "manifestfile_path", s.manifestfile_path);
    return text;
}
