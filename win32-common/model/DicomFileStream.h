// A DCMTK input stream over the bytes of a file already open (FileBytes): DCMTK reads the file
// from the head and buffer the caller and the guard use, without opening it again. A value DCMTK
// leaves in the file until it is asked for is read later from the file's path, as with its own
// file stream.
#pragma once

#include "model/FileBytes.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <cstdint>
#include <string>

// The producer under DicomFileStream: reads, skips and puts back within the file's bytes.
class FileBytesProducer : public DcmProducer {
public:
    explicit FileBytesProducer(FileBytes& bytes);

    OFBool good() const override { return Status.good(); }
    OFCondition status() const override { return Status; }
    OFBool eos() override { return Position >= Bytes.FileSize(); }
    offile_off_t avail() override;
    offile_off_t read(void* buffer, offile_off_t length) override;
    offile_off_t skip(offile_off_t length) override;
    void putback(offile_off_t count) override;

private:
    FileBytes& Bytes;
    uint64_t Position = 0;
    OFCondition Status;
};

// Holds the producer of a DicomFileStream: as its first base, it is made before the stream that
// reads from it.
struct FileBytesProducerHolder {
    explicit FileBytesProducerHolder(FileBytes& bytes) : Producer(bytes) {}
    FileBytesProducer Producer;
};

class DicomFileStream : private FileBytesProducerHolder, public DcmInputStream {
public:
    // The file at `path`, read through `bytes` (which must outlive the stream).
    DicomFileStream(FileBytes& bytes, const std::string& path);

    DcmInputStreamFactory* newFactory() const override;

private:
    std::string Path;
};
