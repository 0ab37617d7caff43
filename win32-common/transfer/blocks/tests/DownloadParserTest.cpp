#include "transfer/blocks/DownloadParser.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/TemporaryOutputFile.h"

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StopWatch.h"
#include "DovrelBase/cpp/tests/BaseTestSupport.h"
#include "tools/testsupport/SmallDisk.h"
#include "transfer/blocks/tests/BlocksTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace blocks_test;

namespace {

// The block with the byte at `at` changed to `to`, as damage on the way changes it.
std::string WithByteChanged(std::string block, size_t at, char to) {
    block[at] = to;
    return block;
}

class DownloadParserTest : public ::testing::Test {
protected:
    DownloadParserTest() : logger("blocks-test") {
        logger.AddAppender(std::make_unique<basetest::MessageAppender>(lines, 0));
        parser.SetOptions({.Logger = &logger});
        output = sandbox / "out";
        ::mkdir(output.c_str(), 0755);
        input = sandbox / "block.dat";
    }

    bool Logged(const std::string& part) const {
        for (const std::string& line : lines) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempFolder sandbox;
    std::vector<std::string> lines;
    CLog logger;
    DownloadParser parser;
    std::string output;
    std::string input;
};

TEST_F(DownloadParserTest, StandardLayoutWritesNumberedFiles) {
    const std::string first = NoiseBytes(1000, 1);
    const std::string second = NoiseBytes(700000, 2); // more than one copy buffer
    WriteText(input, StandardItem(first) + StandardItem(second) + StandardEnd() + "ignored after the end");

    ASSERT_TRUE(parser.Parse(input, output)) << parser.GetParseError();
    EXPECT_EQ(ListTree(output), (std::set<std::string>{"0.dcm", "1.dcm"}));
    EXPECT_TRUE(ReadText(output + "/0.dcm") == first);
    EXPECT_TRUE(ReadText(output + "/1.dcm") == second);
    EXPECT_EQ(parser.GetOutputFiles(), (std::vector<std::string>{output + "/0.dcm", output + "/1.dcm"}));
    EXPECT_EQ(parser.GetOutputDirectory(), output + "/");
    EXPECT_TRUE(Logged("Parsing Complete"));
}

TEST_F(DownloadParserTest, AlternativeNamesAndMissingEndMarker) {
    parser.SetOptions({.Logger = &logger, .AltOutput = 1});
    WriteText(input, StandardItem("a") + StandardItem("bb"));
    ASSERT_TRUE(parser.Parse(input, output + "/")) << parser.GetParseError();
    EXPECT_EQ(ListTree(output), (std::set<std::string>{"IM000001", "IM000002"}));
    EXPECT_EQ(ReadText(output + "/IM000002"), "bb");
}

TEST_F(DownloadParserTest, EmptyInputIsAnEmptyBlock) {
    WriteText(input, "");
    EXPECT_TRUE(parser.Parse(input, output));
    EXPECT_TRUE(ListTree(output).empty());
    EXPECT_TRUE(parser.GetOutputFiles().empty());
}

TEST_F(DownloadParserTest, MetadataNamesAndOffsetsFillFilesInFolders) {
    const std::string head = NoiseBytes(1000, 3);
    const std::string tail = NoiseBytes(500, 4);
    WriteText(
        input,
        StandardItem("A", "<meta><fileName>sub/a.dcm</fileName></meta>") +
            StandardItem("B", "<meta><FILENAME>sub\\b.dcm</FILENAME></meta>") +
            StandardItem(head, "<meta><fileName>big\\video.mpg</fileName><offset>0</offset></meta>") +
            StandardItem(tail, "<meta><fileName>big\\video.mpg</fileName><offset>1000</offset></meta>") +
            StandardEnd());
    ASSERT_TRUE(parser.Parse(input, output)) << parser.GetParseError();
    EXPECT_EQ(ListTree(output),
              (std::set<std::string>{"sub", "sub/a.dcm", "sub/b.dcm", "big", "big/video.mpg"}));
    EXPECT_EQ(ReadText(output + "/sub/b.dcm"), "B");
    EXPECT_TRUE(ReadText(output + "/big/video.mpg") == head + tail);
    // Each folder is made once, however many items go into it.
    EXPECT_EQ(parser.GetCreatedDirectories(), (std::vector<std::string>{output + "/sub/", output + "/big/"}));
    EXPECT_TRUE(Logged("Setting File Pointer"));
}

TEST_F(DownloadParserTest, PartsLandAtTheirOffsetsAndAFileWrittenFromItsStartLosesItsStaleTail) {
    // A later part arrives first and leaves a hole; an offset beyond 4 GiB is a plain 64-bit position.
    const int64_t far = 5000000000;
    WriteText(input, StandardItem("tail", "<meta><fileName>f.bin</fileName><offset>" + std::to_string(far) +
                                              "</offset></meta>"));
    ASSERT_TRUE(parser.Parse(input, output)) << parser.GetParseError();
    struct stat info {};
    ASSERT_EQ(::stat((output + "/f.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, far + 4);

    // An older, longer file of the same name is emptied when a block writes it from offset 0.
    WriteText(output + "/0.dcm", std::string(5000, 'S'));
    WriteText(output + "/g.bin", std::string(5000, 'S'));
    WriteText(input, StandardItem("new") +
                         StandardItem("fresh", "<meta><fileName>g.bin</fileName><offset>0</offset></meta>"));
    DownloadParser second;
    ASSERT_TRUE(second.Parse(input, output)) << second.GetParseError();
    EXPECT_EQ(ReadText(output + "/0.dcm"), "new");
    EXPECT_EQ(ReadText(output + "/g.bin"), "fresh");
}

// The blocks of one download share a folder and each numbers its unnamed items from the start:
// a name an earlier block of the download wrote moves on to the next free number, so no block
// overwrites another's files; the first block keeps its names, and a file that was in the folder
// before the download is still replaced as before.
TEST_F(DownloadParserTest, UnnamedItemsOfLaterBlocksNeverReplaceEarlierFilesOfTheDownload) {
    struct Case {
        int altOutput;
        std::set<std::string> names; // after three blocks of two, two and one items
    };
    for (const Case& c : {Case{0, {"0.dcm", "1.dcm", "2.dcm", "3.dcm", "4.dcm"}},
                          Case{1, {"IM000001", "IM000002", "IM000003", "IM000004", "IM000005"}}}) {
        SCOPED_TRACE(c.altOutput);
        TempFolder folder;
        const std::string stale = folder / (c.altOutput ? "IM000001" : "0.dcm");
        WriteText(stale, "older file");
        auto shared = std::make_shared<DownloadFileRegistry>();
        std::multiset<std::string> written;
        const std::vector<std::vector<std::string>> blocks = {{"a", "b"}, {"c", "d"}, {"e"}};
        std::vector<std::vector<std::string>> outputs;
        for (const auto& items : blocks) {
            std::string block;
            for (const std::string& data : items)
                block += StandardItem(data);
            WriteText(input, block + StandardEnd());
            DownloadParser blockParser(
                {.Logger = &logger, .AltOutput = c.altOutput, .SplitFileParts = shared});
            ASSERT_TRUE(blockParser.Parse(input, folder.path())) << blockParser.GetParseError();
            outputs.push_back(blockParser.GetOutputFiles());
        }
        EXPECT_EQ(ListTree(folder.path()), c.names);
        for (const std::string& name : c.names)
            written.insert(ReadText(folder / name));
        EXPECT_EQ(written, (std::multiset<std::string>{"a", "b", "c", "d", "e"}));
        // The first block's names are those it always had; the later ones are the next numbers.
        const std::vector<std::string> sorted(c.names.begin(), c.names.end());
        EXPECT_EQ(outputs[0], (std::vector<std::string>{folder / sorted[0], folder / sorted[1]}));
        EXPECT_EQ(outputs[1], (std::vector<std::string>{folder / sorted[2], folder / sorted[3]}));
        EXPECT_EQ(outputs[2], (std::vector<std::string>{folder / sorted[4]}));
        EXPECT_TRUE(Logged("was written earlier in this download"));
    }

    // A file the server names keeps its name, and a made-up name steps around it.
    TempFolder folder;
    auto shared = std::make_shared<DownloadFileRegistry>();
    WriteText(input, StandardItem("named", "<meta><fileName>1.dcm</fileName></meta>") + StandardEnd());
    DownloadParser first({.SplitFileParts = shared});
    ASSERT_TRUE(first.Parse(input, folder.path())) << first.GetParseError();
    WriteText(input, StandardItem("x") + StandardItem("y") + StandardEnd());
    DownloadParser second({.SplitFileParts = shared});
    ASSERT_TRUE(second.Parse(input, folder.path())) << second.GetParseError();
    EXPECT_EQ(ReadText(folder / "1.dcm"), "named");
    EXPECT_EQ(ReadText(folder / "0.dcm"), "x");
    EXPECT_EQ(ReadText(folder / "2.dcm"), "y");
}

TEST_F(DownloadParserTest, ZeroSizeItemIsLoggedAndWritten) {
    WriteText(input, StandardItem("") + StandardItem("x") + StandardEnd());
    ASSERT_TRUE(parser.Parse(input, output)) << parser.GetParseError();
    EXPECT_TRUE(Logged("sizeOfData => <0> --> ERROR?"));
    EXPECT_EQ(ReadText(output + "/0.dcm"), "");
    EXPECT_EQ(ReadText(output + "/1.dcm"), "x");
}

TEST_F(DownloadParserTest, StudyLayoutWritesNamedFiles) {
    const std::string data = NoiseBytes(600000, 5);
    WriteText(input, StudyItem("x\\y.dcm", data) + StudyItem("top.txt", "t") + StudyEnd() + "after");
    WriteText(output + "/top.txt", "an older and longer file");
    ASSERT_TRUE(parser.ParseStudy(input, output)) << parser.GetParseError();
    EXPECT_EQ(ListTree(output), (std::set<std::string>{"x", "x/y.dcm", "top.txt"}));
    EXPECT_TRUE(ReadText(output + "/x/y.dcm") == data);
    EXPECT_EQ(ReadText(output + "/top.txt"), "t");
    EXPECT_EQ(parser.GetOutputFiles(), (std::vector<std::string>{output + "/x/y.dcm", output + "/top.txt"}));
    EXPECT_FALSE(parser.IsInputOpen());

    DownloadParser alternative({.AltOutput = 1});
    TempFolder other;
    WriteText(input, StudyItem("a.dcm", "1") + StudyEnd());
    ASSERT_TRUE(alternative.ParseStudy(input, other.path()));
    EXPECT_EQ(ListTree(other.path()), (std::set<std::string>{"IM     0"}));
}

// A study block of many small files unpacks within a small allowance of open files: its files
// wait for their place in batches, never all of them at once.
TEST_F(DownloadParserTest, AStudyBlockOfManySmallFilesNeedsFewOpenFiles) {
    constexpr int kFiles = 600;
    std::string block;
    for (int i = 0; i < kFiles; ++i)
        block += StudyItem("s\\" + std::to_string(i) + ".dcm", "image " + std::to_string(i));
    WriteText(input, block + StudyEnd());
    int open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = static_cast<rlim_t>(open + 200);
    ASSERT_LT(small.rlim_cur, static_cast<rlim_t>(open + kFiles));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    const bool parsed = parser.ParseStudy(input, output);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(parsed) << parser.GetParseError();
    EXPECT_EQ(parser.GetOutputFiles().size(), static_cast<size_t>(kFiles));
    EXPECT_EQ(ReadText(output + "/s/599.dcm"), "image 599");
}

int OpenDescriptors() {
    int open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open;
    return open;
}

// A soft limit of open files for the scope of a test, given back on every path.
class ScopedOpenFileLimit {
public:
    explicit ScopedOpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit small = m_saved;
        small.rlim_cur = soft;
        m_set = ::setrlimit(RLIMIT_NOFILE, &small) == 0;
    }
    ~ScopedOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
    bool Set() const { return m_set; }

private:
    struct rlimit m_saved {};
    bool m_set = false;
};

// A standard block of many whole files unpacks within a small allowance of open files, whatever the
// names, the durability and the kind of temporary: the files beyond a few wait closed under hidden
// names until the block is read sound. A block damaged at its end places none of them and leaves
// none of the hidden files behind.
TEST_F(DownloadParserTest, AStandardBlockOfManyFilesNeedsFewOpenFiles) {
    constexpr int kFiles = 600;
    const struct Case {
        const char* name;
        bool named;
        bool namedTemporaries;
        platform::Durability durability;
        bool damagedAtTheEnd;
    } cases[] = {
        {"unnamed items", false, false, platform::Durability::Durable, false},
        {"named items", true, false, platform::Durability::Durable, false},
        {"named items staged for a PACS", true, false, platform::Durability::NotNeeded, false},
        {"named temporaries", true, true, platform::Durability::Durable, false},
        {"damaged at the end", true, false, platform::Durability::Durable, true},
        {"named temporaries damaged at the end", false, true, platform::Durability::Durable, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::string block;
        std::set<std::string> expected;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = c.named ? "s\\IMG" + std::to_string(i) : std::to_string(i) + ".dcm";
            block += StandardItem("image " + std::to_string(i),
                                  c.named ? "<meta><fileName>" + name + "</fileName></meta>" : std::string());
            expected.insert(c.named ? "s/IMG" + std::to_string(i) : name);
        }
        if (c.named)
            expected.insert("s");
        if (c.damagedAtTheEnd) {
            std::string last = StandardItem("the last image");
            last[20] = last[20] == '0' ? '1' : '0'; // its MD5 no longer matches
            block += last;
        }
        WriteText(input, block + StandardEnd());
        DownloadParser blockParser({.Logger = &logger, .OutputDurability = c.durability});
        platform::TemporaryOutputFile::UseNamedFilesOnly(c.namedTemporaries);
        bool parsed = false;
        {
            ScopedOpenFileLimit limit(static_cast<rlim_t>(OpenDescriptors() + 100));
            ASSERT_TRUE(limit.Set());
            parsed = blockParser.Parse(input, folder.path());
        }
        platform::TemporaryOutputFile::UseNamedFilesOnly(false);
        if (c.damagedAtTheEnd) {
            EXPECT_FALSE(parsed);
            EXPECT_TRUE(blockParser.IsDamaged()) << blockParser.GetParseError();
            EXPECT_EQ(ListTree(folder.path()), std::set<std::string>{});
            continue;
        }
        ASSERT_TRUE(parsed) << blockParser.GetParseError();
        EXPECT_EQ(ListTree(folder.path()), expected);
        EXPECT_EQ(blockParser.GetOutputFiles().size(), static_cast<size_t>(kFiles));
        EXPECT_EQ(ReadText(folder.path() + (c.named ? "/s/IMG599" : "/599.dcm")), "image 599");
        // The ledger keeps no record of the hidden names once the files took theirs.
        EXPECT_EQ(ReadText(platform::TemporaryOutputFile::LedgerPath()).find(folder.path()),
                  std::string::npos);
    }
}

// Where even a few files cannot be open, the block fails naming the limit in words and what to
// raise, never a number of the system's.
TEST_F(DownloadParserTest, AUsedUpLimitOfOpenFilesIsSaidInWords) {
    for (const bool study : {false, true}) {
        SCOPED_TRACE(study ? "study layout" : "standard layout");
        TempFolder folder;
        std::string block;
        for (int i = 0; i < 40; ++i)
            block += study ? StudyItem(std::to_string(i) + ".dcm", "image") : StandardItem("image");
        WriteText(input, block + (study ? StudyEnd() : StandardEnd()));
        bool parsed = true;
        {
            ScopedOpenFileLimit limit(static_cast<rlim_t>(OpenDescriptors() + 6));
            ASSERT_TRUE(limit.Set());
            parsed = study ? parser.ParseStudy(input, folder.path()) : parser.Parse(input, folder.path());
        }
        EXPECT_FALSE(parsed);
        const std::string error = parser.GetParseError();
        EXPECT_NE(error.find("too many open files"), std::string::npos) << error;
        EXPECT_NE(error.find("raise the hard limit of open files"), std::string::npos) << error;
        EXPECT_EQ(error.find("Win32"), std::string::npos) << error;
        EXPECT_EQ(error.find("Code"), std::string::npos) << error;
    }
}

TEST_F(DownloadParserTest, MissingInputFails) {
    EXPECT_FALSE(parser.Parse(sandbox / "missing", output));
    EXPECT_NE(parser.GetParseError().find("the block file cannot be opened: No such file or directory: " +
                                          (sandbox / "missing")),
              std::string::npos)
        << parser.GetParseError();
    EXPECT_FALSE(parser.ParseStudy(sandbox / "missing", output));
}

// Damaged and hostile blocks: each ends in an error, and nothing is written outside the output folder.
TEST_F(DownloadParserTest, DamagedAndHostileBlocksFailInsideTheirFolder) {
    const std::string outside = sandbox / "escaped";
    const std::string good = StandardItem("ok");
    std::string badHead = StandardItem("x");
    badHead[0] = '1';
    std::string letterSize = StandardItem("x");
    letterSize[5] = 'z';
    std::string dataShort = StandardItem(std::string(100, 'd'));
    dataShort.resize(dataShort.size() - 40);
    std::string metaLetters = StandardItem("x", "<meta/>");
    metaLetters[49] = 'x';
    const std::string longPart(NAME_MAX + 1, 'n');
    auto named = [](const std::string& name) {
        return StandardItem("evil", "<meta><fileName>" + name + "</fileName></meta>");
    };
    auto placed = [](const std::string& offset) {
        return StandardItem("evil", "<meta><fileName>p.bin</fileName><offset>" + offset + "</offset></meta>");
    };

    struct Case {
        const char* name;
        bool study;
        std::string block;
        const char* error; // part of ParseError
    };
    const std::vector<Case> cases = {
        {"30-byte tail", false, good + std::string(30, '0'), "HEADLENGTH"},
        {"head not starting with 0", false, good + badHead, "HEADMISMATCH"},
        {"size with a letter", false, letterSize, "HEADSIZE"},
        {"data cut short", false, good + dataShort, "ZeroRead"},
        {"no metadata flag", false, StandardItem("x").substr(0, 48), "meta data flag"},
        {"metadata length cut", false, StandardItem("x", "<meta/>").substr(0, 51), "meta data size"},
        {"metadata length not decimal", false, metaLetters, "meta data size"},
        {"metadata cut", false, StandardItem("x", "<meta><fileName>a</fileName></meta>").substr(0, 60),
         "meta data :"},
        {"parent folders", false, good + named("..\\..\\x"), "leaves the output folder"},
        {"parent folders with slashes", false, named("sub/../../escaped"), "leaves the output folder"},
        {"absolute name", false, named(outside), "leaves the output folder"},
        {"absolute backslash name", false, named("\\tmp\\escaped"), "leaves the output folder"},
        {"drive name", false, named("C:\\escaped"), "leaves the output folder"},
        {"huge offset", false, placed("99999999999999999"), "offset"},
        {"offset past the largest file", false, placed(std::to_string(DownloadParser::kLargestOutputFile)),
         "offset"},
        {"negative offset", false, placed("-5"), "offset"},
        {"study head cut", true, StudyItem("a", "1").substr(0, 10), "HEADER-SIZE"},
        {"study name length cut", true, StudyItem("a", "1").substr(0, 17), "file name size"},
        {"study name cut", true, StudyItem("abcdef", "1").substr(0, 21), "file name  :"},
        {"study data cut", true, StudyItem("a", "12345").substr(0, 22), "No data read"},
        {"study head not decimal", true, "00000000000000x1001a1", "not decimal"},
        {"study parent folders", true, StudyItem("..\\..\\escaped", "evil"), "leaves the output folder"},
        {"study absolute name", true, StudyItem(outside, "evil"), "leaves the output folder"},
        // Found by the fuzzer: a folder part longer than a name can be made the folder check throw.
        {"study folder part too long", true, StudyItem(longPart + "\\x.dcm", "evil"), "too long"},
        {"study file part too long", true, StudyItem("sub\\" + longPart, "evil"), "too long"},
        {"folder part too long", false, good + named(longPart + "/x.dcm"), "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(input, c.block);
        DownloadParser hostile({.Logger = &logger});
        const bool ok = c.study ? hostile.ParseStudy(input, output) : hostile.Parse(input, output);
        EXPECT_FALSE(ok);
        EXPECT_NE(hostile.GetParseError().find(c.error), std::string::npos) << hostile.GetParseError();
        EXPECT_EQ(ListTree(sandbox.path()).count("escaped"), 0u);
        for (const std::string& entry : ListTree(sandbox.path())) {
            EXPECT_TRUE(entry == "block.dat" || entry.rfind("out", 0) == 0) << entry;
        }
        EXPECT_FALSE(hostile.IsInputOpen());
    }
}

TEST_F(DownloadParserTest, OutputThatCannotBeOpenedFails) {
    // A folder in the way of the output file: the file written beside it is not left behind.
    ::mkdir((output + "/0.dcm").c_str(), 0755);
    WriteText(input, StandardItem("x") + StandardEnd());
    EXPECT_FALSE(parser.Parse(input, output));
    // The cause in words with the file it concerns, never a number of the system's.
    EXPECT_NE(parser.GetParseError().find("Is a directory: " + output + "/0.dcm"), std::string::npos)
        << parser.GetParseError();
    EXPECT_EQ(parser.GetParseError().find("Code"), std::string::npos) << parser.GetParseError();
    EXPECT_EQ(ListTree(output), (std::set<std::string>{"0.dcm"}));
}

// A disk that fills up while a block is unpacked: the parse fails with the cause in words, and no
// file under its own name is cut short (a PACS import or a viewer would take it for an image), nor
// is a temporary file left behind. Once space is freed the same block unpacks whole.
TEST_F(DownloadParserTest, AFullDiskLeavesNoFileCutShortUnderItsName) {
    const std::string disk = sandbox / "disk";
    std::vector<std::string> data;
    for (uint32_t i = 0; i < 6; ++i)
        data.push_back(NoiseBytes(5000, 20 + i)); // two pages each: the 16 KB disk takes two
    std::string standard, study;
    for (size_t i = 0; i < data.size(); ++i) {
        standard += StandardItem(data[i]);
        study += StudyItem("s\\" + std::to_string(i) + ".dcm", data[i]);
    }
    auto split = [&](size_t part) {
        return StandardItem(std::string(9000, char('a' + part)),
                            "<meta><fileName>big.bin</fileName><offset>" + std::to_string(part * 9000) +
                                "</offset></meta>");
    };
    struct Case {
        const char* name;
        std::vector<std::string> blocks; // unpacked one after the other into the disk
        bool study;
        bool shared; // the blocks share a record of split files, as those of one download do
    };
    const std::vector<Case> cases = {
        {"standard layout", {standard + StandardEnd()}, false, false},
        {"study layout", {study + StudyEnd()}, true, false},
        {"a file in parts", {split(0), split(1)}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = testsupport::RunOnSmallDisk(disk, 16384, [&] {
            auto shared = c.shared ? std::make_shared<DownloadFileRegistry>() : nullptr;
            auto unpack = [&](std::string& error) {
                for (size_t i = 0; i < c.blocks.size(); ++i) {
                    WriteText(input, c.blocks[i]);
                    DownloadParser blockParser({.SplitFileParts = shared});
                    if (!(c.study ? blockParser.ParseStudy(input, disk) : blockParser.Parse(input, disk))) {
                        error = blockParser.GetParseError();
                        return false;
                    }
                }
                return true;
            };
            std::string report;
            std::string error;
            if (unpack(error))
                return std::string("the parse did not fail");
            if (error.find("the disk holding " + disk) == std::string::npos ||
                error.find("is full") == std::string::npos)
                report += "the cause is not in words: " + error + "\n";
            if (shared)
                shared->RemoveAll(); // the download failed
            // Every file under a name of its own is whole, and nothing else is there.
            for (const std::string& entry : ListTree(disk)) {
                const std::string path = disk + "/" + entry;
                struct stat info {};
                ::stat(path.c_str(), &info);
                if (S_ISDIR(info.st_mode))
                    continue;
                const std::string text = ReadText(path);
                if (std::find(data.begin(), data.end(), text) == data.end())
                    report += entry + " is left with " + std::to_string(text.size()) + " bytes\n";
            }
            // Space freed, the same blocks again: every file whole.
            for (const auto& entry : std::filesystem::directory_iterator(disk))
                std::filesystem::remove_all(entry.path());
            if (shared)
                shared = std::make_shared<DownloadFileRegistry>();
            const std::string bigger = "size=1m";
            if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, bigger.c_str()) != 0)
                return report + "the disk cannot be grown";
            if (!unpack(error))
                return report + "the run after space was freed failed: " + error;
            if (shared) {
                std::string failure;
                if (!shared->PlaceAll(failure))
                    return report + "placing failed: " + failure;
                if (ReadText(disk + "/big.bin") != std::string(9000, 'a') + std::string(9000, 'b'))
                    report += "big.bin is not whole after the second run\n";
            } else if (ListTree(disk).size() != data.size() + (c.study ? 1 : 0)) {
                report += "the second run left " + std::to_string(ListTree(disk).size()) + " entries\n";
            }
            return report;
        });
        if (!run.ran)
            GTEST_SKIP() << run.why;
        EXPECT_EQ(run.report, "");
    }
}

// One byte changed inside an item's data on the way (a proxy, a disk): the data never reach the
// item's name, nor does any other file of the block, and the parse says the block is damaged,
// naming the item.
TEST_F(DownloadParserTest, DataThatDoNotMatchTheirDigestAreNeverWritten) {
    auto damaged = [](std::string item) {
        item[item.size() - 3] ^= 0x20; // inside the data, not the head
        return item;
    };
    auto meta = [](const std::string& name, const std::string& offset = {}) {
        return "<meta><fileName>" + name + "</fileName>" +
               (offset.empty() ? "" : "<offset>" + offset + "</offset>") + "</meta>";
    };
    struct Case {
        const char* name;
        bool shared;        // the parsers of a download share a record of split files
        std::string item;   // the item whose data are damaged
        std::string target; // its file, relative to the output folder
    };
    const std::vector<Case> cases = {
        {"named whole file", false, StandardItem(NoiseBytes(3000, 7), meta("IM0136.dcm")), "IM0136.dcm"},
        {"unnamed item", true, StandardItem(NoiseBytes(700000, 8)), "1.dcm"},
        {"part of a split file", true, StandardItem(NoiseBytes(3000, 9), meta("big.dcm", "0")), "big.dcm"},
        {"part without a record", false, StandardItem(NoiseBytes(3000, 9), meta("big.dcm", "0")), "big.dcm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        WriteText(folder / c.target, "the older file");
        const std::string sound = StandardItem("first") + c.item + StandardEnd();
        const std::string block = StandardItem("first") + damaged(c.item) + StandardEnd();
        WriteText(input, block);
        DownloadParser blockParser(
            {.SplitFileParts = c.shared ? std::make_shared<DownloadFileRegistry>() : nullptr});
        EXPECT_FALSE(blockParser.Parse(input, folder.path()));
        EXPECT_NE(blockParser.GetParseError().find("do not match the MD5"), std::string::npos)
            << blockParser.GetParseError();
        EXPECT_NE(blockParser.GetParseError().find(folder / c.target), std::string::npos);
        EXPECT_TRUE(blockParser.IsDamaged());
        EXPECT_EQ(blockParser.GetDamage().rfind("item 1 (" + c.target + ") does not match its MD5", 0), 0u)
            << blockParser.GetDamage();
        EXPECT_EQ(ReadText(folder / c.target), "the older file");
        EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{c.target}));
        EXPECT_TRUE(blockParser.GetOutputFiles().empty());

        WriteText(input, sound);
        DownloadParser soundParser;
        EXPECT_TRUE(soundParser.Parse(input, folder.path())) << soundParser.GetParseError();
        EXPECT_FALSE(soundParser.IsDamaged());
    }

    // A digest in capitals matches; a head that carries the server's mark for no digest is written
    // unchecked.
    std::string capitals = StandardItem("abc");
    for (size_t i = 16; i < 48; ++i)
        capitals[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitals[i])));
    std::string placeholder = StandardItem("def");
    placeholder.replace(16, 32, "MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5MD");
    WriteText(input, capitals + placeholder + StandardEnd());
    ASSERT_TRUE(parser.Parse(input, output)) << parser.GetParseError();
    EXPECT_EQ(ReadText(output + "/1.dcm"), "def");
    EXPECT_TRUE(Logged("carries no MD5"));
}

// A block whose layout was damaged on the way (a head, a metadata length, its MD5 field, its end)
// fails as damaged, naming the item, and none of its files is put in place; a block that holds only
// sound items with their end marker is unpacked.
TEST_F(DownloadParserTest, ABlockWhoseLayoutWasDamagedIsDamagedAndPlacesNothing) {
    const std::string first = StandardItem("first", "<meta><fileName>a.dcm</fileName></meta>");
    const std::string second = StandardItem("second item", "<meta><fileName>b.dcm</fileName></meta>");
    const std::string sound = first + second + StandardEnd();
    const size_t secondHead = first.size();
    const size_t end = first.size() + second.size();
    struct Case {
        const char* name;
        std::string block;
        std::string damage; // how GetDamage() begins
    };
    const std::vector<Case> cases = {
        {"a length digit of a head", WithByteChanged(sound, secondHead + 14, 'x'),
         "item 1 (the one after a.dcm): the size in its head cannot be read"},
        {"a head that does not start with 0", WithByteChanged(sound, secondHead, '7'),
         "item 1 (the one after a.dcm): its head cannot be read"},
        {"a character of the MD5 field", WithByteChanged(sound, secondHead + 20, 'g'),
         "item 1 (b.dcm): the MD5 in its head cannot be read"},
        {"the MD5 field in capitals but one", WithByteChanged(sound, secondHead + 16, 'Z'),
         "item 1 (b.dcm): the MD5 in its head cannot be read"},
        {"the mark for no digest with one character changed",
         first + std::string(second).replace(16, 32, "MD5MD5MD5MD5MD5MD5MD5MD5MD5MD5Md") + StandardEnd(),
         "item 1 (b.dcm): the MD5 in its head cannot be read"},
        {"a digit of the metadata length", WithByteChanged(sound, secondHead + 49, 'o'),
         "item 1 (the one after a.dcm): the metadata size in its head cannot be read"},
        {"the end marker", WithByteChanged(sound, end + 30, 'E'), "item 2 ("},
        {"a block cut inside the data", sound.substr(0, end - 3),
         "item 1 (b.dcm): the block ends inside its data"},
        {"a block cut inside a head", sound.substr(0, secondHead + 20),
         "item 1 (the one after a.dcm): the block ends inside its head"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        WriteText(input, c.block);
        DownloadParser blockParser({.SplitFileParts = std::make_shared<DownloadFileRegistry>()});
        EXPECT_FALSE(blockParser.Parse(input, folder.path()));
        EXPECT_TRUE(blockParser.IsDamaged()) << blockParser.GetParseError();
        EXPECT_EQ(blockParser.GetDamage().rfind(c.damage, 0), 0u) << blockParser.GetDamage();
        EXPECT_TRUE(ListTree(folder.path()).empty());
        EXPECT_TRUE(blockParser.GetOutputFiles().empty());
    }
    TempFolder folder;
    WriteText(input, sound);
    DownloadParser soundParser;
    ASSERT_TRUE(soundParser.Parse(input, folder.path())) << soundParser.GetParseError();
    EXPECT_FALSE(soundParser.IsDamaged());
    EXPECT_EQ(ReadText(folder / "b.dcm"), "second item");

    // A study-layout block cut short or with a head that cannot be read is damaged too.
    for (const std::string& block :
         {std::string("0000000000000005003abc12"), std::string("00000000000x0005003abc12345")}) {
        TempFolder studyFolder;
        WriteText(input, block);
        DownloadParser studyParser;
        EXPECT_FALSE(studyParser.ParseStudy(input, studyFolder.path()));
        EXPECT_TRUE(studyParser.IsDamaged()) << studyParser.GetParseError();
        EXPECT_TRUE(ListTree(studyFolder.path()).empty());
    }
}

// Any name the path check accepts is written, up to the longest a folder takes: the temporary file
// an item is written into needs no longer name beside it.
TEST_F(DownloadParserTest, TheLongestNamesAreWritten) {
    for (const size_t length : {size_t(244), size_t(NAME_MAX)}) {
        SCOPED_TRACE(length);
        const std::string name(length - 4, 'L');
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        WriteText(input, StandardItem("whole", "<meta><fileName>" + name + ".dcm</fileName></meta>") +
                             StandardItem("in ", "<meta><fileName>" + name +
                                                     ".bin</fileName><offset>0</offset></meta>") +
                             StandardItem("parts", "<meta><fileName>" + name +
                                                       ".bin</fileName><offset>3</offset></meta>") +
                             StandardEnd());
        DownloadParser blockParser({.SplitFileParts = split});
        ASSERT_TRUE(blockParser.Parse(input, folder.path())) << blockParser.GetParseError();
        std::string failure;
        ASSERT_TRUE(split->PlaceAll(failure)) << failure;
        WriteText(input, StudyItem("sub\\" + name + ".txt", "study") + StudyEnd());
        DownloadParser study;
        ASSERT_TRUE(study.ParseStudy(input, folder.path())) << study.GetParseError();
        EXPECT_EQ(ListTree(folder.path()),
                  (std::set<std::string>{name + ".dcm", name + ".bin", "sub", "sub/" + name + ".txt"}));
        EXPECT_EQ(ReadText(folder / (name + ".dcm")), "whole");
        EXPECT_EQ(ReadText(folder / (name + ".bin")), "in parts");
        EXPECT_EQ(ReadText(folder / ("sub/" + name + ".txt")), "study");
    }
}

// A completed download leaves in its folders only the files it delivered: the temporary files that
// a run of the agent killed before it left there are removed, on a file system with unnamed files
// and on one without, after a kill and without one; the user's files stay, also those whose names
// look like the agent's temporaries.
TEST_F(DownloadParserTest, ACompletedDownloadRemovesOnlyTheTemporaryFilesOfAKilledRun) {
    for (const bool namedOnly : {false, true}) {
        for (const bool killedBefore : {false, true}) {
            SCOPED_TRACE(std::string(namedOnly ? "without" : "with") + " unnamed files, " +
                         (killedBefore ? "after a kill" : "no kill before"));
            TempFolder folder;
            const std::set<std::string> users = {".pvx-abc123", ".pvx-ABCDEF", "IM00000.dcm.part-abcdef",
                                                 "notes.txt"};
            for (const std::string& name : users)
                WriteText(folder / name, "the user's");
            if (killedBefore) {
                // A run that dies while its temporary file is not yet placed (no destructor runs).
                const pid_t child = ::fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    platform::TemporaryOutputFile::UseNamedFilesOnly(true);
                    platform::TemporaryOutputFile killed;
                    ::_exit(killed.Create(folder / "IM00000.dcm") ? 0 : 1);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_EQ(status, 0);
            }
            // Everything there is an hour old.
            struct timespec anHourAgo[2] = {};
            ::clock_gettime(CLOCK_REALTIME, &anHourAgo[0]);
            anHourAgo[0].tv_sec -= 3600;
            anHourAgo[1] = anHourAgo[0];
            std::set<std::string> before = ListTree(folder.path());
            for (const std::string& name : before)
                ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), anHourAgo, 0), 0);
            EXPECT_EQ(before.size(), users.size() + (killedBefore ? 1 : 0));

            platform::TemporaryOutputFile::UseNamedFilesOnly(namedOnly);
            auto split = std::make_shared<DownloadFileRegistry>();
            WriteText(input,
                      StandardItem("x", "<meta><fileName>IM00000.dcm</fileName></meta>") +
                          StandardItem("y", "<meta><fileName>f.bin</fileName><offset>0</offset></meta>") +
                          StandardItem("z", "<meta><fileName>f.bin</fileName><offset>1</offset></meta>") +
                          StandardEnd());
            DownloadParser blockParser({.SplitFileParts = split});
            const bool parsed = blockParser.Parse(input, folder.path());
            std::string failure;
            const bool placed = split->PlaceAll(failure);
            platform::TemporaryOutputFile::UseNamedFilesOnly(false);
            ASSERT_TRUE(parsed) << blockParser.GetParseError();
            ASSERT_TRUE(placed) << failure;
            std::set<std::string> expected = users;
            expected.insert({"IM00000.dcm", "f.bin"});
            EXPECT_EQ(ListTree(folder.path()), expected);
            for (const std::string& name : users)
                EXPECT_EQ(ReadText(folder / name), "the user's") << name;
        }
    }
}

// After a cancel has removed the temporary files, a parse still running writes no part: nothing is
// made that no one would remove.
TEST_F(DownloadParserTest, NoPartIsWrittenOnceTheTemporaryFilesWereRemoved) {
    TempFolder folder;
    auto split = std::make_shared<DownloadFileRegistry>();
    WriteText(input,
              StandardItem("a", "<meta><fileName>f.bin</fileName><offset>0</offset></meta>") + StandardEnd());
    DownloadParser first({.SplitFileParts = split});
    ASSERT_TRUE(first.Parse(input, folder.path())) << first.GetParseError();
    split->RemoveAll();
    WriteText(input,
              StandardItem("b", "<meta><fileName>f.bin</fileName><offset>1</offset></meta>") + StandardEnd());
    DownloadParser late({.SplitFileParts = split});
    EXPECT_FALSE(late.Parse(input, folder.path()));
    EXPECT_TRUE(ListTree(folder.path()).empty());
    std::string failure;
    EXPECT_TRUE(split->PlaceAll(failure)) << failure;
    EXPECT_TRUE(ListTree(folder.path()).empty());
}

// A split file is put in place only when its parts join up from its start: one with a part missing
// (its first, one in the middle) is named in the failure and leaves nothing, while a whole one
// beside it is placed.
TEST_F(DownloadParserTest, ASplitFileWithAPartMissingIsNeverPlaced) {
    auto part = [](const std::string& name, const std::string& data, int offset) {
        return StandardItem(data, "<meta><fileName>" + name + "</fileName><offset>" + std::to_string(offset) +
                                      "</offset></meta>");
    };
    struct Case {
        const char* name;
        std::string parts; // of f.bin
        const char* ranges;
    };
    const std::vector<Case> cases = {
        {"only the part at offset 3", part("f.bin", "defg", 3), "[3, 7)"},
        {"the middle part missing", part("f.bin", "abc", 0) + part("f.bin", "hij", 7), "[0, 3) [7, 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        WriteText(input, c.parts + part("whole.bin", "xy", 0) + part("whole.bin", "z", 2) + StandardEnd());
        DownloadParser blockParser({.SplitFileParts = split});
        ASSERT_TRUE(blockParser.Parse(input, folder.path())) << blockParser.GetParseError();
        std::string failure;
        EXPECT_FALSE(split->PlaceAll(failure));
        EXPECT_NE(failure.find(folder / "f.bin"), std::string::npos) << failure;
        EXPECT_NE(failure.find(std::string("is missing part(s): it arrived as bytes ") + c.ranges + " only"),
                  std::string::npos)
            << failure;
        EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"whole.bin"}));
        EXPECT_EQ(ReadText(folder / "whole.bin"), "xyz");
    }
}

// The process's timer log is where a parser would still write without a logger of its own: a
// parser with a logger writes its timing there, one without writes nothing there either.
TEST_F(DownloadParserTest, WithoutLoggerNothingIsLogged) {
    static std::vector<std::string> timerLines; // the timer logger keeps its appenders for the process
    static const bool attached = [] {
        GetTimerLogger().AddAppender(std::make_unique<basetest::MessageAppender>(timerLines, 0));
        return true;
    }();
    ASSERT_TRUE(attached);
    auto timerLinesOfParse = [&](DownloadParser& which, const std::string& block, bool study) {
        timerLines.clear();
        WriteText(input, block);
        EXPECT_TRUE(study ? which.ParseStudy(input, output) : which.Parse(input, output))
            << which.GetParseError();
        size_t count = 0;
        for (const std::string& line : timerLines)
            count += line.find("DownloadParser::Parse") != std::string::npos ? 1 : 0;
        return count;
    };
    EXPECT_GT(timerLinesOfParse(parser, StandardItem("x") + StandardEnd(), false), 0u);

    DownloadParser quiet;
    lines.clear();
    EXPECT_EQ(timerLinesOfParse(quiet, StandardItem("x") + StandardEnd(), false), 0u);
    EXPECT_EQ(timerLinesOfParse(quiet, StudyItem("y.dcm", "data") + StudyEnd(), true), 0u);
    EXPECT_TRUE(lines.empty());
}

} // namespace

namespace {

std::string PartMeta(const std::string& name, int64_t offset) {
    return "<meta><fileName>" + name + "</fileName><offset>" + std::to_string(offset) + "</offset></meta>";
}

// Writes the block to `input` and unpacks it into the folder.
bool ParseBlock(const std::string& input, const std::string& block, const std::string& folder,
                DownloadParser& parser) {
    WriteText(input, block);
    return parser.Parse(input, folder);
}

// Unpacks the block into the folder as block `id` of the download whose parsers share `split`:
// a success when the block was unpacked sound.
testing::AssertionResult UnpacksSound(const std::string& input, const std::string& block,
                                      const std::string& folder,
                                      const std::shared_ptr<DownloadFileRegistry>& split,
                                      const std::string& id) {
    DownloadParser parser({.SplitFileParts = split, .BlockId = id});
    if (!ParseBlock(input, block, folder, parser))
        return testing::AssertionFailure() << id << ": " << parser.GetParseError();
    if (parser.IsDamaged())
        return testing::AssertionFailure() << id << ": " << parser.GetDamage();
    return testing::AssertionSuccess();
}

} // namespace

// A split file whose last block arrives damaged and is fetched again holds the sound fetch's bytes
// only, wherever the damage fell (a length digit of the part's head read larger or smaller, its
// data, its end marker), and the fetch again gives the same names as a clean run.
TEST_F(DownloadParserTest, APartFetchedAgainAfterDamageLeavesNothingOfTheDamagedFetch) {
    const std::string content = NoiseBytes(5000, 3);
    const std::string first = StandardItem(content.substr(0, 3000), PartMeta("big.dcm", 0));
    const std::string second = StandardItem(content.substr(3000), PartMeta("big.dcm", 3000));
    // The block also carries an unnamed item after the part: its name must not move.
    const std::string soundLast = second + StandardItem("unnamed") + StandardEnd();
    struct Case {
        const char* name;
        std::string damaged;
        const char* damage; // how GetDamage() begins
    };
    const size_t dataStart = 48 + 1 + 4 + PartMeta("big.dcm", 3000).size();
    const std::vector<Case> cases = {
        {"the part's size read larger", WithByteChanged(soundLast, 12, '9'),
         "item 0 (big.dcm): the block ends inside its data"},
        {"the part's size read smaller", WithByteChanged(soundLast, 12, '1'),
         "item 0 (big.dcm) does not match its MD5"},
        {"the part's data", WithByteChanged(soundLast, dataStart + 100, '\x01'),
         "item 0 (big.dcm) does not match its MD5"},
        {"the end marker", WithByteChanged(soundLast, soundLast.size() - 10, 'x'), "item 2 ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.damaged != soundLast);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        ASSERT_TRUE(UnpacksSound(input, first + StandardEnd(), folder.path(), split, "A"));
        DownloadParser damaged({.SplitFileParts = split});
        EXPECT_FALSE(ParseBlock(input, c.damaged, folder.path(), damaged));
        EXPECT_TRUE(damaged.IsDamaged()) << damaged.GetParseError();
        EXPECT_EQ(damaged.GetDamage().rfind(c.damage, 0), 0u) << damaged.GetDamage();
        ASSERT_TRUE(UnpacksSound(input, soundLast, folder.path(), split, "B"));
        std::string failure;
        ASSERT_TRUE(split->PlaceAll(failure)) << failure;
        EXPECT_EQ(ReadText(folder / "big.dcm"), content);
        // As in a clean run: the unnamed item is the block's second item.
        EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"1.dcm", "big.dcm"}));
        EXPECT_EQ(ReadText(folder / "1.dcm"), "unnamed");
        EXPECT_FALSE(Logged("a second time"));
    }
}

// The names a download gives do not depend on damage: a block that failed takes none of them, so
// its fetch again names its items as a clean run does (the server's names and the made-up ones).
TEST_F(DownloadParserTest, ABlockFetchedAgainGetsTheNamesOfACleanRun) {
    const std::string sound = StandardItem("zero") +
                              StandardItem("named", "<meta><fileName>named.dcm</fileName></meta>") +
                              StandardItem("two") + StandardEnd();
    std::string damaged = sound;
    damaged[damaged.size() - 60] ^= 0x01; // the last item's data
    for (const int altOutput : {0, 1}) {
        SCOPED_TRACE(altOutput);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        DownloadParser first({.AltOutput = altOutput, .SplitFileParts = split});
        EXPECT_FALSE(ParseBlock(input, damaged, folder.path(), first));
        ASSERT_TRUE(first.IsDamaged()) << first.GetParseError();
        DownloadParser again({.AltOutput = altOutput, .SplitFileParts = split});
        lines.clear();
        ASSERT_TRUE(ParseBlock(input, sound, folder.path(), again)) << again.GetParseError();
        const std::set<std::string> clean = altOutput
                                                ? std::set<std::string>{"IM000001", "named.dcm", "IM000003"}
                                                : std::set<std::string>{"0.dcm", "named.dcm", "2.dcm"};
        EXPECT_EQ(ListTree(folder.path()), clean);
        EXPECT_FALSE(Logged("a second time"));
        EXPECT_FALSE(Logged("was written earlier in this download"));
    }
}

// Parts placed wrong on the way (an offset or a name damaged, which no MD5 covers) that meet bytes
// another part brought, in another block or the same one, leave no telling which part is wrong: the
// block that brings the second is no more damaged than the one that brought the first, in either
// order. The file is found damaged with every block that brought a part of it, and is made from
// those blocks fetched again alone: whole once they come sound, named and not placed when they
// meet again.
TEST_F(DownloadParserTest, PartsThatMeetRebuildTheFileFromEveryBlockOfIt) {
    const std::string content = NoiseBytes(5000, 4);
    const std::string first = StandardItem(content.substr(0, 3000), PartMeta("big.dcm", 0));
    const std::string second = StandardItem(content.substr(3000), PartMeta("big.dcm", 3000));
    const std::string other = StandardItem("whole", "<meta><fileName>w.dcm</fileName></meta>");
    struct Block {
        std::string id;
        std::string sound;
        std::string damaged; // as it arrives the first time (and again, when damaged again)
    };
    struct Case {
        const char* name;
        std::vector<Block> blocks; // in the order they are unpacked
    };
    const Block soundFirst{"A", first + StandardEnd(), first + StandardEnd()};
    const Block offsetSmaller{"B", second + other + StandardEnd(),
                              StandardItem(content.substr(3000), PartMeta("big.dcm", 2000)) + other +
                                  StandardEnd()};
    const std::vector<Case> cases = {
        {"an offset read smaller, after the part it meets", {soundFirst, offsetSmaller}},
        {"an offset read smaller, before the part it meets", {offsetSmaller, soundFirst}},
        {"the same range twice", {soundFirst, {"B", second + StandardEnd(), first + StandardEnd()}}},
        {"two parts of one block",
         {{"A", first + second + StandardEnd(),
           first + StandardItem(content.substr(3000), PartMeta("big.dcm", 2999)) + StandardEnd()}}},
    };
    for (const Case& c : cases) {
        for (const bool damagedAgain : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (damagedAgain ? ", damaged again" : ", damaged once"));
            TempFolder folder;
            auto split = std::make_shared<DownloadFileRegistry>();
            std::set<std::string> ids;
            for (const Block& block : c.blocks) {
                EXPECT_TRUE(UnpacksSound(input, block.damaged, folder.path(), split, block.id));
                ids.insert(block.id);
            }
            const auto damaged = split->FindDamaged();
            ASSERT_EQ(damaged.size(), 1u);
            EXPECT_EQ(damaged[0].path, folder / "big.dcm");
            EXPECT_EQ(damaged[0].blocks, ids);
            EXPECT_NE(damaged[0].cause.find(folder / "big.dcm"), std::string::npos) << damaged[0].cause;
            EXPECT_NE(damaged[0].cause.find("meet bytes another part of it brought"), std::string::npos)
                << damaged[0].cause;
            split->StartRebuild({damaged[0].path});
            for (const Block& block : c.blocks)
                EXPECT_TRUE(UnpacksSound(input, damagedAgain ? block.damaged : block.sound, folder.path(),
                                         split, block.id));
            split->EndRebuild();
            std::string failure;
            EXPECT_EQ(split->PlaceAll(failure), !damagedAgain) << failure;
            if (damagedAgain) {
                EXPECT_NE(failure.find(folder / "big.dcm"), std::string::npos) << failure;
                EXPECT_EQ(ListTree(folder.path()).count("big.dcm"), 0u);
                continue;
            }
            EXPECT_EQ(ReadText(folder / "big.dcm"), content);
        }
    }
}

// A part whose name was damaged on the way makes up a file. Its first part (here only the preamble,
// no DICOM element to judge it by) arrives as a file of one part alone holding just the start the
// real file lacks: it is judged with that file, found damaged with it, and never placed alone; its
// last part leaves the real file without its end. Both files' blocks are fetched again: damaged once,
// the real file is whole and the made-up name gone; damaged again, nothing is placed and the failure
// names every file not placed, the real one first, whichever name sorts first.
TEST_F(DownloadParserTest, AFileMadeUpByADamagedNameIsNeverPlacedAndTheRealOneIsNamed) {
    const std::string content = ReadText(SampleFolder() + "/CT_small.dcm");
    ASSERT_GT(content.size(), 4000u);
    const size_t pixelHead = content.rfind(std::string("\xe0\x7f\x10\x00OW", 6));
    ASSERT_NE(pixelHead, std::string::npos);
    auto blocks = [&](size_t cut, const std::string& firstName, const std::string& lastName) {
        return std::pair{StandardItem(content.substr(0, cut), PartMeta(firstName, 0)) + StandardEnd(),
                         StandardItem(content.substr(cut), PartMeta(lastName, cut)) + StandardEnd()};
    };
    struct Case {
        const char* name;
        std::pair<std::string, std::string> damaged; // blocks A and B as they first arrive
        const char* madeUp;
    };
    const std::vector<Case> cases = {
        {"the first part's name, the preamble alone", blocks(128, "cT.dcm", "ct.dcm"), "cT.dcm"},
        {"the first part's name, whole elements ending at its end", blocks(pixelHead, "cT.dcm", "ct.dcm"),
         "cT.dcm"},
        {"the last part's name", blocks(4000, "ct.dcm", "cT.dcm"), "cT.dcm"},
        {"the last part's name, sorting after", blocks(4000, "ct.dcm", "cu.dcm"), "cu.dcm"},
    };
    for (const Case& c : cases) {
        for (const bool damagedAgain : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (damagedAgain ? ", damaged again" : ", damaged once"));
            TempFolder folder;
            auto split = std::make_shared<DownloadFileRegistry>();
            EXPECT_TRUE(UnpacksSound(input, c.damaged.first, folder.path(), split, "A"));
            EXPECT_TRUE(UnpacksSound(input, c.damaged.second, folder.path(), split, "B"));
            std::set<std::string> files, ids;
            std::vector<std::string> paths;
            for (const auto& damaged : split->FindDamaged()) {
                files.insert(damaged.path.substr(damaged.path.rfind('/') + 1));
                ids.insert(damaged.blocks.begin(), damaged.blocks.end());
                paths.push_back(damaged.path);
            }
            EXPECT_EQ(files, (std::set<std::string>{"ct.dcm", c.madeUp}));
            EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
            split->StartRebuild(paths);
            const auto sound = blocks(4000, "ct.dcm", "ct.dcm");
            EXPECT_TRUE(
                UnpacksSound(input, damagedAgain ? c.damaged.first : sound.first, folder.path(), split, "A"));
            EXPECT_TRUE(UnpacksSound(input, damagedAgain ? c.damaged.second : sound.second, folder.path(),
                                     split, "B"));
            split->EndRebuild();
            std::string failure;
            EXPECT_EQ(split->PlaceAll(failure), !damagedAgain) << failure;
            if (!damagedAgain) {
                EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"ct.dcm"}));
                EXPECT_EQ(ReadText(folder / "ct.dcm"), content);
                continue;
            }
            EXPECT_TRUE(ListTree(folder.path()).empty());
            const size_t real = failure.find(folder / "ct.dcm");
            const size_t madeUp = failure.find(folder / c.madeUp);
            ASSERT_NE(real, std::string::npos) << failure;
            ASSERT_NE(madeUp, std::string::npos) << failure;
            EXPECT_LT(real, madeUp) << failure;
            EXPECT_EQ(split->NotPlacedFiles().size(), 2u);
        }
    }
    // The first part alone, the preamble, under a damaged name, the image's other parts never come
    // (their blocks failed): nothing is placed, and the made-up file is named.
    TempFolder folder;
    auto split = std::make_shared<DownloadFileRegistry>();
    ASSERT_TRUE(UnpacksSound(input, blocks(128, "cT.dcm", "ct.dcm").first, folder.path(), split, "A"));
    std::string failure;
    EXPECT_FALSE(split->PlaceAll(failure));
    EXPECT_NE(failure.find(folder / "cT.dcm"), std::string::npos) << failure;
    EXPECT_NE(failure.find("hold no DICOM element"), std::string::npos) << failure;
    EXPECT_TRUE(ListTree(folder.path()).empty());
}

// A DICOM file in parts whose last part never came (its name damaged on the way, so it went to
// another file) is not placed: its elements go on past its last byte. Cut inside an element's value
// or inside an element's head alike; the whole file is placed.
TEST_F(DownloadParserTest, ASplitDicomFileWithoutItsLastPartIsNeverPlaced) {
    const std::string content = ReadText(SampleFolder() + "/CT_small.dcm");
    ASSERT_GT(content.size(), 3000u);
    struct Case {
        const char* name;
        size_t cut;
        bool placed;
    };
    const size_t pixelHead = content.rfind(std::string("\xe0\x7f\x10\x00OW", 6));
    ASSERT_NE(pixelHead, std::string::npos);
    const std::vector<Case> cases = {
        {"cut inside the pixel data", content.size() - 1000, false},
        {"cut inside the pixel data's head", pixelHead + 5, false},
        {"cut inside the pixel data's head after its value representation", pixelHead + 6, false},
        {"cut inside the pixel data's head before its length", pixelHead + 8, false},
        {"cut inside the elements before the pixel data", 4000, false},
        {"whole", content.size(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        ASSERT_TRUE(UnpacksSound(
            input,
            StandardItem(content.substr(0, 3000), PartMeta("ct.dcm", 0)) +
                StandardItem(content.substr(3000, c.cut - 3000), PartMeta("ct.dcm", 3000)) + StandardEnd(),
            folder.path(), split, "A"));
        std::string failure;
        EXPECT_EQ(split->PlaceAll(failure), c.placed) << failure;
        if (c.placed) {
            EXPECT_EQ(ReadText(folder / "ct.dcm"), content);
            continue;
        }
        EXPECT_NE(failure.find(folder / "ct.dcm"), std::string::npos) << failure;
        EXPECT_NE(failure.find("is missing its last part(s)"), std::string::npos) << failure;
        EXPECT_TRUE(ListTree(folder.path()).empty());
    }
}

// A split file found damaged once every block is in (a part's offset or name damaged on the way,
// which no MD5 covers) names the blocks that brought its parts; those fetched again rebuild it from
// their parts alone. What else the blocks carry is read and left out: a whole file already placed
// is not placed again, a part of a sound split file is not written twice. Damaged once, the file is
// whole and the name the damage made up is gone; damaged again, the file is not placed.
TEST_F(DownloadParserTest, ADamagedSplitFileIsRebuiltFromItsBlocksFetchedAgainAlone) {
    const std::string content = ReadText(SampleFolder() + "/CT_small.dcm");
    ASSERT_GT(content.size(), 4000u);
    const std::string other = NoiseBytes(20, 5);
    const std::string blockA = StandardItem(content.substr(0, 4000), PartMeta("ct.dcm", 0)) +
                               StandardItem("whole", "<meta><fileName>w.dcm</fileName></meta>") +
                               StandardItem(other.substr(0, 10), PartMeta("o.dcm", 0)) + StandardEnd();
    const std::string blockC = StandardItem(other.substr(10), PartMeta("o.dcm", 10)) + StandardEnd();
    auto blockB = [&](const std::string& name, int64_t offset) {
        return StandardItem(content.substr(4000), PartMeta(name, offset)) + StandardEnd();
    };
    struct Case {
        const char* name;
        std::string damagedB;
        std::set<std::string> damagedFiles;
        bool damagedAgain;
    };
    const std::vector<Case> cases = {
        {"an offset leaving a gap, once", blockB("ct.dcm", 4100), {"ct.dcm"}, false},
        {"an offset leaving a gap, every fetch", blockB("ct.dcm", 4100), {"ct.dcm"}, true},
        {"a name, once", blockB("cu.dcm", 4000), {"ct.dcm", "cu.dcm"}, false},
        {"a name, every fetch", blockB("cu.dcm", 4000), {"ct.dcm", "cu.dcm"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        EXPECT_TRUE(UnpacksSound(input, blockA, folder.path(), split, "A"));
        EXPECT_TRUE(UnpacksSound(input, c.damagedB, folder.path(), split, "B"));
        EXPECT_TRUE(UnpacksSound(input, blockC, folder.path(), split, "C"));
        std::set<std::string> files, blocks;
        for (const auto& damaged : split->FindDamaged()) {
            files.insert(damaged.path.substr(damaged.path.rfind('/') + 1));
            blocks.insert(damaged.blocks.begin(), damaged.blocks.end());
            EXPECT_NE(damaged.cause.find(damaged.path), std::string::npos) << damaged.cause;
        }
        EXPECT_EQ(files, c.damagedFiles);
        EXPECT_EQ(blocks, (std::set<std::string>{"A", "B"}));
        // The whole file is the user's from here on: nothing may write it again.
        WriteText(folder / "w.dcm", "the user's");
        std::vector<std::string> paths;
        for (const std::string& name : files)
            paths.push_back(folder / name);
        split->StartRebuild(paths);
        EXPECT_TRUE(UnpacksSound(input, blockA, folder.path(), split, "A"));
        EXPECT_TRUE(UnpacksSound(input, c.damagedAgain ? c.damagedB : blockB("ct.dcm", 4000), folder.path(),
                                 split, "B"));
        split->EndRebuild();
        EXPECT_EQ(split->FindDamaged().empty(), !c.damagedAgain);
        std::string failure;
        EXPECT_EQ(split->PlaceAll(failure), !c.damagedAgain) << failure;
        EXPECT_EQ(ReadText(folder / "w.dcm"), "the user's");
        EXPECT_EQ(ReadText(folder / "o.dcm"), other);
        if (c.damagedAgain) {
            EXPECT_NE(failure.find(folder / "ct.dcm"), std::string::npos) << failure;
            EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"o.dcm", "w.dcm"}));
            continue;
        }
        EXPECT_EQ(ReadText(folder / "ct.dcm"), content);
        EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"ct.dcm", "o.dcm", "w.dcm"}));
    }
}

namespace {

// The block with one bit of its data changed at `from` bytes before its end, as a faulty link
// changes it (its length stays right).
std::string WithBitChanged(std::string block, size_t from) {
    block[block.size() - from] ^= 0x01;
    return block;
}

// For the length of a test: the named temporaries of a file system without unnamed files (or the
// unnamed ones), recorded in a ledger of the test's own.
class TemporariesOfTheTest {
public:
    TemporariesOfTheTest(bool named, const std::string& privateFolder) {
        platform::UseTempFolderForPrivateFiles(privateFolder);
        platform::TemporaryOutputFile::UseNamedFilesOnly(named);
    }
    ~TemporariesOfTheTest() {
        platform::TemporaryOutputFile::UseNamedFilesOnly(false);
        platform::UseTempFolderForPrivateFiles("");
    }
    TemporariesOfTheTest(const TemporariesOfTheTest&) = delete;
    TemporariesOfTheTest& operator=(const TemporariesOfTheTest&) = delete;
};

} // namespace

// A name the block gives gets its folder only once its file is placed. An item found damaged (its
// data, the block cut inside it, a split file's name changed on the way and dropped once its blocks
// came sound) leaves no folder of the name it had, in each layout, on a file system with unnamed
// temporaries and on one without them; the sound fetch's folders are made, private to their owner,
// and nothing else stays (no hidden file, no record in the ledger of temporaries).
TEST_F(DownloadParserTest, ANameFoundDamagedLeavesNoFolder) {
    const std::string content = ReadText(SampleFolder() + "/CT_small.dcm");
    ASSERT_GT(content.size(), 4000u);
    const std::string whole = NoiseBytes(3000, 6);
    const auto named = [](const std::string& name) {
        return "<meta><fileName>" + name + "</fileName></meta>";
    };
    const auto splitFirst = [&](const std::string& folder) {
        return StandardItem(content.substr(0, 4000), PartMeta(folder + "\\ct.dcm", 0)) + StandardEnd();
    };
    const auto splitLast = [&](const std::string& folder) {
        return StandardItem(content.substr(4000), PartMeta(folder + "\\ct.dcm", 4000)) + StandardEnd();
    };
    enum class Layout { Standard, Study, PartsAlone };
    struct Fetch {
        std::string first; // the block as it came first
        std::string sound; // as it came when fetched again
    };
    struct Case {
        const char* name;
        Layout layout;
        std::vector<Fetch> blocks;
        std::set<std::string> tree;
    };
    const std::set<std::string> wholeTree = {"series1", "series1/a.dcm"};
    const std::set<std::string> splitTree = {"series1", "series1/ct.dcm"};
    const std::vector<Case> cases = {
        {"a whole file's data and name damaged",
         Layout::Standard,
         {{WithBitChanged(StandardItem(whole, named("reries1\\a.dcm")) + StandardEnd(), 100),
           StandardItem(whole, named("series1\\a.dcm")) + StandardEnd()}},
         wholeTree},
        {"a block cut inside a whole file",
         Layout::Standard,
         {{(StandardItem(whole, named("reries1\\a.dcm"))).substr(0, 2000),
           StandardItem(whole, named("series1\\a.dcm")) + StandardEnd()}},
         wholeTree},
        {"a split file's name damaged",
         Layout::Standard,
         {{splitFirst("series1"), splitFirst("series1")}, {splitLast("reries1"), splitLast("series1")}},
         splitTree},
        {"a split file's part damaged in a folder of its own",
         Layout::Standard,
         {{WithBitChanged(splitFirst("reries1"), 100), splitFirst("series1")},
          {splitLast("series1"), splitLast("series1")}},
         splitTree},
        {"a part written straight into its file damaged",
         Layout::PartsAlone,
         {{WithBitChanged(splitFirst("reries1"), 100), splitFirst("series1")},
          {splitLast("series1"), splitLast("series1")}},
         splitTree},
        {"a study block cut inside a file",
         Layout::Study,
         {{(StudyItem("reries1/a.dcm", whole)).substr(0, 2000),
           StudyItem("series1/a.dcm", whole) + StudyEnd()}},
         wholeTree},
    };
    for (const bool namedTemporaries : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (namedTemporaries ? ", named temporaries" : ", unnamed temporaries"));
            TempFolder folder;
            const std::string privateFolder = folder / "private";
            const std::string out = folder / "out";
            ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
            const TemporariesOfTheTest temporaries(namedTemporaries, privateFolder);
            auto split = c.layout == Layout::PartsAlone ? nullptr : std::make_shared<DownloadFileRegistry>();
            // As a download does: a block found damaged is fetched again, and the blocks of a split file
            // found damaged at the end are fetched again for it alone.
            const auto parse = [&](const std::string& block, bool& damaged) {
                DownloadParser blockParser({.SplitFileParts = split});
                WriteText(input, block);
                const bool parsed = c.layout == Layout::Study ? blockParser.ParseStudy(input, out)
                                                              : blockParser.Parse(input, out);
                damaged = !parsed;
                EXPECT_TRUE(parsed || blockParser.IsDamaged()) << blockParser.GetParseError();
            };
            for (const Fetch& fetch : c.blocks) {
                bool damaged = false;
                parse(fetch.first, damaged);
                if (damaged) {
                    parse(fetch.sound, damaged);
                    ASSERT_FALSE(damaged);
                }
            }
            if (split) {
                std::vector<std::string> paths;
                for (const auto& file : split->FindDamaged())
                    paths.push_back(file.path);
                if (!paths.empty()) {
                    split->StartRebuild(paths);
                    for (const Fetch& fetch : c.blocks) {
                        bool damaged = false;
                        parse(fetch.sound, damaged);
                    }
                    split->EndRebuild();
                }
                std::string failure;
                EXPECT_TRUE(split->PlaceAll(failure)) << failure;
            }
            EXPECT_EQ(ListTree(out), c.tree);
            struct stat info {};
            ASSERT_EQ(::lstat((out + "/series1").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(ReadText(platform::TemporaryOutputFile::LedgerPath()), "");
        }
    }
}

// A name whose folder would lie below a file of the user's: the block fails naming that file as no
// directory, in each layout and on each kind of temporaries, and the file is left as it was.
TEST_F(DownloadParserTest, ANameBelowAFileFailsNamingTheFile) {
    const std::string data = NoiseBytes(300, 7);
    const std::string name = "<meta><fileName>a-file\\sub\\x.dcm</fileName></meta>";
    enum class Layout { Standard, Study, PartsAlone };
    const struct {
        const char* name;
        Layout layout;
        std::string block;
    } cases[] = {
        {"a whole file", Layout::Standard, StandardItem(data, name) + StandardEnd()},
        {"a split file", Layout::Standard,
         StandardItem(data, "<meta><fileName>a-file\\sub\\x.dcm</fileName><offset>0</offset></meta>") +
             StandardEnd()},
        {"a part written straight into its file", Layout::PartsAlone,
         StandardItem(data, "<meta><fileName>a-file\\sub\\x.dcm</fileName><offset>0</offset></meta>") +
             StandardEnd()},
        {"a study file", Layout::Study, StudyItem("a-file/sub/x.dcm", data) + StudyEnd()},
    };
    for (const bool namedTemporaries : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (namedTemporaries ? ", named temporaries" : ", unnamed temporaries"));
            TempFolder folder;
            const std::string out = folder / "out";
            ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((folder / "private").c_str(), 0700), 0);
            const TemporariesOfTheTest temporaries(namedTemporaries, folder / "private");
            WriteText(out + "/a-file", "the user's");
            DownloadParser blockParser({.SplitFileParts = c.layout == Layout::PartsAlone
                                                              ? nullptr
                                                              : std::make_shared<DownloadFileRegistry>()});
            WriteText(input, c.block);
            const bool parsed = c.layout == Layout::Study ? blockParser.ParseStudy(input, out)
                                                          : blockParser.Parse(input, out);
            EXPECT_FALSE(parsed);
            EXPECT_FALSE(blockParser.IsDamaged());
            EXPECT_NE(blockParser.GetParseError().find(out + "/a-file is not a directory"), std::string::npos)
                << blockParser.GetParseError();
            EXPECT_EQ(ReadText(out + "/a-file"), "the user's");
            EXPECT_EQ(ListTree(out), std::set<std::string>{"a-file"});
        }
    }
}

namespace {

std::string NameMeta(const std::string& name) {
    return "<meta><fileName>" + name + "</fileName></meta>";
}

} // namespace

// A whole file whose block's first fetch brought it otherwise (its name and offset made it an
// overlapping part of another file, or its length and offset a short first part of itself, which no
// MD5 covers) is placed when the block is fetched again to rebuild the damaged file, named or not;
// the block's files the first fetch placed are not written again. The file is a whole file from
// then on (not waiting among the split files, so an output that takes whole files takes it).
TEST_F(DownloadParserTest, AWholeFileItsFirstFetchBroughtOtherwiseIsPlacedWhenFetchedAgain) {
    const std::string content = ReadText(SampleFolder() + "/CT_small.dcm");
    ASSERT_GT(content.size(), 4000u);
    const std::string plan = NoiseBytes(2000, 7);
    const std::string blockA = StandardItem(content.substr(0, 4000), PartMeta("ct.dcm", 0)) + StandardEnd();
    const std::string other = StandardItem("other", NameMeta("o.dcm"));
    struct Case {
        const char* name;
        std::string wholeItem; // as the block carries it
        std::string firstItem; // as its first fetch brought it
        std::string placedAs;
    };
    const std::vector<Case> cases = {
        {"named as an overlapping part of another file", StandardItem(plan, NameMeta("plan.dcm")),
         StandardItem(plan, PartMeta("ct.dcm", 4000)), "plan.dcm"},
        {"unnamed, as an overlapping part of another file", StandardItem(plan),
         StandardItem(plan, PartMeta("ct.dcm", 4000)), "2.dcm"},
        {"as a 100-byte part of itself at offset 0", StandardItem(plan, NameMeta("plan.dcm")),
         StandardItem(plan.substr(0, 100), PartMeta("plan.dcm", 0)), "plan.dcm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        const std::string part = StandardItem(content.substr(4000), PartMeta("ct.dcm", 4000));
        EXPECT_TRUE(UnpacksSound(input, blockA, folder.path(), split, "A"));
        EXPECT_TRUE(
            UnpacksSound(input, part + other + c.firstItem + StandardEnd(), folder.path(), split, "B"));
        std::vector<std::string> paths;
        for (const auto& damaged : split->FindDamaged()) {
            paths.push_back(damaged.path);
            EXPECT_EQ(damaged.blocks.count("B"), 1u) << damaged.cause;
        }
        ASSERT_FALSE(paths.empty());
        // The file the first fetch placed is the user's from here on: nothing may write it again.
        WriteText(folder / "o.dcm", "the user's");
        split->StartRebuild(paths);
        EXPECT_TRUE(UnpacksSound(input, blockA, folder.path(), split, "A"));
        EXPECT_TRUE(
            UnpacksSound(input, part + other + c.wholeItem + StandardEnd(), folder.path(), split, "B"));
        split->EndRebuild();
        EXPECT_TRUE(split->FindDamaged().empty());
        EXPECT_FALSE(split->IsSplitFile(folder / c.placedAs));
        std::string failure;
        EXPECT_TRUE(split->PlaceAll(failure)) << failure;
        EXPECT_EQ(ReadText(folder / c.placedAs), plan);
        EXPECT_EQ(ReadText(folder / "ct.dcm"), content);
        EXPECT_EQ(ReadText(folder / "o.dcm"), "the user's");
        EXPECT_EQ(ListTree(folder.path()), (std::set<std::string>{"ct.dcm", "o.dcm", c.placedAs}));
    }
}

// An item at offset 0 with no other part of its name is a whole file sent with its offset, placed
// as it came: a note beside an image, a DICOM image. It is judged damaged only on evidence: a name
// that says DICOM (".dcm", or no extension as a File ID) on bytes too short to hold a DICOM element,
// or another part of the same name.
TEST_F(DownloadParserTest, AWholeFileSentWithOffsetZeroIsPlacedUnlessItCannotBeWhatItsNameSays) {
    const std::string image = ReadText(SampleFolder() + "/CT_small.dcm");
    const std::string note = "a note of 33 bytes beside images.";
    ASSERT_EQ(note.size(), 33u);
    struct Case {
        const char* name;
        std::string block;
        std::string file;
        bool placed;
    };
    const std::vector<Case> cases = {
        {"a 33-byte note", StandardItem(note, PartMeta("note.txt", 0)), "note.txt", true},
        {"a 33-byte note beside an image",
         StandardItem(image, NameMeta("ct.dcm")) + StandardItem(note, PartMeta("NOTE.TXT", 0)), "NOTE.TXT",
         true},
        {"an image", StandardItem(image, PartMeta("ct.dcm", 0)), "ct.dcm", true},
        {"33 bytes named as an image", StandardItem(note, PartMeta("short.dcm", 0)), "short.dcm", false},
        {"33 bytes named as a File ID", StandardItem(note, PartMeta("IM000001", 0)), "IM000001", false},
        {"a note with a part missing",
         StandardItem(note, PartMeta("note.txt", 0)) + StandardItem(note, PartMeta("note.txt", 40)),
         "note.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        auto split = std::make_shared<DownloadFileRegistry>();
        EXPECT_TRUE(UnpacksSound(input, c.block + StandardEnd(), folder.path(), split, "A"));
        std::string failure;
        EXPECT_EQ(split->PlaceAll(failure), c.placed) << failure;
        if (c.placed) {
            EXPECT_EQ(ReadText(folder / c.file), c.file == "ct.dcm" ? image : note);
            continue;
        }
        EXPECT_NE(failure.find(folder / c.file), std::string::npos) << failure;
        EXPECT_EQ(ListTree(folder.path()).count(c.file), 0u);
    }
}

// A block that arrives damaged names every file of it that the fetch does not put in place, not
// only the damaged item: those before it, its own and those after it, named or made up, each once;
// where the damage leaves the rest of the block unreadable, it says so. A block of many files shows
// the first ones and a count, and the log names every one.
TEST_F(DownloadParserTest, ADamagedBlockNamesEveryFileItDoesNotPlace) {
    const std::string second = NoiseBytes(3000, 9);
    const std::string items =
        StandardItem("first", NameMeta("a.dcm")) + StandardItem(second, NameMeta("b.dcm")) +
        StandardItem("unnamed") + StandardItem("part one", PartMeta("big.dcm", 0)) +
        StandardItem("part two", PartMeta("big.dcm", 8)) + StandardItem("last", NameMeta("c.dcm"));
    const std::string sound = items + StandardEnd();
    const size_t secondHead = StandardItem("first", NameMeta("a.dcm")).size();
    const size_t secondData = secondHead + 48 + 1 + 4 + NameMeta("b.dcm").size();
    struct Case {
        const char* name;
        std::string block;
        bool restRead;
    };
    const std::vector<Case> cases = {
        {"the data of the second item", WithByteChanged(sound, secondData + 100, '\x7f'), true},
        {"the MD5 field of the second item", WithByteChanged(sound, secondHead + 20, 'z'), true},
        {"the head of the second item", WithByteChanged(sound, secondHead, '1'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        DownloadParser parser(
            {.Logger = &logger, .SplitFileParts = std::make_shared<DownloadFileRegistry>()});
        EXPECT_FALSE(ParseBlock(input, c.block, folder.path(), parser));
        ASSERT_TRUE(parser.IsDamaged()) << parser.GetParseError();
        const std::string damage = parser.GetDamage();
        const std::vector<std::string> named =
            c.restRead ? std::vector<std::string>{"a.dcm", "b.dcm", "2.dcm", "big.dcm", "c.dcm"}
                       : std::vector<std::string>{"a.dcm"};
        size_t last = 0;
        for (const std::string& name : named) {
            const size_t at = damage.find(name, last);
            EXPECT_NE(at, std::string::npos) << name << " in " << damage;
            last = at == std::string::npos ? last : at;
        }
        EXPECT_EQ(damage.find("big.dcm") == std::string::npos
                      ? std::string::npos
                      : damage.find("big.dcm", damage.find("big.dcm") + 1),
                  std::string::npos)
            << damage;
        EXPECT_EQ(damage.find("which cannot be read") != std::string::npos, !c.restRead) << damage;
        EXPECT_TRUE(ListTree(folder.path()).empty());
    }
    // Many files: the first ones and a count shown, every one in the log.
    std::string many;
    for (int i = 0; i < 30; ++i)
        many += StandardItem("file " + std::to_string(i), NameMeta("f" + std::to_string(i) + ".dcm"));
    many += StandardEnd();
    many[many.size() - 50] ^= 0x01; // the last item's data
    TempFolder folder;
    lines.clear();
    DownloadParser parser({.Logger = &logger, .SplitFileParts = std::make_shared<DownloadFileRegistry>()});
    EXPECT_FALSE(ParseBlock(input, many, folder.path(), parser));
    ASSERT_TRUE(parser.IsDamaged()) << parser.GetParseError();
    EXPECT_NE(parser.GetDamage().find("f0.dcm, f1.dcm"), std::string::npos) << parser.GetDamage();
    EXPECT_NE(parser.GetDamage().find("and 10 more"), std::string::npos) << parser.GetDamage();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("not put in place: f0.dcm") != std::string::npos &&
               line.find("f28.dcm, f29.dcm") != std::string::npos;
    })) << parser.GetDamage();
}
