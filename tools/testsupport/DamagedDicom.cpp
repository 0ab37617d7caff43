/*
 * Loads a fixture file and overwrites the four bytes of its group length in memory.
 */
#include "tools/testsupport/DamagedDicom.h"

#include "tools/testsupport/TestSupport.h"

namespace testsupport {

std::string DirectoryRecordsInMetaGroup(uint32_t groupLength) {
    std::string bytes =
        ReadText(PEROVEX_SOURCE_DIR "/win32-common/model/tests/data/damaged-directory-records.dcm");
    constexpr size_t kGroupLengthValue = 140; // the preamble, "DICM", the group length's header
    // Lowest byte first: 0x0ABA is stored as BA 0A 00 00.
    for (size_t i = 0; i < 4; ++i)
        bytes[kGroupLengthValue + i] = static_cast<char>((groupLength >> (8 * i)) & 0xFF);
    return bytes;
}

} // namespace testsupport
