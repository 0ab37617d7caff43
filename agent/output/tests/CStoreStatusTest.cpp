#include <gtest/gtest.h>

#include "output/CStoreStatus.h"

namespace {

struct StatusCase {
    std::optional<uint16_t> status;
    CStoreStatusKind kind;
};

TEST(CStoreStatusTest, ResponseStatusDecidesWhetherTheFileIsStored) {
    const StatusCase cases[] = {
        {0x0000, CStoreStatusKind::Success},
        {0x0001, CStoreStatusKind::Warning}, // attribute list error
        {0xB000, CStoreStatusKind::Warning}, // coercion of data elements
        {0xB006, CStoreStatusKind::Warning}, // elements discarded
        {0xB007, CStoreStatusKind::Warning}, // data set does not match SOP class
        {0xBFFF, CStoreStatusKind::Warning},
        {0xA700, CStoreStatusKind::Failure}, // out of resources
        {0xA7FF, CStoreStatusKind::Failure},
        {0xA900, CStoreStatusKind::Failure}, // data set does not match SOP class (error)
        {0xC000, CStoreStatusKind::Failure}, // cannot understand
        {0xCFFF, CStoreStatusKind::Failure},
        {0x0110, CStoreStatusKind::Failure}, // processing failure
        {0x0122, CStoreStatusKind::Failure}, // SOP class not supported
        {0xFE00, CStoreStatusKind::Failure}, // cancelled
        {0xFF00, CStoreStatusKind::Failure}, // pending is no answer to a store
        {0x0002, CStoreStatusKind::Failure},
        {std::nullopt, CStoreStatusKind::Failure}, // no response, no status
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status ? std::to_string(*c.status) : std::string("no status"));
        EXPECT_EQ(ClassifyCStoreStatus(c.status), c.kind);
        EXPECT_EQ(IsCStoreStatusStored(c.status), c.kind != CStoreStatusKind::Failure);
    }
}

} // namespace
