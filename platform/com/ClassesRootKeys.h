// Keys of the classes hive (HKEY_CLASSES_ROOT) as registration and the type library need them:
// whether one is there, whether it is empty, and its removal with everything below it.
#pragma once

#include <string>

namespace platform::com::classes_root {

bool KeyExists(const std::string& path);
// True when the key exists and holds neither values nor subkeys; a key that cannot be read is not
// taken for empty.
bool KeyIsEmpty(const std::string& path);
// Removes a key with everything below it; true when it is gone (a key that was not there counts as
// removed).
bool DeleteKeyTree(const std::string& path);

} // namespace platform::com::classes_root
