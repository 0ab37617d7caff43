#include "tools/testsupport/SmallDisk.h"

#include "platform/core/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// The child's exit status when the namespace or the mount could not be had.
constexpr int kNoSmallDisk = 77;

bool WriteFileText(const char* path, const std::string& text) {
    platform::FileDescriptor file(::open(path, O_WRONLY | O_CLOEXEC));
    return file.Valid() && platform::WriteAll(file.Get(), text.data(), text.size());
}

// In the child: a mount namespace of its own (as root, else inside a user namespace of its own in
// which it is root) and the tmpfs on the folder. "" on success, else why not.
std::string MountSmallDisk(const std::string& folder, size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no private mount namespace: ") + std::strerror(errno);
        WriteFileText("/proc/self/setgroups", "deny");
        if (!WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return std::string("no user namespace mapping: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
    ::mkdir(folder.c_str(), 0700);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return std::string("no tmpfs can be mounted: ") + std::strerror(errno);
    return {};
}

} // namespace

SmallDiskRun RunOnSmallDisk(const std::string& folder, size_t bytes,
                            const std::function<std::string()>& body) {
    SmallDiskRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.why = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    platform::FileDescriptor readEnd(fds[0]);
    platform::FileDescriptor writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        run.why = std::string("no child: ") + std::strerror(errno);
        return run;
    }
    if (child == 0) {
        readEnd.Close();
        std::string text = MountSmallDisk(folder, bytes);
        int status = kNoSmallDisk;
        if (text.empty()) {
            status = 0;
            try {
                text = body();
            } catch (const std::exception& error) {
                text = std::string("exception: ") + error.what();
            } catch (...) {
                text = "exception";
            }
        }
        // The parent reads what came; a report cut short fails its test there.
        (void)platform::WriteAll(writeEnd.Get(), text.data(), text.size());
        ::_exit(status);
    }
    writeEnd.Close();
    std::string text;
    // A report that cannot be read whole is judged by the child's status below.
    (void)platform::ReadToEnd(readEnd.Get(), text, size_t(64) << 20);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.ran = true;
        run.report = text;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSmallDisk) {
        run.why = text;
    } else {
        run.ran = true;
        run.report = "the child ended abnormally (status " + std::to_string(status) + "): " + text;
    }
    return run;
}

MountedSmallDisk::MountedSmallDisk(const std::string& folder, const std::string& size) : m_folder(folder) {
    const std::string options = "size=" + size + ",mode=0700";
    m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

MountedSmallDisk::~MountedSmallDisk() {
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

} // namespace testsupport
