// The names of an upload's scratch files hold a digest of its transfer code, never the code; the
// files an older build kept under the code's own names are renamed to them once, and nothing else
// is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/testsupport/TestSupport.h"
#include "transfer/manager/UploadScratchNames.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadText;
using testsupport::TempFolder;
using testsupport::WriteText;

// Holds letters outside 0-9a-f, so a token made of lowercase hex digits can never contain it.
const std::string kCode = "UP7Q2ZK9";

// Maps each name directly in the folder to its content, so one comparison catches a lost, added,
// renamed or rewritten file. A link is shown by its target and never opened, which lets a link to
// a missing file be listed too.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] =
            entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string() : ReadText(entry.path());
    return files;
}

TEST(UploadScratchNamesTest, NamesHoldADigestOfTheCodeNeverTheCode) {
    const std::string token = UploadScratchNames::Token(kCode);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(UploadScratchNames::Token(kCode), token) << "the same code, the same names";
    EXPECT_NE(UploadScratchNames::Token(kCode + "X"), token);
    EXPECT_EQ(UploadScratchNames::TrackerFile("/s", kCode), "/s/" + token + ".trk");
    EXPECT_EQ(UploadScratchNames::BlockFile("/s", kCode, "12"), "/s/" + token + "-block-12.dat");
    EXPECT_EQ(UploadScratchNames::PartFile("/s", kCode, "3", "0"), "/s/" + token + "-block-3-0.dat");
    // The dash keeps the tracker out: block and part names begin with this prefix, while the
    // tracker's name goes on with a dot after the token.
    EXPECT_EQ(UploadScratchNames::Prefix(kCode), token + "-");
}

// Each case: the files in the scratch folder before (name -> content; "->x" a link to x), and
// after the migration.
struct MigrationCase {
    const char* name;
    std::map<std::string, std::string> before;
    // A link reads "-> x" here, with the space FilesIn adds, while before writes it as "->x".
    std::map<std::string, std::string> after;
};

// The code itself leads the name: Old("-block-0.dat") is UP7Q2ZK9-block-0.dat.
std::string Old(const std::string& rest) {
    return kCode + rest;
}
// The same ending behind the token, so a migrated file differs from its old name only in the front
// part.
std::string New(const std::string& rest) {
    return UploadScratchNames::Token(kCode) + rest;
}

TEST(UploadScratchNamesTest, FilesKeptUnderTheCodesNamesAreRenamedOnceAndNothingElseIsTouched) {
    // Files of the old names that are no tracker or block of this transfer stay as they are.
    const std::map<std::string, std::string> others = {{Old("-3-1-2.tmp"), "copy"},
                                                       {Old("-block-x.dat"), "not a block"},
                                                       {Old("-block-1.dat.part"), "partial"},
                                                       {Old("-block-1-2-3.dat"), "not a part"},
                                                       {"OTHER1-block-0.dat", "other"},
                                                       {"OTHER1.trk", "other tracker"},
                                                       {kCode + "X-block-0.dat", "longer code"}};
    // Adds the bystanders to both sides of a case, so each case also proves that they keep their
    // names and contents. The map comes in by value, and insert keeps an entry the case already
    // has.
    const auto with = [&others](std::map<std::string, std::string> files) {
        files.insert(others.begin(), others.end());
        return files;
    };
    // The trackers decide whether anything moves: an old one that is a regular file must exist,
    // and a new one must not. That makes the order of renames matter. Had the tracker moved before
    // block 1 in the half-way case, the next pass would find a new tracker, stop, and leave block
    // 1 under its old name.
    const std::vector<MigrationCase> cases = {
        {"blocks and parts",
         with({{Old(".trk"), "0|1/0/2|1/1/2|done|"},
               {Old("-block-0.dat"), "b0"},
               {Old("-block-1-0.dat"), "p0"},
               {Old("-block-1-1.dat"), "p1"}}),
         with({{New(".trk"), "0|1/0/2|1/1/2|done|"},
               {New("-block-0.dat"), "b0"},
               {New("-block-1-0.dat"), "p0"},
               {New("-block-1-1.dat"), "p1"}})},
        {"the tracker alone (a full disk)", with({{Old(".trk"), "0|"}}), with({{New(".trk"), "0|"}})},
        {"a migration stopped half-way is finished",
         with({{Old(".trk"), "0|1|"}, {New("-block-0.dat"), "b0"}, {Old("-block-1.dat"), "b1"}}),
         with({{New(".trk"), "0|1|"}, {New("-block-0.dat"), "b0"}, {New("-block-1.dat"), "b1"}})},
        {"a new name taken is never replaced",
         with({{Old(".trk"), "0|1|"},
               {Old("-block-0.dat"), "old b0"},
               {New("-block-0.dat"), "new b0"},
               {Old("-block-1.dat"), "b1"}}),
         with({{New(".trk"), "0|1|"},
               {Old("-block-0.dat"), "old b0"},
               {New("-block-0.dat"), "new b0"},
               {New("-block-1.dat"), "b1"}})},
        {"a tracker of the new names: nothing to migrate",
         with({{New(".trk"), "new"}, {Old(".trk"), "old"}, {Old("-block-0.dat"), "b0"}}),
         with({{New(".trk"), "new"}, {Old(".trk"), "old"}, {Old("-block-0.dat"), "b0"}})},
        {"no tracker of the old names: nothing to migrate", with({{Old("-block-0.dat"), "b0"}}),
         with({{Old("-block-0.dat"), "b0"}})},
        {"an old tracker that is a link is not followed",
         with({{Old(".trk"), "->elsewhere"}, {Old("-block-0.dat"), "b0"}}),
         with({{Old(".trk"), "-> elsewhere"}, {Old("-block-0.dat"), "b0"}})},
    };
    for (const MigrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so no file of one case can count as a taken name in the
        // next.
        TempFolder scratch("upload-names");
        for (const auto& [name, content] : c.before) {
            // rfind at position 0 is a prefix test. "->elsewhere" becomes a link to "elsewhere",
            // which no case creates, so the link dangles.
            if (content.rfind("->", 0) == 0)
                fs::create_symlink(content.substr(2), scratch / name);
            else
                WriteText(scratch / name, content);
        }
        UploadScratchNames::MigrateOldNames(nullptr, scratch.path(), kCode);
        EXPECT_EQ(FilesIn(scratch.path()), c.after);
        // Once is enough: a second pass changes nothing.
        UploadScratchNames::MigrateOldNames(nullptr, scratch.path(), kCode);
        // Matters most where a new name was taken: the old block 0 is still there, and the second
        // pass must leave it alone as well.
        EXPECT_EQ(FilesIn(scratch.path()), c.after);
    }
}

// With "a/b" as the code, simply joining folder, code and ending would give the path a/b.trk in a
// subfolder. The test puts a real file there, so a migration that built old names from such a code
// would find a tracker and rename it.
TEST(UploadScratchNamesTest, ACodeThatCannotBeAFileNameHasNoOldNames) {
    TempFolder scratch("upload-names");
    fs::create_directories(scratch / "a");
    WriteText(scratch / "a/b.trk", "0|");
    EXPECT_EQ(UploadScratchNames::MigrateOldNames(nullptr, scratch.path(), "a/b"), 0);
    EXPECT_TRUE(fs::exists(scratch / "a/b.trk"));
}

} // namespace
