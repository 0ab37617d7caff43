// A seam through which tests make the upload's block writer see a failing read, so that its
// recovery (cutting the item back, bounded retries) can be exercised without a failing disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Called before each read of a scratch copy with the copy's path and the offset about to be
// read; returning true makes that read fail with ERROR_READ_FAULT. Empty by default.
using PackingReadFault = std::function<bool(const std::string& copyPath, int64_t offset)>;
void SetPackingReadFaultForTests(PackingReadFault fault);
bool PackingReadShouldFail(const std::string& copyPath, int64_t offset);
