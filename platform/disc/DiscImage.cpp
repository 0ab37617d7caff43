// The image: an ISO 9660 file system with Joliet names, built with libisofs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/disc/DiscScript.h"
#include "platform/disc/FileSystemImage.h"
#include "platform/disc/ImageStream.h"
#include "platform/disc/LibraryInit.h"

namespace platform::disc {

namespace fs = std::filesystem;

namespace {

// Builds an ISO image tree from files and folders on disk, measures it and hands it out as a
// stream to be written. The usual order is Create, ChooseImageDefaultsForMediaType, one or more
// AddTree calls, CreateResultImage, then GetImageStream; without an image the last three give
// kDiscImageNotReady. AddTree keeps the file and folder counts, and CreateResultImage turns the
// tree into a sector count and holds it against the media's capacity. The libisofs image is
// reference counted and shared by FileSystemImage and its streams.
IsoImage* AsImage(void* image) {
    return static_cast<IsoImage*>(image);
}

// libisofs returns negative ints, while its error constants are hex literals too large for int, so
// both sides are compared as unsigned. A code without a match becomes kFail.
HRESULT FromIsoError(int code) {
    if (static_cast<unsigned>(code) == (unsigned)ISO_NODE_NAME_NOT_UNIQUE)
        return kDiscNameNotUnique;
    if (static_cast<unsigned>(code) == (unsigned)ISO_FILE_DOESNT_EXIST)
        return kFileNotFound;
    if (static_cast<unsigned>(code) == (unsigned)ISO_FILE_ACCESS_DENIED)
        return kAccessDenied;
    if (static_cast<unsigned>(code) == (unsigned)ISO_OUT_OF_MEM)
        return kOutOfMemory;
    return kFail;
}

std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    // "/a/b//" is cut to "/a/b" and gives "b". Stopping at one character keeps back() off an empty
    // string.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// True when the file can be opened for reading (so its data will be there at write time).
bool IsReadableFile(const std::string& path) {
    // A failed open leaves its reason in errno, which the callers put into m_lastError.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Capacity in sectors of a media type (0: no limit).
int64_t CapacityOf(int32_t mediaType) {
    // Sectors are 2048 bytes, so 2295104 of them are 4,700,372,992 bytes. Types not listed here,
    // kMediaDisk among them, get 0 and so no size check.
    switch (static_cast<MediaType>(mediaType)) {
    case kMediaCdR:
    case kMediaCdRw:
        return 359847;
    case kMediaDvdRam:
    case kMediaDvdPlusR:
    case kMediaDvdPlusRw:
    case kMediaDvdDashR:
    case kMediaDvdDashRw:
        return 2295104;
    case kMediaDvdPlusRDualLayer:
    case kMediaDvdDashRDualLayer:
    case kMediaDvdPlusRwDualLayer:
        return 4173824;
    case kMediaBdR:
    case kMediaBdRe:
        return 12219392;
    default:
        return 0;
    }
}

} // namespace

ImageStream::~ImageStream() {
    if (m_image)
        iso_image_unref(AsImage(m_image));
}

FileSystemImage::FileSystemImage() = default;

// Drops this object's reference only; the image lives on while a stream from GetImageStream still
// holds its own.
FileSystemImage::~FileSystemImage() {
    if (m_image)
        iso_image_unref(AsImage(m_image));
}

HRESULT FileSystemImage::Create() {
    if (HRESULT scripted = ScriptedResult(Step::ImageCreate); Failed(scripted))
        return scripted;
    if (!InitializeLibraries())
        return kFail;
    IsoImage* image = nullptr;
    if (iso_image_new(m_volumeName.c_str(), &image) < 0 || !image)
        return kOutOfMemory;
    iso_tree_set_follow_symlinks(image, 1);
    iso_tree_set_ignore_hidden(image, 0);
    m_image = image;
    return kOk;
}

// Only stores the limit, which CreateResultImage tests, so it has to be called before that.
// Unknown types succeed too and set no limit.
HRESULT FileSystemImage::ChooseImageDefaultsForMediaType(int32_t mediaType) {
    m_freeBlocks = CapacityOf(mediaType);
    return kOk;
}

HRESULT FileSystemImage::GetRoot() {
    if (HRESULT scripted = ScriptedResult(Step::ImageRoot); Failed(scripted))
        return scripted;
    if (!m_image || !iso_image_get_root(AsImage(m_image)))
        return kDiscImageNotReady;
    return kOk;
}

// Adds the content of one folder and calls itself for each subfolder, stopping at the first
// failure. Nodes added before a failure stay in the tree; removing them is left to AddTree. The
// counts go to the caller's variables, not to the members.
HRESULT FileSystemImage::AddFolderContent(void* isoDir, const std::string& folder, const LinkBound& bound,
                                          int64_t& files, int64_t& dirs) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    // The error_code overloads do not throw: a folder that cannot be opened, or a listing that
    // breaks off, ends the loop and is reported below.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error) {
        m_lastError = "cannot read folder <" + folder + ">: " + error.message();
        return kAccessDenied;
    }
    // Directory listings come in no fixed order; sorting makes the same folder give the same
    // sequence of additions each time.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& entry : entries) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (!LinkBound::Follows(bound.Judge(path)))
            continue; // the disc file tree names what it leaves out
        // Follows links, so a link to a folder is added as a folder under the link's name. If the
        // type cannot be read this is false, and the readability check below reports the entry.
        if (entry.is_directory(error)) {
            IsoDir* child = nullptr;
            const int rc = iso_tree_add_new_dir(static_cast<IsoDir*>(isoDir), name.c_str(), &child);
            if (rc < 0) {
                m_lastError = "cannot add folder <" + path + ">";
                return FromIsoError(rc);
            }
            ++dirs;
            // The same bound goes down to every level, so links deep in the tree are judged by the
            // bound of the whole tree and not by their own folder.
            if (HRESULT result = AddFolderContent(child, path, bound, files, dirs); Failed(result))
                return result;
        } else {
            if (!IsReadableFile(path)) {
                m_lastError = "cannot read file <" + path + ">: " + std::strerror(errno);
                return kAccessDenied;
            }
            IsoNode* node = nullptr;
            const int rc =
                iso_tree_add_node(AsImage(m_image), static_cast<IsoDir*>(isoDir), path.c_str(), &node);
            if (rc < 0) {
                m_lastError = "cannot add file <" + path + ">";
                return FromIsoError(rc);
            }
            ++files;
        }
    }
    return kOk;
}

HRESULT FileSystemImage::AddTree(const std::string& source, bool includeBaseDirectory) {
    // libisofs reads its files by absolute path.
    std::error_code absoluteError;
    const std::string sourcePath = fs::absolute(source, absoluteError).string();
    if (HRESULT scripted = ScriptedResult(Step::AddTree); Failed(scripted)) {
        m_lastError = "scripted failure";
        return scripted;
    }
    // Once CreateResultImage has succeeded the tree is closed, because a later addition would make
    // the measured m_sectors wrong.
    if (!m_image || m_resultCreated)
        return kDiscImageNotReady;
    IsoDir* root = iso_image_get_root(AsImage(m_image));
    std::error_code error;
    const fs::file_status status = fs::status(sourcePath, error);
    if (error || !fs::exists(status)) {
        m_lastError = "no such file or folder <" + sourcePath + ">";
        return kFileNotFound;
    }
    // Counted apart from the members, which are raised only at the end, so a failed call leaves
    // the totals as they were.
    int64_t files = 0;
    int64_t dirs = 0;
    HRESULT result = kOk;
    if (fs::is_directory(status)) {
        IsoDir* target = root;
        IsoDir* created = nullptr;
        // With the base directory, "/data/Photos" puts its files under "Photos" on the disc and
        // counts that folder too; without it they land in the root.
        if (includeBaseDirectory) {
            const int rc = iso_tree_add_new_dir(root, BaseName(sourcePath).c_str(), &created);
            if (rc < 0) {
                m_lastError = "cannot add folder <" + sourcePath + ">";
                return FromIsoError(rc);
            }
            target = created;
            ++dirs;
        }
        // With no bound set, the source folder itself is the bound.
        const LinkBound bound(m_linkBound.empty() ? sourcePath : m_linkBound);
        result = AddFolderContent(target, sourcePath, bound, files, dirs);
        if (Failed(result) && created)
            iso_node_remove(reinterpret_cast<IsoNode*>(created)); // nothing of a failed tree stays
    } else {
        if (!IsReadableFile(sourcePath)) {
            m_lastError = "cannot read file <" + sourcePath + ">: " + std::strerror(errno);
            return kAccessDenied;
        }
        IsoNode* node = nullptr;
        const int rc = iso_tree_add_node(AsImage(m_image), root, sourcePath.c_str(), &node);
        if (rc < 0) {
            m_lastError = "cannot add file <" + sourcePath + ">";
            return FromIsoError(rc);
        }
        files = 1;
    }
    if (Failed(result))
        return result;
    m_files += files;
    m_directories += dirs;
    return kOk;
}

HRESULT FileSystemImage::CreateResultImage() {
    if (HRESULT scripted = ScriptedResult(Step::CreateResultImage); Failed(scripted))
        return scripted;
    if (!m_image)
        return kDiscImageNotReady;
    // Size the image by a dry layout.
    IsoWriteOpts* opts = nullptr;
    if (iso_write_opts_new(&opts, 0) < 0)
        return kOutOfMemory;
    ConfigureWriteOptions(opts, m_fileSystems);
    // Tells libisofs that the source is only asked for its size, so it starts no writer thread for
    // a stream that is cancelled at once.
    iso_write_opts_set_will_cancel(opts, 1);
    struct burn_source* source = nullptr;
    const int rc = iso_image_create_burn_source(AsImage(m_image), opts, &source);
    iso_write_opts_free(opts);
    if (rc < 0 || !source) {
        m_lastError = "cannot lay the image out";
        return FromIsoError(rc);
    }
    const off_t bytes = source->get_size(source);
    // The cancel member exists only in sources of version 1 and up, so the version is tested
    // first.
    if (source->version > 0 && source->cancel)
        source->cancel(source);
    if (source->free_data)
        source->free_data(source);
    free(source);
    // Rounds up to whole sectors: 4096 bytes give 2, 4097 give 3.
    m_sectors = (bytes + kSectorBytes - 1) / kSectorBytes;
    // An image of exactly m_freeBlocks sectors still fits. When it is too large, m_resultCreated
    // is not set here, and GetImageStream needs that flag.
    if (m_freeBlocks > 0 && m_sectors > m_freeBlocks) {
        m_lastError = "the image does not fit the media";
        return kDiscImageSizeLimit;
    }
    m_resultCreated = true;
    return kOk;
}

HRESULT FileSystemImage::GetImageStream(std::shared_ptr<ImageStream>& stream) {
    if (HRESULT scripted = ScriptedResult(Step::ImageStream); Failed(scripted))
        return scripted;
    if (!m_image || !m_resultCreated)
        return kDiscImageNotReady;
    auto result = std::shared_ptr<ImageStream>(new ImageStream());
    result->m_image = m_image;
    // The stream's own reference, given back in ~ImageStream. Without it the stream and this
    // object would release the same reference twice.
    iso_image_ref(AsImage(m_image));
    result->m_sectors = m_sectors;
    result->m_files = m_files;
    result->m_fileSystems = m_fileSystems;
    stream = std::move(result);
    return kOk;
}

} // namespace platform::disc
