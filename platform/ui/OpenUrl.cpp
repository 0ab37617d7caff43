/*
 * Checks a web address and hands it to the desktop's opener in a separate process. OpenUrl first
 * refuses what IsOpenableUrl rejects, then lets an installed recorder take the address, and only
 * then looks for xdg-open. The recorder is process-wide state behind a mutex, switched on and off
 * by ScopedUrlRecorder.
 */
#include "platform/ui/OpenUrl.h"

#include "platform/process/Process.h"
#include "platform/ui/DialogFrontEnd.h"

#include <cctype>
#include <iostream>
#include <mutex>

namespace platform {

namespace {

struct Recorder {
    std::mutex mutex;
    bool installed = false;
    std::vector<std::string> opened;
};

Recorder& TheRecorder() {
    static Recorder* recorder = new Recorder;
    return *recorder;
}

} // namespace

bool IsOpenableUrl(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.size() <= scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
            return false;
    const char host = url[scheme.size()];
    if (host == '/' || host == ':' || host == '@')
        return false;
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, pass instead of comparing as
    // negative numbers.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F)
            return false;
    return true;
}

bool OpenUrl(const std::string& url) {
    if (!IsOpenableUrl(url)) {
        WriteToTerminal("refusing to open <" + url + ">: only https addresses are opened\n");
        return false;
    }
    {
        // Comes after the check, so a test sees refusals just as a real run does.
        std::lock_guard guard(TheRecorder().mutex);
        if (TheRecorder().installed) {
            TheRecorder().opened.push_back(url);
            return true;
        }
    }
    if (FindProgram("xdg-open").empty()) {
        // Nothing here opens web pages: the user is told so and given the address.
        WriteToTerminal(
            "No program to open web pages (xdg-open) was found; open this address yourself: " + url + "\n");
        return true;
    }
    WriteToTerminal("Opening " + url + " in your web browser\n");
    ProcessOptions options;
    // The address is a single argument, so characters such as & or ; in it have no special
    // meaning.
    options.arguments = {"xdg-open", url};
    // The null device keeps the browser's messages off the terminal and its reads away from the
    // user's typed input.
    options.standardOutput = "/dev/null";
    options.standardError = "/dev/null";
    options.standardInput = "/dev/null";
    // The child is reaped in the background once it ends.
    Process::Start(options);
    return true;
}

ScopedUrlRecorder::ScopedUrlRecorder() {
    std::lock_guard guard(TheRecorder().mutex);
    TheRecorder().installed = true;
    TheRecorder().opened.clear();
}

// Drops the recorded addresses as well, so Opened() has to be read while the recorder lives.
ScopedUrlRecorder::~ScopedUrlRecorder() {
    std::lock_guard guard(TheRecorder().mutex);
    TheRecorder().installed = false;
    TheRecorder().opened.clear();
}

std::vector<std::string> ScopedUrlRecorder::Opened() const {
    std::lock_guard guard(TheRecorder().mutex);
    return TheRecorder().opened;
}

} // namespace platform
