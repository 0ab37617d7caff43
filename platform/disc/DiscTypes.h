// What the disc mastering calls share: HRESULT-style results (negative is a failure), file
// systems, media types and the figures of a write's progress.
#pragma once

#include <cstdint>

namespace platform::disc {

using HRESULT = int32_t;

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFalse = 1;
inline constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT kNoInterface = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
inline constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);

// Results of the newer mastering calls.
inline constexpr HRESULT kDiscRequestCancelled = static_cast<HRESULT>(0xC0AA0002);
inline constexpr HRESULT kDiscNoMedia = static_cast<HRESULT>(0xC0AA0202);
inline constexpr HRESULT kDiscMediaIncompatible = static_cast<HRESULT>(0xC0AA0203);
inline constexpr HRESULT kDiscRecorderLocked = static_cast<HRESULT>(0xC0AA0210);
inline constexpr HRESULT kDiscWriteInProgress = static_cast<HRESULT>(0xC0AA0400);
inline constexpr HRESULT kDiscStreamTooLarge = static_cast<HRESULT>(0xC0AA0404);
inline constexpr HRESULT kDiscMediaNotBlank = static_cast<HRESULT>(0xC0AA0405);
inline constexpr HRESULT kDiscWriteFailed = static_cast<HRESULT>(0xC0AA0300);
inline constexpr HRESULT kDiscImageSizeLimit = static_cast<HRESULT>(0xC0AAB120);
inline constexpr HRESULT kDiscItemNotFound = static_cast<HRESULT>(0xC0AAB118);
inline constexpr HRESULT kDiscNameNotUnique = static_cast<HRESULT>(0xC0AAB112);
inline constexpr HRESULT kDiscImageNotReady = static_cast<HRESULT>(0xC0AAB15B);
// Results of the older (Joliet master) calls.
inline constexpr HRESULT kDiscV1MediumNotPresent = static_cast<HRESULT>(0x8004020F);
inline constexpr HRESULT kDiscV1DeviceNotPresent = static_cast<HRESULT>(0x80040213);
inline constexpr HRESULT kDiscV1DiscFull = static_cast<HRESULT>(0x8004021C);
inline constexpr HRESULT kDiscV1NotOpened = static_cast<HRESULT>(0x8004020B);
inline constexpr HRESULT kDiscV1NoActiveRecorder = static_cast<HRESULT>(0x8004020D);

inline bool Succeeded(HRESULT result) {
    return result >= 0;
}
inline bool Failed(HRESULT result) {
    return result < 0;
}

// File systems of an image (combinable bits).
inline constexpr int kFileSystemIso9660 = 1;
inline constexpr int kFileSystemJoliet = 2;
inline constexpr int kFileSystemUdf = 4;

// Physical media types.
enum MediaType : int32_t {
    kMediaUnknown = 0,
    kMediaCdRom = 1,
    kMediaCdR = 2,
    kMediaCdRw = 3,
    kMediaDvdRom = 4,
    kMediaDvdRam = 5,
    kMediaDvdPlusR = 6,
    kMediaDvdPlusRw = 7,
    kMediaDvdPlusRDualLayer = 8,
    kMediaDvdDashR = 9,
    kMediaDvdDashRw = 10,
    kMediaDvdDashRDualLayer = 11,
    kMediaDisk = 12,
    kMediaDvdPlusRwDualLayer = 13,
    kMediaBdRom = 17,
    kMediaBdR = 18,
    kMediaBdRe = 19,
};

// What a write is doing when it reports progress.
enum WriteAction : int32_t {
    kActionValidatingMedia = 0,
    kActionFormattingMedia = 1,
    kActionInitializingHardware = 2,
    kActionCalibratingPower = 3,
    kActionWritingData = 4,
    kActionFinalization = 5,
    kActionCompleted = 6,
};

// The figures of one progress event (all zero except where the action fills them).
struct WriteProgress {
    int32_t ElapsedTime = 0;   // seconds since the write started
    int32_t RemainingTime = 0; // estimated seconds left
    int32_t TotalTime = 0;     // estimated seconds in all
    int32_t StartLba = 0;
    int32_t SectorCount = 0;
    int32_t LastReadLba = 0;
    int32_t LastWrittenLba = 0;
    int32_t TotalSystemBuffer = 0;
    int32_t UsedSystemBuffer = 0;
    int32_t FreeSystemBuffer = 0;
};

// Disc sector size.
inline constexpr int64_t kSectorBytes = 2048;

} // namespace platform::disc
