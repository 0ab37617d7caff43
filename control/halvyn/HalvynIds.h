// The identities of the browser control: its class, property page, type library and interfaces,
// its dispatch and event ids, its window messages and its version text.
#pragma once

#include "platform/com/Guid.h"

#include <cstdint>

namespace halvyn {

using platform::com::CLSID;
using platform::com::GUID;
using platform::com::IID;

// The same class and library ids as BaseSettings's kHalvynControlClassId and kHalvynTypeLibraryId.
inline constexpr CLSID kControlClassId{
    0x5B0E6F0C, 0x5C7A, 0x4E2B, {0x9D, 0x41, 0x7A, 0x3C, 0x2E, 0x8B, 0x61, 0xD4}};
inline constexpr GUID kTypeLibraryId{
    0xA9D3B5E2, 0x1F47, 0x4C8E, {0xB0, 0xA6, 0x93, 0xE5, 0x1D, 0x7C, 0x2F, 0x08}};
inline constexpr CLSID kPropertyPageClassId{
    0xF88C1FA0, 0x6B13, 0x496E, {0x8C, 0x28, 0xE5, 0x67, 0x79, 0xC0, 0x3D, 0x6B}};
inline constexpr IID kDispatchInterfaceId{
    0x8228A09E, 0x84A7, 0x449B, {0xA7, 0xAF, 0x18, 0xD5, 0x9B, 0x6F, 0x32, 0x5A}};
inline constexpr IID kEventInterfaceId{
    0x252B903C, 0x3C0F, 0x4B83, {0x99, 0x70, 0x8B, 0x3C, 0x74, 0xD5, 0xCF, 0xDD}};

inline constexpr const char* kControlProgId = "HALVYN.HalvynCtrl";
inline constexpr const char* kPropertyPageProgId = "PEROVEX.HAL.PerovexHalPropPage";

// The version text of the control.
inline constexpr const char* kControlVersion = "5.0.0.0";

// Dispatch ids of the properties and the method.
inline constexpr int32_t kDispidProcessID = 1;
inline constexpr int32_t kDispidSessionDataX = 2;
inline constexpr int32_t kDispidAccess = 3;
inline constexpr int32_t kDispidPreloadData = 4;
inline constexpr int32_t kDispidProxyHost = 7;
inline constexpr int32_t kDispidProxyHostLoaded = 8;
inline constexpr int32_t kDispidSessionDataZ = 9;
inline constexpr int32_t kDispidTags = 10;
inline constexpr int32_t kDispidOverwriteTags = 11;

// Event ids.
inline constexpr int32_t kEventImagesSelected = 1;
inline constexpr int32_t kEventImageTransferComplete = 2;
inline constexpr int32_t kEventClientErrorEncountered = 3;
inline constexpr int32_t kEventClientStatusUpdate = 4;
inline constexpr int32_t kEventSetupProxyAutoCfgURL = 5;
inline constexpr int32_t kEventTestTransferComplete = 6;
inline constexpr int32_t kEventInstallComplete = 7;

// Control flags and miscellaneous status of the control.
inline constexpr uint32_t kOptimizedDrawingFlag = 0x20;
inline constexpr uint32_t kMiscStatus = 0x20191;

// Resources.
inline constexpr int kToolboxBitmapId = 201;
inline constexpr int kPropertyPageTemplateId = 200;
inline constexpr int kSeriesSelectTemplateId = 104;

} // namespace halvyn
