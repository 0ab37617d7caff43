// A seam through which tests make the upload's block writer see a failing read, so that its
// recovery (cutting the item back, bounded retries) can be exercised without a failing disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Called before each read of the file being packed with its path and the range about to be read
// (offset and length); returning true makes that read fail with ERROR_READ_FAULT. Empty by default.
using PackingReadFault = std::function<bool(const std::string& path, int64_t offset, int64_t length)>;
void SetPackingReadFaultForTests(PackingReadFault fault);
bool PackingReadShouldFail(const std::string& path, int64_t offset, int64_t length);
