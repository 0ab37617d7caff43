// The ISO 9660 image with Joliet names (libisofs) of files and folders on disk; every addition is
// checked and counted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/LinkBound.h"
#include "platform/disc/DiscTypes.h"
#include "platform/disc/ImageStream.h"

namespace platform::disc {

class FileSystemImage {
public:
    FileSystemImage();
    ~FileSystemImage();
    FileSystemImage(const FileSystemImage&) = delete;
    FileSystemImage& operator=(const FileSystemImage&) = delete;

    [[nodiscard]] HRESULT Create();
    void SetFileSystemsToCreate(int fileSystems) { m_fileSystems = fileSystems; }
    void SetVolumeName(std::string name) { m_volumeName = std::move(name); }
    // Capacity of the media type (0: unlimited).
    [[nodiscard]] HRESULT ChooseImageDefaultsForMediaType(int32_t mediaType);
    // Checks that the image has a root to add to.
    [[nodiscard]] HRESULT GetRoot();
    // Adds a file, or a folder with everything below it, under the root (`includeBaseDirectory`:
    // the folder itself, else only its content). Every file must be readable; a failure adds
    // nothing. Below the source, links that lead outside the bound folder (the source itself when
    // none is set), to a folder or to nothing are left out.
    [[nodiscard]] HRESULT AddTree(const std::string& sourcePath, bool includeBaseDirectory);
    // The folder whose links AddTree follows: the folder a disc is made of.
    void SetLinkBound(std::string folder) { m_linkBound = std::move(folder); }
    // Lays the image out; fails when it would not fit the media.
    [[nodiscard]] HRESULT CreateResultImage();
    // The image to write; the image object must not be used afterwards.
    [[nodiscard]] HRESULT GetImageStream(std::shared_ptr<ImageStream>& stream);

    int64_t FileCount() const { return m_files; }
    const std::string& LastError() const { return m_lastError; }

private:
    [[nodiscard]] HRESULT AddFolderContent(void* isoDir, const std::string& folder, const LinkBound& bound,
                                           int64_t& files, int64_t& dirs);
    void* m_image = nullptr; // IsoImage*
    int m_fileSystems = kFileSystemIso9660 | kFileSystemJoliet;
    std::string m_volumeName;
    std::string m_linkBound;
    int64_t m_freeBlocks = 0;
    int64_t m_files = 0;
    int64_t m_directories = 0;
    int64_t m_sectors = 0;
    bool m_resultCreated = false;
    std::string m_lastError;
};

} // namespace platform::disc
