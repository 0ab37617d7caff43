// The guard every load of an outside DICOM file goes through, before DCMTK reads a byte of it.
// DCMTK reads one level of nested sequences and items per level of its own call stack, so a file
// of a few hundred KB nested some thousands of levels deep ends the process; and it leaves long
// values of a plain file in the file until they are asked for, but cannot do so for a deflated
// stream: there it allocates every declared length up front, so one damaged length would ask for
// gigabytes while only judging the file. The check walks the element headers (meta group, then the
// data set in its transfer syntax, inflated when deflated) without DCMTK.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "DovrelBase/cpp/Outcome.h"

class FileBytes;

class DicomLengthCheck {
public:
    // The deepest nesting of sequences a file may have: deeper ones are refused.
    static constexpr int kMaxNesting = 64;

    // Success when the file can be loaded: its sequences nest no deeper than DCMTK reads safely (read
    // as DCMTK reads them: a value of a representation it does not know as unknown, a deflated data
    // set as raw deflate data), it costs DCMTK no more list walks than a real file (elements out
    // of order, searches for private creators), and (when deflated) no value asks for more memory
    // than the file holds nor does the data set inflate beyond a real image (64 MB or 200 times its
    // compressed size, never beyond 256 MB); a
    // DICOMDIR (a file holding directory records) only with `directoryRecords`. Otherwise a failure
    // whose words give the reason (element and lengths, the depth, the cost, the sizes, or the
    // DICOMDIR).
    static Outcome Fits(const std::string& path, bool directoryRecords = true);
    // The same for a file the caller has open and reads through `bytes`: the check reads no byte
    // the caller read already, and leaves what it read in `bytes` for the caller's own reading.
    static Outcome Fits(const std::string& path, FileBytes& bytes, bool directoryRecords = true);

    // DcmFileFormat::loadFile of `path` (syntax and group lengths as the file has them) once Fits
    // accepts it; a DICOMDIR (a file holding directory records) only with `directoryRecords`. A
    // refusal, or an exception of the toolkit while it reads, is a failed condition whose text names
    // the cause.
    static OFCondition LoadFile(DcmFileFormat& file, const std::string& path, Uint32 maxReadLength = 4096,
                                E_FileReadMode readMode = ERM_autoDetect, bool directoryRecords = false);

    // Success when the elements of the file's data set end inside the file: no value declares more
    // bytes than the file still holds, and the file does not end inside an element's head. A file
    // cut short (a part of it missing at its end) fails, with the element named in the words. A
    // file whose syntax its meta group does not name, or a deflated one, is not judged here
    // (success).
    static Outcome EndsInside(const std::string& path);

    // The failed condition of a file Fits refused, and of one the toolkit threw at while reading
    // or using it; each names the cause.
    static OFCondition Refusal(const std::string& reason);
    static OFCondition ReadFailure(const std::exception& error);
};
