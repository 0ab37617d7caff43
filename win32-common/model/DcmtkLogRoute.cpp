/*
 * Installs an appender at the root of DCMTK's logger tree that hands each message to a CLog with
 * its level translated. The overload without a log fetches one and calls the other, so both share
 * a single once-flag.
 */
#include "model/DcmtkLogRoute.h"

#include "DovrelBase/cpp/Log.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/logger.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include <memory>
#include <mutex>

namespace {

namespace log4 = dcmtk::log4cplus;

// DCMTK's levels onto the log's: its errors and fatal errors stay errors, its warnings warnings.
int LogLevelOf(log4::LogLevel level) {
    // Tested from the highest level down, so a level between two named ones takes the lower: one
    // between warning and error is logged as a warning.
    if (level >= log4::ERROR_LOG_LEVEL)
        return kLogError;
    if (level >= log4::WARN_LOG_LEVEL)
        return kLogWarn;
    if (level >= log4::INFO_LOG_LEVEL)
        return kLogInfo;
    return kLogDebug;
}

class LogAppender : public log4::Appender {
public:
    explicit LogAppender(std::shared_ptr<CLog> log) : m_log(std::move(log)) {}
    // log4cplus needs this call in the derived destructor, since close() is virtual and can no
    // longer be reached from the base's.
    ~LogAppender() override { destructorImpl(); }
    void close() override {}

protected:
    void append(const log4::spi::InternalLoggingEvent& event) override {
        LogTo(m_log.get(), LogLevelOf(event.getLogLevel()),
              std::string("DCMTK - ") + event.getMessage().c_str());
    }

private:
    std::shared_ptr<CLog> m_log;
};

} // namespace

void RouteDcmtkMessagesToLog(std::shared_ptr<CLog> log) {
    static std::once_flag routed;
    std::call_once(routed, [&log] {
        log4::Logger root = log4::Logger::getRoot();
        root.removeAllAppenders();
        // The appender is owned by the logger and shares ownership of the log, which therefore
        // lives as long as messages can arrive.
        root.addAppender(log4::SharedAppenderPtr(new LogAppender(std::move(log))));
    });
}

void RouteDcmtkMessagesToLog() {
    RouteDcmtkMessagesToLog(std::shared_ptr<CLog>(GetLogger("DCMTK"), &CLog::Delete));
}
