#include "platform/tarvo/Mutex.h"

namespace platform::tarvo {

Mutex::Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Mutex::~Mutex() { pthread_mutex_destroy(&m_mutex); }

int Mutex::as_mutex_lock() { return pthread_mutex_lock(&m_mutex); }

int Mutex::as_mutex_unlock() { return pthread_mutex_unlock(&m_mutex); }

} // namespace platform::tarvo
