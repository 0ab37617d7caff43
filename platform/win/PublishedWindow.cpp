// Windows seen by other processes. A published window listens on a Unix socket named after its
// handle; every send, post or probe from another process is one connection carrying one request
// and one reply:
//   request: magic, kind, window, message, wParam, lParam, copy flag, dwData, cbData, cbData bytes
//   reply:   magic, status (0 handled, 1 no such window, 2 bad request), result
#include "platform/core/FileDescriptor.h"
#include "platform/core/SystemPaths.h"
#include "platform/core/Win32Error.h"
#include "platform/win/Window.h"
#include "platform/win/WindowTable.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace platform {

using namespace detail;

namespace {

constexpr uint32_t kMagic = 0x57585650; // "PVXW"
enum Kind : uint8_t { kSend = 1, kPost = 2, kProbe = 3 };
enum Status : uint8_t { kHandled = 0, kNoWindow = 1, kBadRequest = 2 };

// On the wire the fields take 4+1+4+4+8+8+1+8+4 = 42 bytes in this order, without the padding the
// struct has in memory.
struct RequestHeader {
    uint32_t magic = kMagic;
    uint8_t kind = kSend;
    uint32_t window = 0;
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    uint8_t hasCopy = 0;
    uint64_t dwData = 0;
    uint32_t cbData = 0;
};

struct ReplyRecord {
    uint32_t magic = kMagic;
    uint8_t status = kHandled;
    int64_t result = 0;
};

// Field-by-field encoding, so that the layout does not depend on structure padding.
class Writer {
public:
    // Copies the value's bytes in host order, which is enough because both ends of a Unix socket
    // run on the same machine. The size of T is part of the format, so changing a field's type
    // changes the protocol.
    template <typename T> void Put(const T& value) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        m_bytes.insert(m_bytes.end(), bytes, bytes + sizeof(T));
    }
    void PutBytes(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

template <typename T> bool Read(int fd, T& value) {
    return platform::ReadAll(fd, &value, sizeof(T));
}

// The fields must be written in the order in which ReadRequestHeader reads them. The copy bytes
// follow under the same condition that ServeConnection uses to decide whether to read more.
std::vector<unsigned char> EncodeRequest(const RequestHeader& header, const void* copyData) {
    Writer writer;
    writer.Put(header.magic);
    writer.Put(header.kind);
    writer.Put(header.window);
    writer.Put(header.message);
    writer.Put(header.wParam);
    writer.Put(header.lParam);
    writer.Put(header.hasCopy);
    writer.Put(header.dwData);
    writer.Put(header.cbData);
    if (header.hasCopy && header.cbData > 0)
        writer.PutBytes(copyData, header.cbData);
    return writer.Bytes();
}

// The && chain fixes the reading order and stops at the first short read or wrong magic. The
// values of the other fields are left for ServeConnection to check.
bool ReadRequestHeader(int fd, RequestHeader& header) {
    return Read(fd, header.magic) && header.magic == kMagic && Read(fd, header.kind) &&
           Read(fd, header.window) && Read(fd, header.message) && Read(fd, header.wParam) &&
           Read(fd, header.lParam) && Read(fd, header.hasCopy) && Read(fd, header.dwData) &&
           Read(fd, header.cbData);
}

// A reply takes 4+1+8 = 13 bytes and must match ReadReply field by field.
bool WriteReply(int fd, uint8_t status, int64_t result) {
    Writer writer;
    writer.Put(kMagic);
    writer.Put(status);
    writer.Put(result);
    return platform::SendAll(fd, writer.Bytes().data(), writer.Bytes().size());
}

bool ReadReply(int fd, ReplyRecord& reply) {
    return Read(fd, reply.magic) && reply.magic == kMagic && Read(fd, reply.status) && Read(fd, reply.result);
}

// Fails when the path and its terminator do not fit: with the 108-byte sun_path of Linux, 107
// characters pass and 108 do not. A shortened path would name a different socket.
bool FillAddress(HWND window, sockaddr_un& address) {
    const std::string path = PublishedWindowPath(window);
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Returns a connected descriptor that the caller must close, or -1. A missing socket file and a
// file nobody listens on both give -1, which callers treat as no such window.
int ConnectTo(HWND window) {
    sockaddr_un address;
    if (!FillAddress(window, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request from another process, served on its own thread, because a send may wait for long
// and its handler may itself send back to the process that asked.
void ServeConnection(int fd, HWND published) {
    // Only processes of the same user (or the superuser) may talk to our windows.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        (peer.uid != ::getuid() && peer.uid != 0)) {
        ::close(fd);
        return;
    }
    timeval limit{30, 0}; // a peer that stops half-way through its request is dropped
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    RequestHeader header;
    std::vector<unsigned char> copyBytes;
    // The window must be the one this socket was published for, and cbData is bounded here, before
    // it is used as an allocation size.
    if (!ReadRequestHeader(fd, header) || header.window != published || header.cbData > kMaxCopyDataBytes ||
        (header.kind != kSend && header.kind != kPost && header.kind != kProbe)) {
        WriteReply(fd, kBadRequest, 0);
        ::close(fd);
        return;
    }
    if (header.hasCopy && header.cbData > 0) {
        copyBytes.resize(header.cbData);
        // The connection closes without a reply; the sender's ReadReply then fails and it reports
        // an invalid window handle.
        if (!platform::ReadAll(fd, copyBytes.data(), copyBytes.size())) {
            ::close(fd);
            return;
        }
    }
    const HWND window = header.window;
    if (header.kind == kSend && FindWindow(window)) {
        // The owner thread answers right after its handler ran, so the reply is on its way before
        // that thread can go on (and perhaps end the process).
        COPYDATASTRUCT record;
        LPARAM lParam = static_cast<LPARAM>(header.lParam);
        // Rebuilds the record with a pointer that is valid in this process. The record and
        // copyBytes are locals, which is enough because SendWithoutWaiting copies both before it
        // returns.
        if (header.message == WM_COPYDATA) {
            record.dwData = header.dwData;
            record.cbData = header.hasCopy ? header.cbData : 0;
            record.lpData = copyBytes.empty() ? nullptr : copyBytes.data();
            lParam = header.hasCopy ? reinterpret_cast<LPARAM>(&record) : 0;
        }
        // From here on the callback owns fd. It may run at once, if the window has just gone, or
        // later on another thread, so this thread must not touch fd after the call.
        SendWithoutWaiting(
            window, header.message, header.wParam, lParam, [fd](LRESULT result, uint32_t error) {
                WriteReply(fd, error == kErrorInvalidWindowHandle ? kNoWindow : kHandled, result);
                ::close(fd);
            });
        return;
    }
    // Probes, posts and requests for a missing window are answered by this thread, so a busy owner
    // thread does not delay them. For a post, the handled status means that the message was
    // queued, not that its handler ran.
    uint8_t status = kNoWindow;
    if (!FindWindow(window))
        status = kNoWindow;
    else if (header.kind == kProbe)
        status = kHandled;
    else if (header.kind == kPost)
        status = PostMessage(window, header.message, header.wParam, header.lParam) ? kHandled : kNoWindow;
    WriteReply(fd, status, 0);
    ::close(fd);
}

// The listener thread holds a plain pointer to this object, so it must stay at one address and
// outlive the thread. Keeping it in a unique_ptr gives the first, the join in UnpublishWindow the
// second.
struct Publication {
    HWND window = 0;
    int fd = -1;
    std::string path;
    std::atomic<bool> stopping{false};
    std::thread listener;
};

struct Publications {
    std::mutex mutex;
    std::unordered_map<HWND, std::unique_ptr<Publication>> byWindow;
};

// Never deleted: destroying an entry at process exit while its listener still runs would call
// std::terminate through the joinable std::thread.
Publications& Published() {
    static Publications* publications = new Publications;
    return *publications;
}

// Runs until UnpublishWindow sets the stop flag and shuts the socket down, which makes a blocked
// accept4 fail with EINVAL. The connection thread gets the window handle by value, because it is
// detached and may outlive the Publication.
void ListenLoop(Publication* publication) {
    while (!publication->stopping) {
        const int connection = ::accept4(publication->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (publication->stopping || errno == EINVAL || errno == EBADF)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // out of descriptors: retry
            continue;
        }
        std::thread(ServeConnection, connection, publication->window).detach();
    }
}

// One send to a window of another process, from the connection to the answer.
struct RemoteExchange {
    // Guards fd and finished, which the helper thread shares with CancelRemoteSends.
    std::mutex mutex;
    int fd = -1;           // the connection; open until the exchange ends
    bool finished = false; // answered, failed or cancelled: the sender was released
    // Serves only as the place where the outcome arrives; this message is not put into a thread's
    // queue.
    std::shared_ptr<SentMessage> pending;
};

// The sends waiting for their answers, so that CancelRemoteSends can end them.
struct RemoteSends {
    std::mutex mutex;
    // While set, SendRemote refuses new sends; ResumeRemoteSends clears it.
    bool cancelled = false;
    std::set<std::shared_ptr<RemoteExchange>> waiting;
};

RemoteSends& Remote() {
    static RemoteSends* sends = new RemoteSends;
    return *sends;
}

// Releases the sender once, with the first outcome that came.
void Finish(RemoteExchange& exchange, LRESULT result, uint32_t error) {
    {
        // The answer and a cancellation may race. The first to set the flag under the lock decides
        // the outcome, the other returns, and Complete runs with the lock released.
        std::lock_guard guard(exchange.mutex);
        if (exchange.finished)
            return;
        exchange.finished = true;
    }
    Complete(*exchange.pending, result, error);
}

// Carries the request and reads the answer (on a helper thread of the send).
void RunExchange(const std::shared_ptr<RemoteExchange>& exchange, const std::vector<unsigned char>& request) {
    int fd = -1;
    {
        std::lock_guard guard(exchange->mutex);
        fd = exchange->fd;
    }
    ReplyRecord reply;
    // The blocking transfer runs without the mutex; holding it would keep CancelRemoteSends from
    // reaching the shutdown that ends this very read.
    const bool ok = platform::SendAll(fd, request.data(), request.size()) && ReadReply(fd, reply);
    {
        // Closing and clearing in one locked step keeps CancelRemoteSends from shutting down a
        // descriptor number that the system has already given to something else.
        std::lock_guard guard(exchange->mutex);
        ::close(exchange->fd);
        exchange->fd = -1;
    }
    // A broken connection is reported like a vanished window, while a refused request becomes an
    // invalid parameter. After a cancellation Finish drops whatever arrives here.
    if (!ok)
        Finish(*exchange, 0, kErrorInvalidWindowHandle);
    else if (reply.status == kHandled)
        Finish(*exchange, static_cast<LRESULT>(reply.result), kErrorSuccess);
    else
        Finish(*exchange, 0, reply.status == kNoWindow ? kErrorInvalidWindowHandle : kErrorInvalidParameter);
}

} // namespace

void CancelRemoteSends() {
    // Working on a copy leaves Remote().mutex free while the senders are released, since each
    // needs it to withdraw its exchange. The shared pointers keep the exchanges alive meanwhile.
    std::set<std::shared_ptr<RemoteExchange>> waiting;
    {
        std::lock_guard guard(Remote().mutex);
        Remote().cancelled = true;
        waiting = Remote().waiting;
    }
    for (const std::shared_ptr<RemoteExchange>& exchange : waiting) {
        // This has to come before the shutdown: the shutdown makes the helper's transfer fail, and
        // that failure could otherwise reach the sender first, as an invalid handle instead of an
        // aborted operation.
        Finish(*exchange, 0, kErrorOperationAborted);
        // The helper thread's read ends; it closes the connection itself.
        std::lock_guard guard(exchange->mutex);
        if (exchange->fd >= 0)
            ::shutdown(exchange->fd, SHUT_RDWR);
    }
}

void ResumeRemoteSends() {
    std::lock_guard guard(Remote().mutex);
    Remote().cancelled = false;
}

std::string PublishedWindowPath(HWND window) {
    static const std::string folder = RuntimeFolder();
    return folder + "/hwnd-" + std::to_string(window);
}

// Publishing a window again returns true and keeps its listener. The mutex is held from the lookup
// to the insertion, so two threads cannot bind the same window at once; the other failures set the
// last error.
bool PublishWindow(HWND window) {
    if (!FindWindow(window)) {
        SetLastError(kErrorInvalidWindowHandle);
        return false;
    }
    static std::once_flag swept;
    std::call_once(swept, [] { RemoveStaleWindowSockets(std::chrono::minutes(1)); });
    std::lock_guard guard(Published().mutex);
    if (Published().byWindow.contains(window))
        return true;
    auto publication = std::make_unique<Publication>();
    publication->window = window;
    publication->path = PublishedWindowPath(window);
    sockaddr_un address;
    if (!FillAddress(window, address)) {
        SetLastError(kErrorFilenameExcedRange);
        return false;
    }
    publication->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (publication->fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    ::unlink(publication->path.c_str()); // a file left by a process that ended without clean-up
    if (::bind(publication->fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(publication->fd, 64) != 0) {
        SetLastErrorFromErrno(errno);
        ::close(publication->fd);
        return false;
    }
    // Everything ListenLoop reads is set before the thread starts. Moving the unique_ptr into the
    // map does not move the object, so the raw pointer stays valid.
    Publication* raw = publication.get();
    publication->listener = std::thread(ListenLoop, raw);
    Published().byWindow[window] = std::move(publication);
    return true;
}

// Does nothing for a window that is not published. The entry leaves the map under the lock, but
// the join happens outside it, so other windows can be published or withdrawn meanwhile.
void UnpublishWindow(HWND window) {
    std::unique_ptr<Publication> publication;
    {
        std::lock_guard guard(Published().mutex);
        auto it = Published().byWindow.find(window);
        if (it == Published().byWindow.end())
            return;
        publication = std::move(it->second);
        Published().byWindow.erase(it);
    }
    ::unlink(publication->path.c_str());
    // The flag is set before the shutdown so that the woken listener sees it. The descriptor is
    // closed only after the join; closed earlier, its number could be reused while accept4 still
    // works on it.
    publication->stopping = true;
    ::shutdown(publication->fd, SHUT_RDWR);
    if (publication->listener.joinable())
        publication->listener.join();
    ::close(publication->fd);
}

namespace detail {

void UnpublishOnDestroy(HWND window) {
    UnpublishWindow(window);
}

// Removes socket files whose listener has gone. The minimum age protects a socket that another
// process has bound but is not listening on yet, because connecting to it is refused just as for a
// dead one.
void RemoveStaleWindowSockets(std::chrono::seconds minimumAge) {
    namespace fs = std::filesystem;
    const std::string prefix = "hwnd-";
    // With a minimum age of 60 seconds, a file written 30 seconds ago is newer than this limit and
    // is skipped, while one written 90 seconds ago is tested.
    const auto oldest = fs::file_time_type::clock::now() - minimumAge;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(RuntimeFolder(), error)) {
        const std::string name = entry.path().filename().string();
        // "hwnd-42" passes, "hwnd-" and "hwnd-4x" do not. The final error test is needed because a
        // failed last_write_time returns the earliest possible time, which would look old enough.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos ||
            !entry.is_socket(error) || entry.last_write_time(error) > oldest || error)
            continue;
        sockaddr_un address;
        const HWND window = static_cast<HWND>(std::strtoul(name.c_str() + prefix.size(), nullptr, 10));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || !FillAddress(window, address)) {
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        // Refused: nobody listens. A live window's listener takes the connection and drops it.
        const bool refused =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            errno == ECONNREFUSED;
        ::close(fd);
        if (refused)
            ::unlink(entry.path().c_str());
    }
}

// Sends a probe instead of relying on the connection, because a listener can still accept after
// DestroyWindow has taken its window out of the table.
bool IsRemoteWindow(HWND window) {
    const int fd = ConnectTo(window);
    if (fd < 0)
        return false;
    RequestHeader header;
    header.kind = kProbe;
    header.window = window;
    const std::vector<unsigned char> request = EncodeRequest(header, nullptr);
    ReplyRecord reply;
    const bool alive = platform::SendAll(fd, request.data(), request.size()) && ReadReply(fd, reply) &&
                       reply.status == kHandled;
    ::close(fd);
    return alive;
}

LRESULT SendRemote(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    RequestHeader header;
    header.kind = kSend;
    header.window = window;
    header.message = message;
    header.wParam = wParam;
    header.lParam = lParam;
    const void* copyData = nullptr;
    if (message == WM_COPYDATA && lParam != 0) {
        const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // The size limit is the one ServeConnection applies, so an oversized record is refused
        // before a connection is made.
        if (record->cbData > kMaxCopyDataBytes || (record->cbData > 0 && !record->lpData)) {
            SetLastError(kErrorInvalidParameter);
            return 0;
        }
        // A pointer has no meaning in the other process, so the record travels as fields and
        // bytes, and lParam itself is sent as 0.
        header.hasCopy = 1;
        header.dwData = record->dwData;
        header.cbData = record->cbData;
        copyData = record->lpData;
        header.lParam = 0;
    }
    auto exchange = std::make_shared<RemoteExchange>();
    exchange->pending = std::make_shared<SentMessage>();
    // WaitForCompletion sleeps on this thread's queue, so the completion has to know which queue
    // to wake.
    exchange->pending->sender = CurrentQueue();
    exchange->fd = ConnectTo(window);
    if (exchange->fd < 0) {
        SetLastError(kErrorInvalidWindowHandle);
        return 0;
    }
    {
        // The test and the insertion share one lock, so a send is either refused here or visible
        // to CancelRemoteSends.
        std::lock_guard guard(Remote().mutex);
        if (Remote().cancelled) {
            ::close(exchange->fd);
            SetLastError(kErrorOperationAborted);
            return 0;
        }
        Remote().waiting.insert(exchange);
    }
    // The exchange runs on a helper thread while this thread waits the way every sender waits:
    // handling the messages sent to its own windows, so that the other side may send back.
    std::thread helper(RunExchange, exchange, EncodeRequest(header, copyData));
    // After a cancellation this returns while the helper may still be in its transfer; the join
    // then waits until the helper has closed the connection. The request was encoded before the
    // helper started, so the helper does not read the caller's copy data.
    WaitForCompletion(*exchange->pending);
    helper.join();
    {
        std::lock_guard guard(Remote().mutex);
        Remote().waiting.erase(exchange);
    }
    const SentMessage& answered = *exchange->pending;
    if (answered.error != kErrorSuccess)
        SetLastError(answered.error);
    return answered.result;
}

// True means that the other process queued the message. No last error is set here; PostMessage
// does that for its caller.
bool PostRemote(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    const int fd = ConnectTo(window);
    if (fd < 0)
        return false;
    RequestHeader header;
    header.kind = kPost;
    header.window = window;
    header.message = message;
    header.wParam = wParam;
    header.lParam = lParam;
    const std::vector<unsigned char> request = EncodeRequest(header, nullptr);
    ReplyRecord reply;
    const bool posted = platform::SendAll(fd, request.data(), request.size()) && ReadReply(fd, reply) &&
                        reply.status == kHandled;
    ::close(fd);
    return posted;
}

} // namespace detail

} // namespace platform
