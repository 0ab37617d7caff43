// libFuzzer target for the management-protocol readers. The first input byte sets the size of
// the pieces in which the rest reaches the stream reader (as a socket would deliver it). Every
// message read must write itself again and read back to the same command, version and fields;
// the stream reader never keeps more than a bounded buffer; the text reader and the strict walker
// run over the same bytes.
#include "ruft/manager/MgmtProtocol.h"

#include <cstdlib>
#include <string>

using namespace Tarvo::RuftManager;

namespace {

void CheckRoundTrip(const MgmtArgs& read) {
    std::string written;
    int length = kMgmtSendCapacity;
    if (as_mgmt_write_msg_buf(written, &length, read) != 0)
        return; // a value that cannot travel (a NUL byte) or a message longer than one send
    MgmtArgs again;
    if (as_mgmt_read_msg_buf(written.data(), written.size(), again) != 0)
        std::abort();
    if (again.command != read.command || again.version != read.version)
        std::abort();
    for (int field = 1; field < kMgmtFieldCount; ++field)
        if (again.Get(field) != read.Get(field))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    MgmtStreamReader reader;
    MgmtArgs args;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reader.Append(std::string_view(bytes).substr(at, piece));
        for (int result; (result = reader.Next(args)) != 1;) {
            if (result == 0)
                CheckRoundTrip(args);
        }
        if (reader.Buffered() > 2 * kMgmtMaxMessage + piece)
            std::abort();
    }

    size_t offset = 0;
    for (int i = 0; i < 64 && offset < bytes.size(); ++i) {
        const size_t before = offset;
        if (as_mgmt_read_msg_buf_to(args, bytes.data(), bytes.size(), &offset) == 0)
            CheckRoundTrip(args);
        if (offset < before)
            std::abort();
    }
    as_mgmt_process_host_msgs(bytes.data(), bytes.size(), args, [](MgmtArgs&) { return 0; });
    return 0;
}
