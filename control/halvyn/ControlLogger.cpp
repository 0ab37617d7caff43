/*
 * Creates the file appender, gives it the configured threshold and the logger's name while it is
 * still held here, then moves it into the logger that the caller receives.
 */
#include "control/halvyn/ControlLogger.h"

#include "DovrelBase/cpp/BaseSettings.h"
#include "DovrelBase/cpp/StringFormat.h"

std::unique_ptr<CLog> CreateControlLogger() {
    auto appender =
        std::make_unique<CFileLogAppender>(kLogInfo, StringFormat("%s.log", "HalvynControl"), FileLogLayout);
    BaseSettings settings;
    appender->SetLevel(ParseLogLevel(settings.GetLogLevel()));
    auto logger = std::make_unique<CLog>("Halvyn Control");
    appender->SetName(logger->GetName());
    logger->AddAppender(std::move(appender));
    return logger;
}
