/*
 * Turns the exception of a refused std::thread start into an error number.
 */
#include "platform/tarvo/Thread.h"

#include <cerrno>
#include <system_error>

namespace platform::tarvo {

// `thread` must not be joinable: assigning over a running thread ends the process.
int as_thread_spawn(std::thread& thread, std::function<void()> body) {
    try {
        thread = std::thread(std::move(body));
        return 0;
    } catch (const std::system_error& error) {
        // 0 means success to callers, so an error without a number becomes EAGAIN.
        return error.code().value() != 0 ? error.code().value() : EAGAIN;
    }
}

} // namespace platform::tarvo
