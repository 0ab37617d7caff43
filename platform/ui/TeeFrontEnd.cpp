/*
 * Forwards every dialog event to two front-ends, and builds a front-end that writes to the
 * process's controlling terminal whatever the standard streams are. The tee calls its first
 * front-end, then its second, on the caller's thread. The terminal front-end owns its stream,
 * which closes when the last reference to the front-end goes.
 */
#include "platform/ui/TeeFrontEnd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

// The stream a front-end writes to, held by it: a base class of the front-end below, so that it
// is closed only after the front-end (and the resize watch that redraws through it) has ended.
struct OwnedStream {
    explicit OwnedStream(std::FILE* stream) : Stream(stream) {}
    std::unique_ptr<std::FILE, StreamCloser> Stream;
};

class OwnTerminalFrontEnd : private OwnedStream, public TerminalFrontEnd {
public:
    // Both bases get the same stream: OwnedStream closes it, TerminalFrontEnd writes to it.
    explicit OwnTerminalFrontEnd(std::FILE* terminal)
        : OwnedStream(terminal),
          TerminalFrontEnd(terminal, true, WidthSource(), TerminalTakesEscapes(std::getenv("TERM")),
                           OwnTerminalEncoding()) {}
};

} // namespace

// Both pointers must be non-null, since events are forwarded without a check;
// MakeOwnTerminalFrontEnd can return null, so test its result first.
TeeFrontEnd::TeeFrontEnd(std::shared_ptr<DialogFrontEnd> first, std::shared_ptr<DialogFrontEnd> second)
    : m_first(std::move(first)), m_second(std::move(second)) {}

void TeeFrontEnd::DialogChanged(const Dialog& dialog) {
    m_first->DialogChanged(dialog);
    m_second->DialogChanged(dialog);
}

void TeeFrontEnd::DialogClosed(const Dialog& dialog) {
    m_first->DialogClosed(dialog);
    m_second->DialogClosed(dialog);
}

void TeeFrontEnd::TrayLine(const std::string& text) {
    m_first->TrayLine(text);
    m_second->TrayLine(text);
}

void TeeFrontEnd::DialogNote(const Dialog& dialog, const std::string& text) {
    m_first->DialogNote(dialog, text);
    m_second->DialogNote(dialog, text);
}

void TeeFrontEnd::PromptOpened(const std::string& what) {
    m_first->PromptOpened(what);
    m_second->PromptOpened(what);
}

void TeeFrontEnd::PromptClosed() {
    m_first->PromptClosed();
    m_second->PromptClosed();
}

std::shared_ptr<DialogFrontEnd> MakeOwnTerminalFrontEnd() {
    // O_NOCTTY keeps the open from changing the controlling terminal, and O_CLOEXEC keeps the
    // descriptor out of programs started later.
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    winsize size{};
    // The size query serves only as a test, its result is not used. After a successful fdopen the
    // stream owns the descriptor; after any failure it is still ours to close.
    std::FILE* stream = ::isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? ::fdopen(fd, "w") : nullptr;
    if (!stream) {
        ::close(fd);
        return nullptr;
    }
    auto frontEnd = std::make_shared<OwnTerminalFrontEnd>(stream);
    // Started only once the object is complete, because the resize watch redraws through it.
    frontEnd->FollowResizes();
    return frontEnd;
}

} // namespace platform
