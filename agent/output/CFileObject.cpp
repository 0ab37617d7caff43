/*
 * Gives a file's size on the disc in whole sectors and copies its content into staging storage.
 * CopyToStorage reads the file at Path and writes it as a stream named by GetName, logging the
 * cause of each failure before it returns false.
 */
#include "output/CFileObject.h"
#include "platform/core/FileStream.h"

#include <sys/stat.h>

#include <iterator>
#include <vector>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/disc/DiscMastering.h"

namespace {
constexpr uint64_t kSector = 2048;
}

CFileObject::CFileObject(std::string path, CLog* logger, std::string root)
    : CBaseObject(logger, std::move(path), std::move(root)) {}

uint64_t CFileObject::GetSize() {
    struct stat info {};
    if (::stat(Path.c_str(), &info) != 0 || info.st_size <= 0)
        return 0;
    // The division rounds down and one sector is added: 5000 bytes give (2 + 1) * 2048 = 6144. An
    // exact multiple also gets the extra sector, so 2048 bytes give 4096.
    return (static_cast<uint64_t>(info.st_size) / kSector + 1) * kSector;
}

bool CFileObject::CopyToStorage(CLog* logger, platform::disc::StagingStorage& storage) {
    static const char* const where = "CFileObject::CopyToStorage";
    LogTo(logger, kLogInfo, Path);
    const std::string name = GetName();
    LogTo(logger, kLogInfo, name);
    platform::InputFileStream in(Path);
    if (!in) {
        LogTo(logger, kLogError,
              StringFormat("%s - Cannot open <%s>; it would be missing from the disc", where, Path.c_str()));
        return false;
    }
    // The whole file is held in memory because CreateStream is given one buffer with its length.
    // An empty file still reaches that call, with size 0.
    std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        LogTo(logger, kLogError, StringFormat("%s - Read error on <%s>", where, Path.c_str()));
        return false;
    }
    const platform::disc::HRESULT result = storage.CreateStream(name, content.data(), content.size());
    if (platform::disc::Failed(result)) {
        LogTo(logger, kLogError,
              StringFormat("%s - Error while creating stream <%s> : 0x%08x", where, name.c_str(),
                           static_cast<uint32_t>(result)));
        return false;
    }
    return true;
}
