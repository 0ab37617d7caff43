/*
 * Reads a folder and everything below it into a tree of folder and file nodes while the root node
 * is being constructed, then sizes that tree or copies it into a staging storage. One set of
 * visited folders and one link bound are made for the root node and passed by reference through
 * every nested scan, so the rules on repeats and links hold for the whole tree. Sizing and copying
 * walk the nodes collected then, so entries added to a folder later are not picked up.
 */
#include "output/CDirObject.h"

#include <dirent.h>
#include <sys/stat.h>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"
#include "platform/core/LinkBound.h"
#include "platform/core/VisitedFolders.h"
#include "platform/disc/DiscMastering.h"

CDirObject::CDirObject(CLog* logger, std::string path, std::string root)
    : CBaseObject(logger, std::move(path), std::move(root)) {
    platform::VisitedFolders visited;
    // The top folder is entered before the scan, so a link further down that points back to it is
    // refused like any other repeat.
    visited.Enter(Path);
    const platform::LinkBound bound(Root);
    Scan(logger, visited, bound);
}

CDirObject::CDirObject(CLog* logger, std::string path, std::string root, platform::VisitedFolders& visited,
                       const platform::LinkBound& bound)
    : CBaseObject(logger, std::move(path), std::move(root)) {
    Scan(logger, visited, bound);
}

void CDirObject::Scan(CLog* logger, platform::VisitedFolders& visited, const platform::LinkBound& bound) {
    DIR* folder = ::opendir(Path.c_str());
    // An unreadable folder stays in the tree as an empty node, and nothing is logged for it.
    if (!folder)
        return;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = Path + "/" + name;
        // Judged before the stat below, which follows links and would report on the target.
        if (const platform::LinkVerdict verdict = bound.Judge(child);
            !platform::LinkBound::Follows(verdict)) {
            LogTo(
                logger, kLogWarn,
                StringFormat("CDirObject - <%s> %s; left out", child.c_str(), bound.Reason(verdict).c_str()));
            continue;
        }
        struct stat info {};
        // A failed stat counts as "not a folder", so such an entry still becomes a file node.
        const bool isDirectory = ::stat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!isDirectory)
            Files.push_back(new CFileObject(child, logger, Root));
        else if (visited.Enter(child))
            Directories.push_back(new CDirObject(logger, child, Root, visited, bound));
        else
            LogTo(logger, kLogWarn,
                  StringFormat("CDirObject - <%s> leads to a folder already in the tree; left out",
                               child.c_str()));
    }
    ::closedir(folder);
}

CDirObject::~CDirObject() {
    for (CDirObject* directory : Directories)
        delete directory;
    for (CFileObject* file : Files)
        delete file;
}

uint64_t CDirObject::GetSize() {
    uint64_t size = 0;
    // Recursive and computed anew on each call: a subfolder holding 5 bytes beside files of 10 and
    // 20 gives 35.
    for (CDirObject* directory : Directories)
        size += directory->GetSize();
    for (CFileObject* file : Files)
        size += file->GetSize();
    return size;
}

bool CDirObject::CopyToStorage(platform::disc::StagingStorage& parent, CLog* logger) {
    std::string name = GetName();
    std::unique_ptr<platform::disc::StagingStorage> own;
    platform::disc::StagingStorage* target = &parent;
    // With both names empty no sub-storage is made, and the children land directly in the parent.
    if (!name.empty() || !StorageName.empty()) {
        LogTo(logger, kLogInfo,
              StringFormat("Directory : [%s -> %s] Override? : %s", Path.c_str(), name.c_str(),
                           StorageName.c_str()));
        if (!StorageName.empty())
            name = StorageName;
        LogTo(logger, kLogInfo, "Post relative");
        LogTo(logger, kLogInfo, "Post multichar");
        LogTo(logger, kLogInfo,
              StringFormat("pStorage: 0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&parent))));
        const platform::disc::HRESULT result = parent.CreateStorage(name, own);
        if (platform::disc::Failed(result) || !own) {
            LogTo(logger, kLogError,
                  StringFormat("Error while creating stream : <%d> / 0x%08x", errno,
                               static_cast<uint32_t>(result)));
            return false;
        }
        LogTo(logger, kLogInfo, "Post create storage");
        // The new storage is held by this call, so it outlives the copying of all children below.
        target = own.get();
    }
    for (CDirObject* directory : Directories)
        if (!directory->CopyToStorage(*target, logger))
            return false;
    for (CFileObject* file : Files)
        if (!file->CopyToStorage(logger, *target))
            return false;
    return true;
}
