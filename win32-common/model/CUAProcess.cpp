/*
 * Stores, restores and prints an upload order. GetSerializedSize must count exactly what Serialize
 * writes, and Deserialize must read in that same order, which differs from the order of the
 * declarations. Loading replays the variables through SetProperty, so the status and message after
 * a load can differ from the stored ones. Dump is for people and is not read back here.
 */
#include "model/CUAProcess.h"

#include "DovrelBase/cpp/StringFormat.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

namespace {

constexpr const char* kStatusVariable = "ext.ProcessStatus";
constexpr const char* kNotCompleted = "(not completed)";

// Head (9), four numbers before the texts (16), eight text lengths (32), the port (4) and the
// variable count (4).
constexpr uint32_t kFixedSize = CUAEntry::kHeadSize + 16 + 32 + 4 + 4;

// What the log shows of the access code: whether there is one, never its characters.
std::string MaskedAccessCode(const std::string& code) {
    // Eight asterisks whatever the length, so that the length does not show either.
    return code.empty() ? std::string() : std::string("********");
}

} // namespace

uint32_t CUAProcess::GetSerializedSize() const {
    // Starts at 9 + 16 + 32 + 4 + 4 = 65 bytes, the size of an order whose texts and variables are
    // all empty.
    uint32_t size = kFixedSize;
    for (const std::string* text :
         {&Message, &ProxyHost, &RemoteHost, &UserName, &ApiKey, &StartDate, &EndDate, &Tags}) {
        size += static_cast<uint32_t>(text->size());
    }
    for (const auto& [name, value] : Variables) {
        // 8 is the two lengths: "ext.ProcessStatus" (17) with "Images Delivered" (16) takes 8 + 17
        // + 16 = 41 bytes.
        size += 8 + static_cast<uint32_t>(name.size() + value.size());
    }
    return size;
}

uint32_t CUAProcess::Serialize(std::span<uint8_t> buffer) const {
    CheckBuffer(buffer);
    uint8_t* out = buffer.data();
    size_t offset = 0;
    WriteHead(out, offset, GetSerializedSize());
    // The casts keep the bit pattern, so a negative number survives: -1 is stored as 0xFFFFFFFF
    // and cast back to -1 by Deserialize.
    WriteUInt32(out, offset, static_cast<uint32_t>(StatusId));
    WriteUInt32(out, offset, static_cast<uint32_t>(ProcessId));
    WriteUInt32(out, offset, static_cast<uint32_t>(BytesTransfered));
    WriteUInt32(out, offset, static_cast<uint32_t>(TotalBytes));
    WriteString(out, offset, Message);
    WriteString(out, offset, ProxyHost);
    WriteString(out, offset, RemoteHost);
    WriteUInt32(out, offset, static_cast<uint32_t>(RemotePort));
    WriteString(out, offset, UserName);
    WriteString(out, offset, ApiKey);
    WriteString(out, offset, StartDate);
    WriteString(out, offset, EndDate);
    WriteString(out, offset, Tags);
    WriteUInt32(out, offset, static_cast<uint32_t>(Variables.size()));
    for (const auto& [name, value] : Variables) {
        WriteString(out, offset, name);
        WriteString(out, offset, value);
    }
    return static_cast<uint32_t>(offset);
}

void CUAProcess::Deserialize(std::span<const uint8_t> bytes) {
    size_t offset = 0;
    Id = ReadUInt32(bytes, offset);
    StatusId = static_cast<int32_t>(ReadUInt32(bytes, offset));
    ProcessId = static_cast<int32_t>(ReadUInt32(bytes, offset));
    BytesTransfered = static_cast<int32_t>(ReadUInt32(bytes, offset));
    TotalBytes = static_cast<int32_t>(ReadUInt32(bytes, offset));
    Message = ReadString(bytes, offset);
    ProxyHost = ReadString(bytes, offset);
    RemoteHost = ReadString(bytes, offset);
    RemotePort = static_cast<int32_t>(ReadUInt32(bytes, offset));
    UserName = ReadString(bytes, offset);
    ApiKey = ReadString(bytes, offset);
    StartDate = ReadString(bytes, offset);
    EndDate = ReadString(bytes, offset);
    Tags = ReadString(bytes, offset);
    // The variables come last because SetProperty looks at EndDate and may overwrite StatusId and
    // Message, which must have been read by then. An order stored with status 3, EndDate "(not
    // completed)" and the variable "Queued for Delivery" is loaded with status 6.
    const uint32_t count = ReadUInt32(bytes, offset);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = ReadString(bytes, offset);
        const std::string value = ReadString(bytes, offset);
        SetProperty(name, value);
    }
    ExpectEnd(bytes, offset);
}

void CUAProcess::SetProperty(const std::string& name, const std::string& value) {
    // The rule sees EndDate as it is at this call. Setting EndDate afterwards does not run it
    // again, so a caller that changes both sets EndDate first.
    if (name == kStatusVariable) {
        if (value == "Queued for Delivery" && EndDate == kNotCompleted) {
            StatusId = 6;
        } else if (value == "Images Delivered" && EndDate != kNotCompleted) {
            Message.clear();
            StatusId = 10;
        }
    }
    // Runs whether or not the status rule matched, so the variable can say "Images Delivered"
    // while StatusId is unchanged.
    Variables.insert_or_assign(name, value);
}

std::string CUAProcess::Dump(const std::string& indent) const {
    // Narrows the name column by the indent so that the equals signs line up: an indent of 4 gives
    // 4 + 36 for the heading and 8 + 32 for the fields, both 40. The floor of 0 matters because
    // printf takes a negative width as its absolute value, which would pad a deeply indented line
    // again.
    const int width = std::max(0, 40 - static_cast<int>(indent.size()));
    const int fieldWidth = std::max(0, width - 4);
    const std::string fieldIndent = indent + "    ";

    std::string text =
        StringFormat("%s%-*s = <0x%08llx>\n", indent.c_str(), width,
                     "CUAProcess:", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    const auto number = [&](const char* name, int32_t value) {
        text += StringFormat("%s%-*s = <%d>\n", fieldIndent.c_str(), fieldWidth, name, value);
    };
    const auto string = [&](const char* name, const std::string& value) {
        text += StringFormat("%s%-*s = <%s>\n", fieldIndent.c_str(), fieldWidth, name, value.c_str());
    };
    number("ProcessId", ProcessId);
    number("StatusId", StatusId);
    number("BytesTransfered", BytesTransfered);
    number("TotalBytes", TotalBytes);
    string("ProxyHost", ProxyHost);
    string("RemoteHost", RemoteHost);
    number("RemotePort", RemotePort);
    string("UserName", UserName);
    string("ApiKey", MaskedAccessCode(ApiKey));
    string("StartDate", StartDate);
    string("EndDate", EndDate);
    string("Message", Message);
    number("# vars", static_cast<int32_t>(Variables.size()));
    int position = 0;
    for (const auto& [name, value] : Variables) {
        // The brackets are added first so that the 24-column padding falls outside them. The map
        // yields the variables sorted by name, so the printed position is not the order in which
        // they were set.
        const std::string bracketed = "<" + name + ">";
        text += StringFormat("%s     [%d] %-24s = <%s>\n", fieldIndent.c_str(), position++, bracketed.c_str(),
                             value.c_str());
    }
    return text;
}
