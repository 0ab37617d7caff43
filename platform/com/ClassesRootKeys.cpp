/*
 * Answers yes-or-no questions about keys under the classes root by reducing numeric registry
 * results to booleans, so a caller cannot tell a missing key from one that failed to open.
 */
#include "platform/com/ClassesRootKeys.h"

#include "platform/core/Win32Error.h"
#include "platform/registry/Registry.h"

#include <vector>

namespace platform::com::classes_root {

bool KeyExists(const std::string& path) {
    RegKey key;
    return RegOpenKey(RegRoot::ClassesRoot, path, key) == 0;
}

bool KeyIsEmpty(const std::string& path) {
    RegKey key;
    std::vector<std::string> values;
    std::vector<std::string> subKeys;
    // A nonzero result from any call ends the check, so the lists are judged only after both
    // enumerations succeeded.
    if (RegOpenKey(RegRoot::ClassesRoot, path, key) != 0 || RegEnumValueNames(key, values) != 0 ||
        RegEnumSubKeys(key, subKeys) != 0)
        return false;
    return values.empty() && subKeys.empty();
}

bool DeleteKeyTree(const std::string& path) {
    const uint32_t result = RegDeleteTree(RegRoot::ClassesRoot, path);
    return result == 0 || result == kErrorFileNotFound;
}

} // namespace platform::com::classes_root
