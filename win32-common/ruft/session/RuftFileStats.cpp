/*
 * Formats a held file snapshot as log text, one labelled line per field with the value in angle
 * brackets, or just the header when no snapshot is held.
 */
#include "ruft/session/RuftFileStats.h"

#include <cinttypes>

#include "DovrelBase/cpp/DumpLayout.h"
#include "DovrelBase/cpp/StringFormat.h"

std::string RuftFileStats::Dump(const std::string& indent) const {
    std::string text = DumpHeader(indent, "RuftFileStats:", FileStats.get());
    if (!FileStats)
        return text;
    const Tarvo::RuftManager::FileStats& s = *FileStats;
    // Sizes and offsets go through the 64-bit format macro, because a plain long has only 32 bits
    // on Windows and would not match these arguments.
    auto counter = [&](const char* name, uint64_t value) {
        text += DumpField(indent, name) + StringFormat("<%" PRIu64 ">\n", value);
    };
    text += DumpField(indent, "filename") + StringFormat("<%s>\n", s.filename.c_str());
    text += DumpField(indent, "file_state") + StringFormat("<%d>\n", s.file_state);
    counter("file_size", s.file_size);
    counter("bytes_written", s.bytes_written);
    counter("bytes_cont", s.bytes_cont);
    counter("start_byte", s.start_byte);
    counter("end_byte", s.end_byte);
    counter("rate_cap", s.rate_cap);
    text += DumpField(indent, "err_code ") + StringFormat("<%lu>\n", static_cast<unsigned long>(s.err_code));
    text += DumpField(indent, "err_description") + StringFormat("<%s>\n", s.err_description.c_str());
    return text;
}
