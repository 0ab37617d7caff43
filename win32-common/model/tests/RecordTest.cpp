/*
 * Pins down the byte layout of the study, series, DICOM, process and manual-study records and the
 * rules for filling them. A record starts with its total length (four bytes, low byte first), a
 * type byte and a four-byte id; texts follow as a length and their characters, and children are
 * nested whole behind a count. Most layout tests build a record, serialise it, check sizes and
 * offsets computed by hand, and read it back from the byte after the type. Others cover duplicate
 * handling, look-up by UID, size totals, the delivery status rule, the text dump and the refusal
 * of damaged bytes.
 */
#include "model/CUADICOMEntry.h"
#include "model/CUAEntry.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAProcess.h"
#include "model/CUASeriesEntry.h"
#include "model/CUAStudyEntry.h"
#include "model/tests/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

namespace {

using model_test::TempFolderTest;

// Allocates exactly what GetSerializedSize announces and checks that Serialize reports the same
// count, so each test using this helper also checks that the two agree.
std::vector<uint8_t> SerializeToBytes(const CUAEntry& entry) {
    std::vector<uint8_t> bytes(entry.GetSerializedSize());
    EXPECT_EQ(entry.Serialize(bytes), bytes.size());
    return bytes;
}

// Reads a record back the way the tracking file does: from the bytes after its type byte.
template <typename Record> std::unique_ptr<Record> RoundTrip(const CUAEntry& entry) {
    // Skips five bytes, the length and the type, because Deserialize starts at the id. Comparing
    // the bytes of the copy with the original also covers stored fields that the calling test does
    // not look at one by one.
    const auto bytes = SerializeToBytes(entry);
    auto copy = std::make_unique<Record>();
    copy->Deserialize(std::span<const uint8_t>(bytes).subspan(5));
    EXPECT_EQ(SerializeToBytes(*copy), bytes);
    return copy;
}

// Low byte first. The top byte is widened to uint32_t before the shift, since 0x80 or more shifted
// by 24 would not fit a signed int; the other three fit after promotion.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (uint32_t{bytes[offset + 3]} << 24);
}

std::unique_ptr<CUADICOMEntry> MakeFile(const std::string& series, const std::string& sop,
                                        uint32_t size = 0) {
    auto entry = std::make_unique<CUADICOMEntry>();
    entry->StudyInstanceUID = "1.2.3";
    entry->SeriesInstanceUID = series;
    entry->SOPInstanceUID = sop;
    entry->FileSizeBytes = size;
    return entry;
}

TEST(RecordLayout, SizesAndHeadsOfEmptyRecords) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CUAEntry>()> make;
        uint32_t size;
        uint8_t type;
    };
    // The sizes are sums of fixed fields. The plain head is 4 + 1 + 4 = 9. A study adds a UID
    // length and a series count (17), a series also has its send flag (21). A DICOM entry adds
    // sixteen text lengths and the file size: 9 + 64 + 4 = 77.
    const Case cases[] = {
        {"entry", [] { return std::make_unique<CUAEntry>(); }, 9, 0},
        {"study", [] { return std::make_unique<CUAStudyEntry>(); }, 17, 1},
        {"series", [] { return std::make_unique<CUASeriesEntry>(); }, 21, 2},
        {"dicom", [] { return std::make_unique<CUADICOMEntry>(); }, 77, 3},
        {"process", [] { return std::make_unique<CUAProcess>(); }, 65, 4},
        {"manual", [] { return std::make_unique<CUAManualStudyEntry>(); }, 49, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = c.make();
        // Four different bytes, so an id written in the wrong byte order cannot pass.
        entry->SetId(0x01020304);
        EXPECT_EQ(entry->GetType(), c.type);
        EXPECT_FALSE(entry->IsExcluded());
        const auto bytes = SerializeToBytes(*entry);
        ASSERT_EQ(bytes.size(), c.size);
        EXPECT_EQ(U32At(bytes, 0), c.size);
        EXPECT_EQ(bytes[4], c.type);
        EXPECT_EQ(U32At(bytes, 5), 0x01020304u);
        // A buffer one byte short is refused before anything is written.
        std::vector<uint8_t> small(c.size - 1, 0xEE);
        EXPECT_THROW(entry->Serialize(small), std::length_error);
        // The filler pattern must survive unchanged, which shows that the size check comes before
        // the first write and not halfway through.
        EXPECT_EQ(small, std::vector<uint8_t>(c.size - 1, 0xEE));
    }
}

TEST(RecordLayout, StudyTreeRoundTripsWithExactSizesAndInvertedSendFlag) {
    CUAStudyEntry study;
    study.SetId(7);
    study.StudyInstanceUID = "1.2.840.1";
    ASSERT_TRUE(study.AddDICOMEntry(MakeFile("1.2.840.1.1", "1.1", 1000)));
    ASSERT_TRUE(study.AddDICOMEntry(MakeFile("1.2.840.1.1", "1.2", 2000)));
    ASSERT_TRUE(study.AddDICOMEntry(MakeFile("1.2.840.1.22", "2.1", 3000)));
    // The first two files share a series UID and the third has its own, so index 0 is the series
    // with two images and index 1 the one with a single image.
    study.GetSeriesEntry(1)->Send = false;
    auto* file = study.GetSeriesEntry(0)->GetDICOMEntry(0);
    file->PatientName = "Doe^Jane";
    file->FilePath = "/data/a b/IM0001";
    file->StudyDescription = "CT HEAD";

    // Each sum is the empty size plus the text lengths. The first file has study UID 5, series UID
    // 11, SOP UID 3, patient name 8, path 16 and description 7, giving 127; the others come to 96
    // and 97. Series 0 is then 21 + 11 + 127 + 96 = 255, series 1 is 130 and the study 17 + 9 +
    // 255 + 130 = 411.
    const uint32_t fileSizes[] = {77u + 5 + 11 + 3 + 8 + 16 + 7, 77u + 5 + 11 + 3, 77u + 5 + 12 + 3};
    EXPECT_EQ(study.GetSeriesEntry(0)->GetDICOMEntry(0)->GetSerializedSize(), fileSizes[0]);
    const uint32_t series0 = 21 + 11 + fileSizes[0] + fileSizes[1];
    const uint32_t series1 = 21 + 12 + fileSizes[2];
    EXPECT_EQ(study.GetSeriesEntry(0)->GetSerializedSize(), series0);
    EXPECT_EQ(study.GetSerializedSize(), 17 + 9 + series0 + series1);

    const auto bytes = SerializeToBytes(study);
    // Series 1 follows the study head, UID and count, then series 0.
    const size_t series1At = 9 + 4 + 9 + 4 + series0;
    // Series 1 starts at 26 + 255 = 281. Its flag lies behind its own head, UID length and twelve
    // UID characters, at 281 + 25.
    EXPECT_EQ(U32At(bytes, series1At), series1);
    EXPECT_EQ(bytes[series1At + 4], 2);
    EXPECT_EQ(U32At(bytes, series1At + 9 + 4 + 12), 1u) << "Send false is stored as 1";
    EXPECT_EQ(U32At(bytes, 9 + 4 + 9 + 4 + 9 + 4 + 11), 0u) << "Send true is stored as 0";

    auto copy = RoundTrip<CUAStudyEntry>(study);
    EXPECT_EQ(copy->GetId(), 7u);
    EXPECT_EQ(copy->GetStudyInstanceUID(), "1.2.840.1");
    ASSERT_EQ(copy->SeriesEntries.size(), 2u);
    EXPECT_TRUE(copy->GetSeriesEntry(0)->Send);
    EXPECT_FALSE(copy->GetSeriesEntry(1)->Send);
    ASSERT_EQ(copy->GetSeriesEntry(0)->DICOMEntries.size(), 2u);
    const auto* back = copy->GetSeriesEntry(0)->GetDICOMEntry(0);
    EXPECT_EQ(back->GetPatientName(), "Doe^Jane");
    EXPECT_EQ(back->GetFilePath(), "/data/a b/IM0001");
    EXPECT_EQ(back->StudyDescription, "CT HEAD");
    EXPECT_EQ(back->FileSizeBytes, 1000u);
    EXPECT_EQ(copy->GetSeriesEntry(1)->GetDICOMEntry(0)->SOPInstanceUID, "2.1");
    // Role takes no bytes in the record, as the sizes above leave no room for it; the copy has
    // this value from its class.
    EXPECT_EQ(copy->Role, "Primary");
}

TEST(RecordLayout, DICOMEntryKeepsEveryTextInItsStoredPlace) {
    CUADICOMEntry entry;
    std::string* texts[] = {
        &entry.StudyInstanceUID, &entry.SeriesInstanceUID, &entry.SOPInstanceUID, &entry.FilePath,
        &entry.PatientID,        &entry.PatientName,       &entry.StudyDate,      &entry.SeriesDate,
        &entry.ContentDate,      &entry.StudyTime,         &entry.SeriesTime,     &entry.ContentTime,
        &entry.StudyDescription, &entry.SeriesDescription, &entry.InstanceNumber, &entry.SeriesNumber};
    // Text i is i + 1 copies of its own letter: "a", "bb", up to sixteen "p". Both length and
    // content are unique, so two swapped fields cannot go unnoticed. The lengths add up to 136.
    for (size_t i = 0; i < std::size(texts); ++i) {
        *texts[i] = std::string(i + 1, static_cast<char>('a' + i));
    }
    entry.FileSizeBytes = 0xA1B2C3D4;
    entry.Modality = "CT"; // in memory only
    const auto bytes = SerializeToBytes(entry);
    EXPECT_EQ(bytes.size(), 77u + 136);
    // The walk starts behind the nine-byte head. The first length is at 9 and its text at 13, so
    // the second length is at 14; after all sixteen texts the offset is 9 + 64 + 136 = 209, where
    // the file size sits.
    size_t offset = 9;
    for (size_t i = 0; i < std::size(texts); ++i) {
        // Asserted rather than expected, because a wrong length would send all later offsets
        // astray.
        ASSERT_EQ(U32At(bytes, offset), i + 1);
        EXPECT_EQ(std::string(bytes.begin() + offset + 4, bytes.begin() + offset + 4 + i + 1), *texts[i]);
        offset += 4 + i + 1;
    }
    EXPECT_EQ(U32At(bytes, offset), 0xA1B2C3D4u);
    auto copy = RoundTrip<CUADICOMEntry>(entry);
    EXPECT_EQ(copy->SeriesDescription, entry.SeriesDescription);
    EXPECT_EQ(copy->Modality, "");
}

TEST(StudyRecords, FilingDICOMEntriesUnderTheirSeries) {
    CUAStudyEntry study;
    EXPECT_THROW(study.GetSeriesEntry(0), std::out_of_range);
    for (const char* sop : {"1", "2", "3"}) {
        EXPECT_TRUE(study.AddDICOMEntry(MakeFile("S", sop)));
    }
    ASSERT_EQ(study.SeriesEntries.size(), 1u);
    auto* series = study.GetSeriesEntry(0);
    EXPECT_EQ(series->GetSeriesInstanceUID(), "S");
    ASSERT_EQ(series->DICOMEntries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(series->GetDICOMEntry(i)->SOPInstanceUID, std::to_string(i + 1));
    }
    // The same SOP Instance UID in another series is a different file; in the same series the
    // study refuses (and disposes of) it.
    EXPECT_TRUE(study.AddDICOMEntry(MakeFile("T", "1")));
    EXPECT_FALSE(study.AddDICOMEntry(MakeFile("S", "2")));
    // A null entry is refused like a duplicate and leaves the counts below unchanged.
    EXPECT_FALSE(study.AddDICOMEntry(nullptr));
    EXPECT_EQ(study.SeriesEntries.size(), 2u);
    EXPECT_EQ(series->DICOMEntries.size(), 3u);
    // Three images in "S" and one in "T"; the refused ones do not count.
    EXPECT_EQ(study.GetImageCount(), 4);

    // The series itself leaves a refused entry with the caller.
    auto duplicate = MakeFile("S", "3");
    // The series takes the pointer by reference and moves from it on success alone. A refused
    // entry therefore stays with the caller, while an accepted one leaves the caller's pointer
    // null.
    EXPECT_FALSE(series->AddDICOMEntry(duplicate));
    ASSERT_NE(duplicate, nullptr);
    auto fresh = MakeFile("S", "4");
    EXPECT_TRUE(series->AddDICOMEntry(fresh));
    EXPECT_EQ(fresh, nullptr);

    // The series now holds four images, so 4 is the first invalid index. EXPECT_THROW cannot look
    // at the message, hence the explicit catch.
    try {
        series->GetDICOMEntry(4);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
}

// Series and images are found by their UIDs however they came into the study: filed one by one,
// or read back from a tracking file and added to afterwards.
TEST(StudyRecords, FilingAfterReadingBackFindsTheSeriesAndImagesAlreadyThere) {
    CUAStudyEntry original;
    for (const char* series : {"S", "T"})
        for (const char* sop : {"1", "2"})
            ASSERT_TRUE(original.AddDICOMEntry(MakeFile(series, sop)));
    // The copy was filled by Deserialize and not by AddDICOMEntry, so any look-up structure used
    // for duplicates has to know the loaded entries as well.
    auto study = RoundTrip<CUAStudyEntry>(original);
    struct Case {
        const char* series;
        const char* sop;
        bool taken;
    };
    // "T"/"3" comes twice: accepted at first, then refused, so an image added after loading counts
    // as known at once. Three of the six are taken, which with the four loaded ones gives the
    // seven at the end.
    for (const Case& filed : {Case{"S", "2", false}, Case{"T", "1", false}, Case{"T", "3", true},
                              Case{"T", "3", false}, Case{"U", "1", true}, Case{"S", "3", true}})
        EXPECT_EQ(study->AddDICOMEntry(MakeFile(filed.series, filed.sop)), filed.taken)
            << filed.series << "/" << filed.sop;
    ASSERT_EQ(study->SeriesEntries.size(), 3u);
    // Loaded series and images keep their places and new ones go to the end. The null entries are
    // padding; the inner loop stops at the series' own image count.
    const char* const order[][4] = {{"S", "1", "2", "3"}, {"T", "1", "2", "3"}, {"U", "1", nullptr, nullptr}};
    for (size_t i = 0; i < 3; ++i) {
        const CUASeriesEntry& series = *study->SeriesEntries[i];
        EXPECT_EQ(series.SeriesInstanceUID, order[i][0]);
        for (size_t j = 0; j < series.DICOMEntries.size(); ++j)
            EXPECT_EQ(series.DICOMEntries[j]->SOPInstanceUID, order[i][j + 1]);
    }
    EXPECT_EQ(study->GetImageCount(), 7);
}

// A database's studies by UID: the first DICOM study with it, never a manual study of the same
// UID; studies appended after a look-up are found, and a list that lost entries is read anew.
TEST(StudyRecords, StudiesByUidFindsTheFirstDICOMStudy) {
    std::vector<std::unique_ptr<CUAEntry>> entries;
    const auto addStudy = [&entries](const std::string& uid) {
        auto study = std::make_unique<CUAStudyEntry>();
        study->StudyInstanceUID = uid;
        entries.push_back(std::move(study));
        // The raw pointer stays valid while the vector grows: reallocation moves the unique_ptrs,
        // not the studies they own.
        return static_cast<CUAStudyEntry*>(entries.back().get());
    };
    auto manual = std::make_unique<CUAManualStudyEntry>();
    manual->StudyInstanceUID = "A";
    entries.push_back(std::move(manual));
    entries.push_back(std::make_unique<CUAProcess>());
    StudiesByUid studies;
    // This look-up comes before any DICOM study exists. Its miss must not be remembered, as the
    // same UID has to be found once studies are appended.
    EXPECT_EQ(studies.Find(entries, "A"), nullptr);
    CUAStudyEntry* a = addStudy("A");
    CUAStudyEntry* b = addStudy("B");
    addStudy("A"); // a second study of the same UID is never the one found
    EXPECT_EQ(studies.Find(entries, "A"), a);
    EXPECT_EQ(studies.Find(entries, "B"), b);
    EXPECT_EQ(studies.Find(entries, "C"), nullptr);
    entries.erase(entries.begin() + 2); // the first "A"
    // The list is now manual, process, "B", "A". The erase destroyed the study behind `a`, so the
    // expected result is taken from the list: the second "A" has become the first.
    EXPECT_EQ(studies.Find(entries, "A"), entries.back().get());
    EXPECT_EQ(studies.Find(entries, "B"), b);
}

// Per file the sizes give 0 + 1 + 1 = 2. Summing the bytes first would give 4094 / 1024 = 3, so
// the expected value tells the two ways apart.
TEST(StudyRecords, SeriesSizeInKilobytesTruncatesEachFile) {
    CUASeriesEntry series;
    EXPECT_EQ(series.GetTotalSizeKB(), 0u);
    for (uint32_t size : {1023u, 1024u, 2047u}) {
        auto file = MakeFile("S", std::to_string(size), size);
        ASSERT_TRUE(series.AddDICOMEntry(file));
    }
    EXPECT_EQ(series.GetTotalSizeKB(), 2u);
}

// A CT study can pass 4 GiB: its total does not wrap.
TEST(StudyRecords, TotalSizePassesFourGiB) {
    // 0xF0000000 is 3.75 GiB and 0x50000000 is 1.25 GiB, 5 GiB together; a 32-bit sum would wrap
    // to 1 GiB. Both files are in series "S", so the sum within one series must be wide enough
    // too.
    CUAStudyEntry study;
    study.AddDICOMEntry(MakeFile("S", "1", 0xF0000000u));
    study.AddDICOMEntry(MakeFile("S", "2", 0x50000000u));
    study.AddDICOMEntry(MakeFile("T", "3", 0));
    EXPECT_EQ(study.GetTotalSize(), uint64_t{5} << 30);
}

// Adds nothing to the base; it lets these tests run with a temporary folder under a suite name of
// their own.
class ManualStudy : public TempFolderTest {};

TEST_F(ManualStudy, FilesRoundTripAndVanishedFilesAreDroppedOnLoad) {
    model_test::WriteBytes(PathOf("a.mp4"), std::vector<uint8_t>(5000, 1));
    model_test::WriteBytes(PathOf("b.mp4"), std::vector<uint8_t>(2048, 2));
    model_test::WriteBytes(PathOf("c.mp4"), std::vector<uint8_t>(100, 3));

    CUAManualStudyEntry study;
    study.StudyInstanceUID = "2.25.1";
    study.StudyType = "video";
    study.PatientFirstName = "Unknown";
    study.PatientLastName = "a.mp4";
    study.ExtraText = "x";
    study.StudyDate = "20240102";
    study.Modality = "Other";
    study.ModalityMfg = "Maker";
    study.StudyDescription = "Directory Upload";
    // The directory is stored with its trailing slash, which counts in the record size and comes
    // back from GetFileDirectory.
    const std::string dir = folder + "/";
    EXPECT_EQ(study.AddFile(dir, "missing.mp4"), -1);
    // AddFile returns the index of the new file, or -1 when there is no such file. The failed
    // attempt before this one uses up no index.
    EXPECT_EQ(study.AddFile(dir, "a.mp4"), 0);
    EXPECT_EQ(study.AddFile(dir, "b.mp4"), 1);
    EXPECT_EQ(study.AddFile(dir, "c.mp4"), 2);
    EXPECT_EQ(study.AddFile(folder, ""), -1) << "a folder is not a file";
    // Truncated per file: 5000 bytes give 4, 2048 give 2 and 100 give 0.
    EXPECT_EQ(study.TotalSizeKB, 4u + 2 + 0);
    study.FileMetas[0] = "meta-a";
    study.FileMetas[1] = "meta-b";
    study.FileMetas[2] = "meta-c";

    // 49 is the head plus nine text lengths and the file count; the other terms are the lengths of
    // the nine texts set above.
    uint32_t expected = 49 + 6 + 7 + 5 + 1 + 8 + 5 + 5 + 16 + 5;
    // Per file there are three lengths (12 bytes), the directory, a five-letter name and six
    // characters of metadata.
    expected += 3 * (12 + static_cast<uint32_t>(dir.size()) + 5 + 6);
    EXPECT_EQ(study.GetSerializedSize(), expected);

    // All three files must still exist here, because loading drops those it cannot find and the
    // byte comparison in RoundTrip would then fail.
    auto copy = RoundTrip<CUAManualStudyEntry>(study);
    EXPECT_EQ(copy->GetStudyType(), "video");
    EXPECT_EQ(copy->GetPatientFirstName(), "Unknown");
    EXPECT_EQ(copy->ExtraText, "x");
    EXPECT_EQ(copy->GetModalityMfg(), "Maker");
    EXPECT_EQ(copy->GetStudyDescription(), "Directory Upload");
    EXPECT_EQ(copy->GetFileMeta(2), "meta-c");
    EXPECT_EQ(copy->TotalSizeKB, 6u);

    // The second file disappears between save and load: it goes, with its metadata.
    const auto bytes = SerializeToBytes(study);
    std::filesystem::remove(PathOf("b.mp4"));
    CUAManualStudyEntry loaded;
    loaded.Deserialize(std::span<const uint8_t>(bytes).subspan(5));
    ASSERT_EQ(loaded.GetFileCount(), 2u);
    EXPECT_EQ(loaded.GetFileName(0), "a.mp4");
    EXPECT_EQ(loaded.GetFileName(1), "c.mp4");
    EXPECT_EQ(loaded.GetFileMeta(0), "meta-a");
    // "c.mp4" moves from index 2 to 1 and its metadata must move along. If the name alone were
    // dropped, "meta-b" would show up here.
    EXPECT_EQ(loaded.GetFileMeta(1), "meta-c");
    EXPECT_EQ(loaded.GetFileDirectory(1), dir);
    // The total covers the files that are left, 4 + 0, not the 6 of the saved study.
    EXPECT_EQ(loaded.TotalSizeKB, 4u);
    EXPECT_THROW(loaded.GetFileName(2), std::out_of_range);
    EXPECT_THROW(loaded.GetFileMeta(2), std::out_of_range);
}

TEST(ProcessRecord, RoundTripWithVariablesInNameOrder) {
    CUAProcess process;
    process.ProcessId = 4711;
    process.StatusId = 3;
    process.BytesTransfered = -1;
    process.TotalBytes = 123456;
    process.Message = "msg";
    process.ProxyHost = "proxy:3128";
    process.RemoteHost = "halvyn.example";
    process.RemotePort = 443;
    process.UserName = "jdoe";
    process.ApiKey = "SECRET-CODE";
    process.StartDate = "2024-01-01";
    process.EndDate = "(not completed)";
    process.Tags = "1048592=Anon,PatientID=1";
    process.SetProperty("zeta", "last");
    process.SetProperty("alpha", "first");
    // Setting a name again replaces its value, so there are two variables and not three.
    process.SetProperty("alpha", "again");

    // 65 is the empty record; then come the texts in turn, from "msg" (3) to the tags (24). Each
    // variable costs two lengths plus its name and value, 18 for "alpha" and 16 for "zeta", for a
    // total of 190.
    EXPECT_EQ(process.GetSerializedSize(),
              65u + 3 + 10 + 14 + 4 + 11 + 10 + 15 + 24 + (8 + 5 + 5) + (8 + 4 + 4));
    const auto bytes = SerializeToBytes(process);
    // Body order: status, process id, bytes, total, then the message text.
    EXPECT_EQ(U32At(bytes, 9), 3u);
    EXPECT_EQ(U32At(bytes, 13), 4711u);
    // The -1 set above, stored as a signed 32-bit number with all bits set.
    EXPECT_EQ(U32At(bytes, 17), 0xFFFFFFFFu);
    EXPECT_EQ(U32At(bytes, 21), 123456u);
    EXPECT_EQ(U32At(bytes, 25), 3u);
    // The variables come last, "alpha" before "zeta".
    const std::string tail(bytes.end() - (8 + 5 + 5) - (8 + 4 + 4) - 4, bytes.end());
    // `tail` starts with the four-byte variable count, which is skipped here. The explicit length
    // 9 is needed because the literal contains zero bytes and would otherwise end at the first
    // one.
    EXPECT_EQ(tail.substr(4, 9), std::string("\x05\0\0\0alpha", 9));

    auto copy = RoundTrip<CUAProcess>(process);
    EXPECT_EQ(copy->ProcessId, 4711);
    EXPECT_EQ(copy->BytesTransfered, -1);
    EXPECT_EQ(copy->RemoteHost, "halvyn.example");
    EXPECT_EQ(copy->RemotePort, 443);
    EXPECT_EQ(copy->GetUserName(), "jdoe");
    EXPECT_EQ(copy->ApiKey, "SECRET-CODE");
    EXPECT_EQ(copy->Tags, "1048592=Anon,PatientID=1");
    EXPECT_EQ(copy->Variables, (std::map<std::string, std::string>{{"alpha", "again"}, {"zeta", "last"}}));
}

TEST(ProcessRecord, StatusRuleOnSettingAndOnLoading) {
    struct Case {
        const char* endDate;
        const char* value;
        int32_t status;
        const char* message;
    };
    // "Queued for Delivery" gives status 6 while the end date reads "(not completed)"; "Images
    // Delivered" gives 10 and clears the message once there is an end date. Other combinations
    // leave status and message alone, and the value is compared with its case, as the last row
    // shows.
    const Case cases[] = {
        {"(not completed)", "Queued for Delivery", 6, "keep"},
        {"2024-02-02", "Queued for Delivery", 1, "keep"},
        {"2024-02-02", "Images Delivered", 10, ""},
        {"(not completed)", "Images Delivered", 1, "keep"},
        {"(not completed)", "queued for delivery", 1, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endDate) + " / " + c.value);
        CUAProcess process;
        process.StatusId = 1;
        process.Message = "keep";
        process.EndDate = c.endDate;
        // The end date has to be set before this call, because the rule reads it at the moment the
        // property is set.
        process.SetProperty("ext.ProcessStatus", c.value);
        EXPECT_EQ(process.StatusId, c.status);
        EXPECT_EQ(process.Message, c.message);
        EXPECT_EQ(process.Variables.at("ext.ProcessStatus"), c.value);

        // Loading applies the rule again, whatever status was stored.
        CUAProcess stored;
        stored.StatusId = 1;
        stored.Message = "keep";
        stored.EndDate = c.endDate;
        // Written straight into the map so that SetProperty does not apply the rule, and the bytes
        // keep status 1. RoundTrip would not do here: where the rule changes the record on
        // loading, its bytes differ from the stored ones.
        stored.Variables["ext.ProcessStatus"] = c.value;
        const auto bytes = SerializeToBytes(stored);
        CUAProcess loaded;
        loaded.Deserialize(std::span<const uint8_t>(bytes).subspan(5));
        EXPECT_EQ(loaded.StatusId, c.status);
        EXPECT_EQ(loaded.Message, c.message);
    }
}

TEST(ProcessRecord, DumpAlignsItsColumnsAndMasksTheAccessCode) {
    CUAProcess process;
    // An id without "4711" in it, so the search for the tail of the access code below cannot hit
    // this field.
    process.ProcessId = 12;
    process.RemoteHost = "host";
    process.UserName = "user";
    process.ApiKey = "TOP-SECRET-4711";
    process.Tags = "PatientName=X";
    process.SetProperty("b", "2");
    process.SetProperty("a", "1");

    const std::string dump = process.Dump("");
    EXPECT_EQ(dump.find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(dump.find("4711"), std::string::npos);
    EXPECT_EQ(dump.find("PatientName=X"), std::string::npos) << "Tags are not shown";
    std::istringstream lines(dump);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
        all.push_back(line);
    }
    // One heading, thirteen fields and one line per variable. The column check covers the first
    // fourteen lines; the variable lines are compared as whole texts further down.
    ASSERT_EQ(all.size(), 1u + 13 + 2);
    EXPECT_EQ(all[0].rfind("CUAProcess:", 0), 0u);
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_EQ(all[i].find(" = "), 40u) << all[i];
    }
    EXPECT_EQ(all[1], "    ProcessId                            = <12>");
    // The mask is eight stars for a code of fifteen characters, so it does not give away the
    // length. A record without a code shows an empty pair of brackets instead, as the last check
    // expects.
    EXPECT_EQ(all[9], "    ApiKey                               = <********>");
    EXPECT_EQ(all[13], "    # vars                               = <2>");
    EXPECT_EQ(all[14], "         [0] <a>                      = <1>");
    EXPECT_EQ(all[15], "         [1] <b>                      = <2>");

    // An indent narrows the name column so that " = " stays in column 40; an indent longer
    // than 40 leaves no padding.
    const std::string indented = process.Dump("      ");
    EXPECT_EQ(indented.find(" = "), 40u);
    const std::string wide = process.Dump(std::string(50, ' '));
    // The heading "CUAProcess:" has eleven characters and is followed directly by " = ", hence 14.
    EXPECT_EQ(wide.substr(50, 14), "CUAProcess: = ");

    CUAProcess empty;
    EXPECT_NE(empty.Dump("").find("ApiKey                               = <>"), std::string::npos);
}

// Cutting a record anywhere, or giving it bytes it does not use, is a format error.
TEST(RecordParsing, TruncatedOrOverlongBodiesAreRefused) {
    CUAStudyEntry study;
    study.StudyInstanceUID = "1.2";
    study.AddDICOMEntry(MakeFile("S", "1"));
    CUAProcess process;
    process.ApiKey = "k";
    process.SetProperty("v", "w");
    CUAManualStudyEntry manual;
    manual.StudyType = "Other";
    CUADICOMEntry file;
    file.PatientName = "P";
    CUAEntry plain;

    struct Case {
        const char* name;
        const CUAEntry* record;
        std::function<std::unique_ptr<CUAEntry>()> make;
    };
    const Case cases[] = {
        {"study", &study, [] { return std::make_unique<CUAStudyEntry>(); }},
        {"series", study.GetSeriesEntry(0), [] { return std::make_unique<CUASeriesEntry>(); }},
        {"dicom", &file, [] { return std::make_unique<CUADICOMEntry>(); }},
        {"process", &process, [] { return std::make_unique<CUAProcess>(); }},
        {"manual", &manual, [] { return std::make_unique<CUAManualStudyEntry>(); }},
        {"entry", &plain, [] { return std::make_unique<CUAEntry>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = SerializeToBytes(*c.record);
        const std::span<const uint8_t> body = std::span<const uint8_t>(bytes).subspan(5);
        // Runs from the empty body up to one byte short of complete, so the cuts fall inside
        // numbers and texts as well as between fields. Each attempt needs a new record, since a
        // failed load may leave one half filled.
        for (size_t cut = 0; cut < body.size(); ++cut) {
            auto record = c.make();
            EXPECT_THROW(record->Deserialize(body.first(cut)), CUARecordFormatError) << "cut at " << cut;
        }
        // One zero byte too many: the loader has to check that it used up the whole body and not
        // just that it had enough.
        std::vector<uint8_t> longer(body.begin(), body.end());
        longer.push_back(0);
        EXPECT_THROW(c.make()->Deserialize(longer), CUARecordFormatError);
    }

    // A nested length that claims more than its parent holds, or less than a head.
    auto bytes = SerializeToBytes(study);
    // Offset of the first series' length field: study head 9, UID length 4, "1.2" 3 and series
    // count 4, which makes 20.
    const size_t childAt = 9 + 4 + 3 + 4;
    // 0 and 8 are below the nine bytes of a head; 0xFFFFFFF0 reaches far beyond the study.
    for (uint32_t length : {0u, 8u, 0xFFFFFFF0u}) {
        auto damaged = bytes;
        damaged[childAt] = static_cast<uint8_t>(length);
        damaged[childAt + 1] = static_cast<uint8_t>(length >> 8);
        damaged[childAt + 2] = static_cast<uint8_t>(length >> 16);
        damaged[childAt + 3] = static_cast<uint8_t>(length >> 24);
        CUAStudyEntry loaded;
        EXPECT_THROW(loaded.Deserialize(std::span<const uint8_t>(damaged).subspan(5)), CUARecordFormatError);
    }
    // A child count far beyond the bytes ends at the first missing child.
    auto counted = bytes;
    // Overwrites the series count at offset 16 with 0xFFFFFFFF while a single series follows.
    // Reserving room for that many children up front would raise a different exception than the
    // format error expected here.
    counted[9 + 4 + 3] = 0xFF;
    counted[9 + 4 + 3 + 1] = 0xFF;
    counted[9 + 4 + 3 + 2] = 0xFF;
    counted[9 + 4 + 3 + 3] = 0xFF;
    CUAStudyEntry loaded;
    EXPECT_THROW(loaded.Deserialize(std::span<const uint8_t>(counted).subspan(5)), CUARecordFormatError);
}

} // namespace
