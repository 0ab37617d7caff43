// Breaking off the socket kit's blocking calls from another thread. A worker thread that talks to
// a server watches an interrupt while it runs; its owner fires the interrupt when it closes, and
// every blocking connect, read or write of the watching thread then ends at once with the kit
// error 10004 (interrupted) instead of waiting out its time-out.
#pragma once

namespace platform {

class InetInterrupt {
public:
    InetInterrupt();
    ~InetInterrupt();
    InetInterrupt(const InetInterrupt&) = delete;
    InetInterrupt& operator=(const InetInterrupt&) = delete;

    // Fires the interrupt (any thread). It stays fired for the rest of its life.
    void Fire();
    bool IsFired() const;

    // The descriptor that becomes readable once fired (-1 when none could be made).
    int Descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// While it lives, the blocking kit calls of the calling thread also end when `interrupt` fires.
// The interrupt must outlive the watch. Watches nest; the inner one is in force.
class InetInterruptWatch {
public:
    explicit InetInterruptWatch(const InetInterrupt& interrupt);
    ~InetInterruptWatch();
    InetInterruptWatch(const InetInterruptWatch&) = delete;
    InetInterruptWatch& operator=(const InetInterruptWatch&) = delete;

private:
    const InetInterrupt* m_previous;
};

// The interrupt the calling thread watches, or null.
const InetInterrupt* WatchedInetInterrupt();

} // namespace platform
