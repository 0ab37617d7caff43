// Starting a thread with an error number instead of an exception when the system refuses one.
#pragma once

#include <functional>
#include <thread>

namespace platform::tarvo {

// Starts `body` on `thread`; 0, or the error number when no thread could be made.
int as_thread_spawn(std::thread& thread, std::function<void()> body);

} // namespace platform::tarvo
