#include "transfer/manager/UploadStudyMap.h"

#include <gtest/gtest.h>

// A block that carries the end of one study and the start of the next names each study for the
// bytes it holds; a block of an earlier run (never assigned) names none.
TEST(UploadStudyMap, NamesTheStudyWhoseBytesAreAtTheOffset) {
    UploadStudyMap map;
    map.Assign(3, {{400, {"DOE^JANE", "CT CHEST"}}, {1000, {"ROE^RICHARD", "MR HEAD"}}});
    struct Case {
        int jobIndex;
        int64_t offset;
        bool known;
        const char* patient;
    };
    for (const Case& c :
         {Case{3, 0, true, "DOE^JANE"}, Case{3, 399, true, "DOE^JANE"}, Case{3, 400, true, "ROE^RICHARD"},
          Case{3, 999, true, "ROE^RICHARD"}, Case{3, 1000, true, "ROE^RICHARD"}, Case{4, 0, false, ""}}) {
        UploadStudyLabel study;
        EXPECT_EQ(map.StudyAt(c.jobIndex, c.offset, study), c.known) << c.jobIndex << "/" << c.offset;
        EXPECT_EQ(study.PatientName, c.patient) << c.jobIndex << "/" << c.offset;
    }
    // A block queued again (a retried or resumed block) without its studies forgets the old ones.
    map.Assign(3, {});
    UploadStudyLabel study;
    EXPECT_FALSE(map.StudyAt(3, 0, study));
}
