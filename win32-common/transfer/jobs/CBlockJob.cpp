/*
 * Gives a block job plain storage for the values that describe its block: windows, source file,
 * ids, server access and the keep flag. The accessors match the ones CActionEvent overrides, so
 * both kinds of job can be filled and read the same way. Nothing is checked, converted or locked
 * here.
 */
#include "transfer/jobs/CBlockJob.h"

#include <utility>

CBlockJob::~CBlockJob() = default;

platform::HWND CBlockJob::GetStatusWindow() {
    return StatusWindow;
}

void CBlockJob::SetStatusWindow(platform::HWND window) {
    StatusWindow = window;
}

platform::HWND CBlockJob::GetStatusWindow2() {
    return StatusWindow2;
}

void CBlockJob::SetStatusWindow2(platform::HWND window) {
    StatusWindow2 = window;
}

// Hands out a copy, so changing the result does not touch the job; SetSourceFile does that.
std::string CBlockJob::GetSourceFile() {
    return SourceFile;
}

void CBlockJob::SetSourceFile(std::string value) {
    SourceFile = std::move(value);
}

int CBlockJob::GetJobIndex() {
    return JobIndex;
}

void CBlockJob::SetJobIndex(int value) {
    JobIndex = value;
}

std::string CBlockJob::GetTrackingId() {
    return TrackingId;
}

void CBlockJob::SetTrackingId(std::string value) {
    TrackingId = std::move(value);
}

std::string CBlockJob::GetBlockId() {
    return BlockId;
}

void CBlockJob::SetBlockId(std::string value) {
    BlockId = std::move(value);
}

std::string CBlockJob::GetApiUrl() {
    return ApiUrl;
}

void CBlockJob::SetApiUrl(std::string value) {
    ApiUrl = std::move(value);
}

std::string CBlockJob::GetUserName() {
    return UserName;
}

void CBlockJob::SetUserName(std::string value) {
    UserName = std::move(value);
}

// The key comes back unmasked, so callers must keep it out of logs.
std::string CBlockJob::GetApiKey() {
    return ApiKey;
}

void CBlockJob::SetApiKey(std::string value) {
    ApiKey = std::move(value);
}

std::string CBlockJob::GetItemName() {
    return ItemName;
}

void CBlockJob::SetItemName(std::string value) {
    ItemName = std::move(value);
}

int CBlockJob::GetKeepFile() {
    return KeepFile;
}

void CBlockJob::SetKeepFile(int value) {
    KeepFile = value;
}
