// The judgement of a C-STORE response: whether the peer stored the file, by the DIMSE status of
// its response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class CStoreStatusKind {
    Success, // 0x0000: stored
    Warning, // 0x0001, 0xB000..0xBFFF: stored, with a warning
    Failure, // anything else (refused, error, cancel, pending) or no status at all: not stored
};

// The kind of a response status; a response without a status is a failure.
CStoreStatusKind ClassifyCStoreStatus(std::optional<uint16_t> status);

// True when a response with this status means the file is stored.
inline bool IsCStoreStatusStored(std::optional<uint16_t> status) {
    return ClassifyCStoreStatus(status) != CStoreStatusKind::Failure;
}
