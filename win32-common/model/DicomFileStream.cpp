/*
 * Presents the bytes of an open file to DCMTK as a producer with a position that reading and
 * skipping advance and putback moves back. An error is kept in Status, after which avail() reports
 * 0 and so reads and skips yield nothing.
 */
#include "model/DicomFileStream.h"

#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrmf.h>

#include <algorithm>

FileBytesProducer::FileBytesProducer(FileBytes& bytes)
    : Bytes(bytes), Status(bytes.IsOpen() ? EC_Normal : EC_InvalidStream) {}

offile_off_t FileBytesProducer::avail() {
    if (!Status.good())
        return 0;
    // The min keeps the unsigned subtraction from wrapping round should the position lie past the
    // file's size.
    return static_cast<offile_off_t>(Bytes.FileSize() - std::min(Position, Bytes.FileSize()));
}

offile_off_t FileBytesProducer::read(void* buffer, offile_off_t length) {
    // A negative length counts as 0 and a long one is cut to what is left: 100 asked with 30 left
    // reads 30.
    const auto count =
        static_cast<uint64_t>(std::min<offile_off_t>(std::max<offile_off_t>(length, 0), avail()));
    if (count == 0)
        return 0;
    if (!Bytes.Copy(Position, static_cast<unsigned char*>(buffer), count)) {
        // The file shrank or could not be read since it was opened.
        Status = EC_InvalidStream;
        return 0;
    }
    Position += count;
    return static_cast<offile_off_t>(count);
}

offile_off_t FileBytesProducer::skip(offile_off_t length) {
    const offile_off_t count = std::min<offile_off_t>(std::max<offile_off_t>(length, 0), avail());
    Position += static_cast<uint64_t>(count);
    return count;
}

void FileBytesProducer::putback(offile_off_t count) {
    if (!Status.good() || count <= 0)
        return;
    if (static_cast<uint64_t>(count) > Position) {
        // Putting back 12 bytes at position 10 fails and leaves the position at 10.
        Status = EC_PutbackFailed;
        return;
    }
    Position -= static_cast<uint64_t>(count);
}

DicomFileStream::DicomFileStream(FileBytes& bytes, const std::string& path)
    : FileBytesProducerHolder(bytes), DcmInputStream(&Producer), Path(path) {}

DcmInputStreamFactory* DicomFileStream::newFactory() const {
    // Through a compression filter no offset in the file stands for a value.
    if (currentProducer() != &Producer)
        return nullptr;
    return new DcmInputFileStreamFactory(OFFilename(Path.c_str()), tell());
}
