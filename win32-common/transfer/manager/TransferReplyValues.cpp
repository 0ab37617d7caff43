/*
 * Turns the text of a server reply into typed values, so that callers need not parse or
 * range-check the numbers themselves. Both Read functions fill the shared fields through
 * ReadCommon and then add their own. Every number but the blocking timeout goes through
 * WholeNumber, and its caller then decides whether an unusable value becomes a fallback, a limit
 * or 0. Nothing is kept between calls.
 */
#include "transfer/manager/TransferReplyValues.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "DovrelBase/cpp/XmlTagReader.h"
#include "DovrelBase/cpp/XmlText.h"
#include "transfer/http/CZantroConnect.h"

namespace TransferReplyValues {

// Text must be used up to its last non-blank character: " +12 " gives 12, while "12x", "1 2" and
// "+-5" give nothing.
std::optional<int64_t> WholeNumber(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::nullopt;
    const size_t last = text.find_last_not_of(blanks);
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // One sign at most: from_chars takes a "-" but not a "+".
    if (*begin == '+' && ++begin != end && *begin == '-')
        return std::nullopt;
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // An out-of-range number still has stop after its last digit, so twenty nines pass here and
    // saturate below, but the same digits followed by a letter are refused.
    if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return *begin == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return value;
}

int BufferSize(const std::string& text, int fallback) {
    const std::optional<int64_t> value = WholeNumber(text);
    if (!value || *value <= 0)
        return fallback;
    // The limit is applied in 64 bits before the cast: 4294967297 becomes 67108864, where
    // narrowing first would leave 1.
    return static_cast<int>(std::min<int64_t>(*value, kLargestBufferSize));
}

int Concurrents(const std::string& text) {
    const std::optional<int64_t> value = WholeNumber(text);
    // A count above the limit is not cut down to it as a buffer size is: 10 stays 10, but 11 gives
    // 0.
    return value && *value >= 1 && *value <= kMostConcurrents ? static_cast<int>(*value) : 0;
}

int Port(const std::string& text) {
    const std::optional<int64_t> value = WholeNumber(text);
    return value && *value >= 1 && *value <= 65535 ? static_cast<int>(*value) : 0;
}

void CommonReply::ReadCommon(const std::string& reply) {
    blocks = GetXmlTagValue(reply, "blocks");
    environment = GetXmlTagValue(reply, "environment");
    transferId = GetXmlTagValue(reply, "transferid");
    accessUrl = GetXmlTagValue(reply, "accessurl");
    blockingTimeoutText = GetXmlTagValue(reply, "blockingTimeout");
    blockingTimeout = CZantroConnect::SaneBlockingTimeout(blockingTimeoutText);
    concurrents = Concurrents(GetXmlTagValue(reply, "concurrents"));
    fileBufferSize = BufferSize(GetXmlTagValue(reply, "filebuffersize"), kDefaultFileBufferSize);
    inetBufferSize = BufferSize(GetXmlTagValue(reply, "inetbuffersize"), kDefaultInetBufferSize);
    compression = GetXmlTagValue(reply, "compression");
}

SetupReply SetupReply::Read(const std::string& reply) {
    SetupReply values;
    values.ReadCommon(reply);
    const std::string blockSize = GetXmlTagValue(reply, "blocksize");
    // An empty value leaves 0, but one that is present and not a number counts as 0 and is raised
    // to kSmallestBlockSize.
    if (!blockSize.empty())
        values.blockSize =
            std::clamp(WholeNumber(blockSize).value_or(0), kSmallestBlockSize, kLargestBlockSize);
    return values;
}

DownloadReply DownloadReply::Read(const std::string& reply) {
    DownloadReply values;
    values.ReadCommon(reply);
    values.folder = GetXmlTagValue(reply, "localstorage");
    if (values.folder.empty())
        values.folder = GetXmlAttribute(reply, "stinfo");
    values.remoteHost = GetXmlTagValue(reply, "remotehost");
    values.remotePort = Port(GetXmlTagValue(reply, "remoteport"));
    values.callingAE = GetXmlTagValue(reply, "callingae");
    values.calledAE = GetXmlTagValue(reply, "calledae");
    values.pacsProfile = GetXmlTagValue(reply, "pacsprofile");
    values.dicomdirLocation = GetXmlTagValue(reply, "dicomdirloc");
    values.description = GetXmlTagValue(reply, "downloaddesc");
    values.transcodeText = GetXmlTagValue(reply, "transcode");
    // Only the exact text "true" sets the flag; "TRUE" or "1" leaves it false.
    values.dicomdir = GetXmlTagValue(reply, "dicomdir") == "true";
    values.transcode = values.transcodeText == "true";
    return values;
}

} // namespace TransferReplyValues
