/*
 * Turns a RuftError into an exception with a description built once, at construction. Because
 * what() then returns stored text, it needs no allocation and can be noexcept.
 */
#include "ruft/RuftError.h"

#include <cstdio>

#include "DovrelBase/cpp/Log.h"
#include "DovrelBase/cpp/StringFormat.h"

namespace {

// The longest description text, terminator excluded.
constexpr size_t kMaxTextLength = 1023;

} // namespace

// Where "Open" and text "no file" give "<Open> - TarvoException <-1> - <no file>"; Description
// stays empty, so that part is left out.
TarvoException::TarvoException(const std::string& where, const std::string& text)
    : m_error(where.c_str(), -1) {
    m_error.Name = text;
    m_text = GetText();
}

// GetText reads m_error, so m_error must stay declared before m_text in the class.
TarvoException::TarvoException(const std::string& where, const RuftError& error)
    : m_error(error), m_text(GetText()) {
    (void)where; // the carried error keeps its own location
}

std::string TarvoException::GetText() const {
    const std::string where = m_error.GetWhere();
    const std::string name = m_error.GetName();
    const std::string description = m_error.GetDescription();
    std::string text = "<" + where + "> - TarvoException <" + std::to_string(m_error.Code) + ">";
    // An unset name reads as "-NULL-" and is therefore shown; an empty one also suppresses the
    // description.
    if (!name.empty()) {
        text += " - <" + name + ">";
        if (!description.empty())
            text += " : <" + description + ">";
    }
    if (text.size() > kMaxTextLength)
        text.resize(kMaxTextLength);
    return text;
}

const char* TarvoException::what() const noexcept {
    return m_text.c_str();
}

const TarvoException& LogTarvoException(CLog* logger, const std::string& where,
                                        const TarvoException& exception) {
    LogTo(logger, kLogWarn,
          StringFormat("%s - TarvoException* thrown: %s", where.c_str(), exception.GetText().c_str()));
    return exception;
}
