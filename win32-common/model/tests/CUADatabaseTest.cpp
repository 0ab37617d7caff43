/*
 * Checks how CUADatabase stores its records on disk and reads them back. SerializeRecords gives
 * the plain stream, a version byte followed by records that begin with their length and type;
 * EncipherChunks cuts it into chunks of at most 1024 plain bytes, each behind two little-endian
 * lengths, and Save writes the result. The tests compare saved files with what openssl deciphers,
 * load them into a second database, and feed Load edited data to see which error ends it. They
 * share a temporary folder per test, and some count its entries, so helper files left there
 * matter.
 */
#include "model/CUADatabase.h"

#include "model/CUADICOMEntry.h"
#include "model/CUAManualStudyEntry.h"
#include "model/CUAStudyEntry.h"
#include "model/TrackingFileKey.h"
#include "model/tests/ModelTestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

using model_test::FileExists;
using model_test::ReadBytes;
using model_test::WriteBytes;

// Reads a little-endian number without a bounds check, so callers must know that four bytes follow
// offset; 00 04 00 00 gives 1024. The top byte is widened first, because a byte promoted to int
// and shifted by 24 could reach the sign bit.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (uint32_t{bytes[offset + 3]} << 24);
}

// Overwrites four bytes in place, low byte first, and never grows the vector: 1025 becomes 01 04
// 00 00.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// All files share one series UID, so they gather in a single series. Sizes grow by 4096 per file:
// the third, i = 2, has 12288 bytes, which the round trip checks after loading.
std::unique_ptr<CUAStudyEntry> MakeStudy(const std::string& uid, int files) {
    auto study = std::make_unique<CUAStudyEntry>();
    study->StudyInstanceUID = uid;
    for (int i = 0; i < files; ++i) {
        auto file = std::make_unique<CUADICOMEntry>();
        file->StudyInstanceUID = uid;
        file->SeriesInstanceUID = uid + ".1";
        file->SOPInstanceUID = uid + ".1." + std::to_string(i);
        file->PatientName = "Patient^Secret";
        file->FilePath = "/studies/" + uid + "/" + std::to_string(i);
        file->FileSizeBytes = 4096u * (i + 1);
        study->AddDICOMEntry(std::move(file));
    }
    return study;
}

std::unique_ptr<CUAProcess> MakeProcess(int32_t id, const std::string& message = "") {
    auto process = std::make_unique<CUAProcess>();
    process->ProcessId = id;
    process->RemoteHost = "halvyn.example";
    process->RemotePort = 443;
    process->UserName = "jdoe";
    process->ApiKey = "access-code";
    process->Message = message;
    return process;
}

class TrackingFile : public model_test::TempFolderTest {
protected:
    // Expects Load to fail with a CUADatabaseError and to leave the entries as they were.
    void ExpectLoadFails(const std::string& path, const std::string& textPart = "") {
        // The entry already present shows that a failing Load neither drops entries nor keeps
        // records it read before the error.
        CUADatabase database;
        database.Entries.push_back(MakeProcess(1));
        try {
            database.Load(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const CUADatabaseError& e) {
            // An empty textPart is found at position 0 of any message, so the default checks the
            // error type alone.
            EXPECT_NE(std::string(e.what()).find(textPart), std::string::npos) << e.what();
        }
        EXPECT_EQ(database.Entries.size(), 1u);
        EXPECT_EQ(database.Path, "");
    }

    // Deciphers a saved tracking file chunk by chunk with openssl and returns the plain stream.
    std::vector<uint8_t> DecipherWithOpenssl(const std::vector<uint8_t>& stored) {
        // ECB carries no state from block to block, so each chunk can be deciphered by itself. The
        // chunk files stay in the test folder, so a test that counts the folder's entries must not
        // call this first.
        const auto key = tracking_file::Key();
        const std::string keyHex = model_test::ToHex({key.begin(), key.end()});
        std::vector<uint8_t> plain;
        size_t offset = 0;
        int chunk = 0;
        while (offset < stored.size()) {
            const uint32_t p = U32At(stored, offset);
            const uint32_t c = U32At(stored, offset + 4);
            // EXPECT and not ASSERT, since gtest's fatal checks need a function returning void.
            // The cipher length is the plain length rounded up to whole 8-byte blocks: 77 gives
            // (77 + 7) / 8 * 8 = 80.
            EXPECT_GE(p, 1u);
            EXPECT_LE(p, 1024u);
            EXPECT_EQ(c, (p + 7) / 8 * 8);
            const std::string in = PathOf("chunk" + std::to_string(chunk) + ".bin");
            const std::string out = in + ".plain";
            WriteBytes(in, {stored.begin() + offset + 8, stored.begin() + offset + 8 + c});
            int status = 0;
            // OpenSSL 3 keeps Blowfish in the legacy provider, and naming one provider stops the
            // default one from loading by itself, so both are named. With -nopad the filling stays
            // in the output for the loop below to check.
            model_test::RunCommand("openssl enc -bf-ecb -d -nopad -provider legacy -provider default -K " +
                                       keyHex + " -in " + in + " -out " + out,
                                   status);
            EXPECT_EQ(status, 0);
            const auto block = ReadBytes(out);
            EXPECT_EQ(block.size(), c);
            for (size_t i = p; i < block.size(); ++i) {
                EXPECT_EQ(block[i], 0) << "padding of chunk " << chunk;
            }
            // The minimum keeps the range inside block when openssl failed and wrote less than p
            // bytes.
            plain.insert(plain.end(), block.begin(), block.begin() + std::min<size_t>(p, block.size()));
            offset += 8 + c;
            ++chunk;
        }
        return plain;
    }

    // Saves a stored container built from an arbitrary plain stream.
    std::string WriteStored(const std::string& name, const std::vector<uint8_t>& plain) {
        const std::string path = PathOf(name);
        // Enciphering after the edit gives intact chunks, so a changed plain stream gets past the
        // chunk checks to the record reader.
        WriteBytes(path, CUADatabase::EncipherChunks(plain));
        return path;
    }
};

// One plain byte is filled up to an 8-byte block behind the 8-byte chunk header, 16 bytes in all.
// FileSize counts the plain stream, hence 1 and not 16, and loading a .dat file leaves it in
// place.
TEST_F(TrackingFile, EmptyDatabaseIsOneChunkOfTheVersionByte) {
    CUADatabase database;
    database.Path = PathOf("1.dat");
    ASSERT_TRUE(database.Save());
    const auto stored = ReadBytes(database.Path);
    ASSERT_EQ(stored.size(), 16u);
    EXPECT_EQ(U32At(stored, 0), 1u);
    EXPECT_EQ(U32At(stored, 4), 8u);
    EXPECT_EQ(DecipherWithOpenssl(stored), std::vector<uint8_t>{1});

    CUADatabase loaded;
    loaded.Load(database.Path);
    EXPECT_TRUE(loaded.Entries.empty());
    EXPECT_EQ(loaded.FileSize, 1u);
    EXPECT_EQ(loaded.Path, database.Path);
    EXPECT_TRUE(FileExists(database.Path));
}

TEST_F(TrackingFile, ChunksSplitAtExactly1024PlainBytesAndOpensslAgrees) {
    // One version byte and one process record of 65 + message bytes.
    struct Case {
        size_t plainSize;
        std::vector<std::pair<uint32_t, uint32_t>> chunks;
    };
    const Case cases[] = {
        {1024, {{1024, 1024}}},
        {1025, {{1024, 1024}, {1, 8}}},
        {2048 + 77, {{1024, 1024}, {1024, 1024}, {77, 80}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainSize);
        CUADatabase database;
        // The message takes what the version byte and a record with an empty message leave over.
        // With the 65 bytes named above, 1024 needs 1024 - 1 - 65 = 958 characters; one more
        // spills a single byte into a second chunk.
        const size_t messageSize = c.plainSize - 1 - MakeProcess(9)->GetSerializedSize();
        database.Entries.push_back(MakeProcess(9, std::string(messageSize, 'm')));
        database.Path = PathOf("chunks.dat");
        ASSERT_TRUE(database.Save());
        const auto stored = ReadBytes(database.Path);
        size_t offset = 0;
        for (const auto& [p, cipherLength] : c.chunks) {
            ASSERT_LT(offset + 8, stored.size());
            EXPECT_EQ(U32At(stored, offset), p);
            EXPECT_EQ(U32At(stored, offset + 4), cipherLength);
            offset += 8 + cipherLength;
        }
        EXPECT_EQ(offset, stored.size());
        const auto plain = database.SerializeRecords();
        ASSERT_EQ(plain.size(), c.plainSize);
        EXPECT_EQ(DecipherWithOpenssl(stored), plain);

        CUADatabase loaded;
        loaded.Load(database.Path);
        ASSERT_EQ(loaded.Entries.size(), 1u);
        EXPECT_EQ(static_cast<CUAProcess*>(loaded.GetEntry(0))->Message.size(), messageSize);
        EXPECT_EQ(loaded.FileSize, c.plainSize);
    }
}

TEST_F(TrackingFile, EveryRecordTypeRoundTripsInFileOrder) {
    // The 3000 bytes show up below as a TotalSizeKB of 2, since 3000 / 1024 is rounded down.
    model_test::WriteBytes(PathOf("clip.avi"), std::vector<uint8_t>(3000, 7));
    CUADatabase database;
    database.Entries.push_back(MakeStudy("1.2.3", 3));
    auto manual = std::make_unique<CUAManualStudyEntry>();
    manual->StudyInstanceUID = "2.25.9";
    manual->StudyType = "video";
    manual->AddFile(folder + "/", "clip.avi");
    manual->FileMetas[0] = "{\"codec\":\"x\"}";
    database.Entries.push_back(std::move(manual));
    database.Entries.push_back(MakeProcess(1));
    auto excluded = MakeStudy("9.9.9", 1);
    // An excluded study is left out of the file, so the six entries here become five records.
    excluded->SetExcluded(true);
    database.Entries.push_back(std::move(excluded));
    database.Entries.push_back(std::make_unique<CUAEntry>());
    database.Entries.push_back(MakeProcess(2));
    database.Path = PathOf("order.dat");
    ASSERT_TRUE(database.Save());

    // Nothing of the patient data is readable on disk, and no working copy is left.
    const auto stored = ReadBytes(database.Path);
    const std::string storedText(stored.begin(), stored.end());
    EXPECT_EQ(storedText.find("Patient^Secret"), std::string::npos);
    EXPECT_EQ(storedText.find("access-code"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2)
        << "only clip.avi and order.dat";

    CUADatabase loaded;
    loaded.Entries.push_back(MakeProcess(0)); // Load appends
    loaded.Load(database.Path);
    ASSERT_EQ(loaded.Entries.size(), 6u);
    // In order: the process added before loading, the study, the manual study, process 1, the
    // plain CUAEntry and process 2. The casts below rely on these types, as static_cast checks
    // nothing.
    const uint16_t types[] = {4, 1, 99, 4, 0, 4};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(loaded.GetEntry(i)->GetType(), types[i]) << i;
    }
    EXPECT_EQ(loaded.GetEntry(6), nullptr);
    auto* study = static_cast<CUAStudyEntry*>(loaded.GetEntry(1));
    EXPECT_EQ(study->GetStudyInstanceUID(), "1.2.3");
    ASSERT_EQ(study->GetSeriesEntry(0)->DICOMEntries.size(), 3u);
    EXPECT_EQ(study->GetSeriesEntry(0)->GetDICOMEntry(2)->FileSizeBytes, 3u * 4096);
    auto* loadedManual = static_cast<CUAManualStudyEntry*>(loaded.GetEntry(2));
    EXPECT_EQ(loadedManual->GetFileMeta(0), "{\"codec\":\"x\"}");
    EXPECT_EQ(loadedManual->TotalSizeKB, 2u);

    std::vector<CUAProcess*> processes;
    loaded.GetProcessEntries(processes);
    ASSERT_EQ(processes.size(), 3u);
    EXPECT_EQ(processes[0]->ProcessId, 0);
    EXPECT_EQ(processes[1]->ProcessId, 1);
    EXPECT_EQ(processes[2]->ProcessId, 2);
    EXPECT_EQ(processes[1]->ApiKey, "access-code");

    // Saving what was loaded gives the same plain stream (less the record added before).
    loaded.Entries.erase(loaded.Entries.begin());
    database.Entries.erase(database.Entries.begin() + 3); // the excluded study
    EXPECT_EQ(loaded.SerializeRecords(), database.SerializeRecords());
}

TEST_F(TrackingFile, UnknownRecordTypesAreSkippedAndOtherVersionsHoldNothing) {
    CUADatabase source;
    source.Entries.push_back(MakeProcess(1));
    source.Entries.push_back(MakeProcess(2));
    auto plain = source.SerializeRecords();
    // The version byte and the four-byte record length come before the type. The length stays
    // intact, which lets Load step over this record to the next.
    plain[1 + 4] = 42; // the first record becomes a type nobody knows
    CUADatabase loaded;
    loaded.Load(WriteStored("unknown.dat", plain));
    ASSERT_EQ(loaded.Entries.size(), 1u);
    EXPECT_EQ(static_cast<CUAProcess*>(loaded.GetEntry(0))->ProcessId, 2);

    // Process 2 is still in the stream and loaded a moment ago, so the empty result comes from the
    // version byte alone, and without an error.
    plain[0] = 2;
    CUADatabase other;
    other.Load(WriteStored("version2.dat", plain));
    EXPECT_TRUE(other.Entries.empty());
}

TEST_F(TrackingFile, PlainWorkingCopiesAreReadAndRemoved) {
    CUADatabase source;
    source.Entries.push_back(MakeProcess(5));
    const auto plain = source.SerializeRecords();
    for (const char* name : {"x.tracke", "x.datd"}) {
        SCOPED_TRACE(name);
        const std::string path = PathOf(name);
        // Written without EncipherChunks: the suffix alone tells Load to take the bytes as they
        // are.
        WriteBytes(path, plain);
        CUADatabase loaded;
        loaded.Load(path);
        ASSERT_EQ(loaded.Entries.size(), 1u);
        EXPECT_EQ(static_cast<CUAProcess*>(loaded.GetEntry(0))->ProcessId, 5);
        EXPECT_FALSE(FileExists(path));
    }
    // The suffix is matched exactly: in capitals the file is taken as enciphered (and this one
    // is not), and it is not deleted.
    const std::string upper = PathOf("x.TRACKE");
    WriteBytes(upper, plain);
    // Taken as a chunk header, the version byte 1 and the low three bytes of the record length
    // give a plain length of 1 + 256 * length. With a record head of 9 bytes that is at least
    // 2305, above the limit of 1024.
    ExpectLoadFails(upper, "damaged");
    EXPECT_TRUE(FileExists(upper));
}

TEST_F(TrackingFile, MissingOrUnusablePathsAreErrors) {
    {
        CUADatabase database;
        // Caught here because ExpectLoadFails does not look at the error code; 2 is
        // ERROR_FILE_NOT_FOUND.
        try {
            database.Load(PathOf("missing.dat"));
            FAIL() << "no error";
        } catch (const CUADatabaseError& e) {
            EXPECT_EQ(e.Win32Error(), 2u);
            EXPECT_NE(std::string(e.what()).find("CUADatabase::Load - Unable to read database file <"),
                      std::string::npos);
        }
        EXPECT_FALSE(FileExists(PathOf("missing.dat"))) << "nothing is created";
    }
    ExpectLoadFails(folder, "Unable to read");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // Load has to refuse it without waiting.
    ASSERT_EQ(::mkfifo(PathOf("fifo.dat").c_str(), 0600), 0);
    ExpectLoadFails(PathOf("fifo.dat"), "Unable to read"); // and does not hang
    WriteBytes(PathOf("empty.dat"), {});
    ExpectLoadFails(PathOf("empty.dat"), "empty");
}

TEST_F(TrackingFile, FailedSaveKeepsThePreviousFileAndLeavesNothingBehind) {
    CUADatabase database;
    EXPECT_FALSE(database.Save()) << "no path";

    database.Entries.push_back(MakeStudy("1.2.3", 2));
    database.Path = PathOf("nowhere/1.dat");
    EXPECT_FALSE(database.Save());
    EXPECT_FALSE(FileExists(PathOf("nowhere")));

    // A folder in the way of the rename: the save fails, the folder and its content stay, and
    // the temporary file is gone.
    std::filesystem::create_directory(PathOf("busy.dat"));
    WriteBytes(PathOf("busy.dat/keep"), {1, 2, 3});
    database.Path = PathOf("busy.dat");
    EXPECT_FALSE(database.Save());
    EXPECT_EQ(ReadBytes(PathOf("busy.dat/keep")), (std::vector<uint8_t>{1, 2, 3}));
    // A leftover temporary file would be counted here beside busy.dat.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

    // A successful save replaces the previous file as a whole.
    database.Path = PathOf("2.dat");
    ASSERT_TRUE(database.Save());
    database.Entries.push_back(MakeProcess(3));
    ASSERT_TRUE(database.Save());
    CUADatabase loaded;
    loaded.Load(database.Path);
    EXPECT_EQ(loaded.Entries.size(), 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 2);
}

TEST_F(TrackingFile, DamagedFilesEndInAnError) {
    CUADatabase source;
    source.Entries.push_back(MakeStudy("1.2.3", 40)); // several chunks
    source.Entries.push_back(MakeProcess(1));
    // The padding case needs filling bytes in the last chunk. If the size is a multiple of 8, one
    // message character leaves a remainder of 1.
    if (source.SerializeRecords().size() % 8 == 0) {
        static_cast<CUAProcess*>(source.GetEntry(1))->Message = "x"; // the last chunk needs padding
    }
    const auto plain = source.SerializeRecords();
    ASSERT_NE(plain.size() % 8, 0u);
    const auto stored = CUADatabase::EncipherChunks(plain);
    // A full chunk takes 8 + 1024 = 1032 bytes, so above 3000 a third chunk starts at 2064, as the
    // cuts there need. On shorter data resize would add bytes instead of cutting.
    ASSERT_GT(stored.size(), 3000u);
    // This length includes the record's own head, so the process record starts at 1 + studySize.
    const size_t studySize = U32At(plain, 1);

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        bool editPlain; // edit the plain stream (then encipher) or the stored container
        Edit edit;
        const char* text;
    };
    const Case cases[] = {
        {"cut inside the first chunk header", false, [](auto& b) { b.resize(5); }, "cut short"},
        {"cut inside the first chunk", false, [](auto& b) { b.resize(8 + 500); }, "cut short"},
        {"cut inside a later chunk header", false, [](auto& b) { b.resize(2 * 1032 + 3); }, "cut short"},
        {"cut at a chunk boundary", false, [](auto& b) { b.resize(2 * 1032); }, "damaged"},
        {"plain length 0", false, [](auto& b) { PutU32(b, 0, 0); }, "lengths 0/1024"},
        {"plain length 1025", false, [](auto& b) { PutU32(b, 0, 1025); }, "lengths 1025/1024"},
        {"cipher length huge", false, [](auto& b) { PutU32(b, 4, 0x7FFFFFF8); }, "lengths"},
        {"cipher length not rounded", false, [](auto& b) { PutU32(b, 1032 + 4, 1020); }, "lengths"},
        {"bytes after the last chunk", false, [](auto& b) { b.push_back(0); }, "cut short"},
        {"padding that is not zero", false, [](auto& b) { b[b.size() - 1] ^= 0x40; }, "padding"},
        {"record length below a head", true, [](auto& b) { PutU32(b, 1, 8); }, "has length 8"},
        {"record length past the end", true, [&](auto& b) { PutU32(b, 1, static_cast<uint32_t>(b.size())); },
         "has length"},
        {"record length huge", true, [](auto& b) { PutU32(b, 1, 0xFFFFFFFF); }, "has length"},
        {"stream cut inside a record", true, [](auto& b) { b.resize(b.size() - 3); }, "has length"},
        {"stray bytes after the records", true,
         [](auto& b) {
             b.insert(b.end(), {1, 2, 3});
         },
         "stray"},
        {"text longer than its record", true, [](auto& b) { PutU32(b, 10, 0x100000); }, "text runs past"},
        {"series length past the study", true,
         [&](auto& b) { PutU32(b, 1 + 9 + 4 + 5 + 4, static_cast<uint32_t>(studySize)); }, "nested record"},
        {"file count beyond the series", true,
         [](auto& b) { PutU32(b, 1 + 9 + 4 + 5 + 4 + 9 + 4 + 7 + 4, 41); }, "type 1"},
        {"process record shortened by one", true,
         [&](auto& b) {
             // One byte less is still a plausible length, so the error comes from reading the
             // fields and names the type, not the length.
             const size_t at = 1 + studySize;
             PutU32(b, at, U32At(b, at) - 1);
         },
         "type 4"},
        {"no version byte", true, [](auto& b) { b.clear(); }, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.editPlain ? plain : stored;
        c.edit(bytes);
        const std::string path = PathOf("damaged.dat");
        WriteBytes(path, c.editPlain ? (bytes.empty() ? bytes : CUADatabase::EncipherChunks(bytes)) : bytes);
        ExpectLoadFails(path, c.text);
    }
}

} // namespace
