// What the RUFT manager throws (by value; catch by reference and read the message).
#pragma once

#include <string>

namespace Tarvo::RuftManager {

class Exception {
public:
    explicit Exception(std::string message) : m_message(std::move(message)) {}
    virtual ~Exception() = default;
    const std::string& GetMessage() const { return m_message; }

private:
    std::string m_message;
};

// The listener could not be set up.
class SocketException : public Exception {
public:
    using Exception::Exception;
};
// tvcp could not be started.
class XferException : public Exception {
public:
    using Exception::Exception;
};
// The operation does not apply to the job.
class InvalidOperationException : public Exception {
public:
    using Exception::Exception;
};
// No job has the id.
class JobNotFoundException : public Exception {
public:
    using Exception::Exception;
};
// A management message could not be sent.
class SendException : public Exception {
public:
    using Exception::Exception;
};
// The job's state refuses the operation.
class StateException : public Exception {
public:
    using Exception::Exception;
};
// The transfer order is not valid.
class ValidationException : public Exception {
public:
    using Exception::Exception;
};

} // namespace Tarvo::RuftManager
