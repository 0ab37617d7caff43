// Which study each queued upload block carries, so that the progress window can name the study
// whose bytes are being sent rather than the first one of the upload.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The texts a study is shown with.
struct UploadStudyLabel {
    std::string PatientName;
    std::string Description;
};

// Filled on the upload thread as blocks are queued, read on the dialog's thread.
class UploadStudyMap {
public:
    // The bytes of a block before `End` (and from the end of the span before) belong to `Study`.
    struct Span {
        int64_t End = 0;
        UploadStudyLabel Study;
    };

    void Assign(int jobIndex, std::vector<Span> spans);
    // The study `offset` bytes into the block of `jobIndex` (its last one at or past its end);
    // false when the block's studies are not known (a block of an earlier run).
    bool StudyAt(int jobIndex, int64_t offset, UploadStudyLabel& study) const;

private:
    mutable std::mutex m_mutex;
    std::map<int, std::vector<Span>> m_blocks;
};
