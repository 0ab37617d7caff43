// Results and failures of RUFT transfers. A RuftError is the outcome of one operation (code 0 =
// success), returned by value; a TarvoException carries a RuftError and is thrown by value and
// caught by const reference.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

class [[nodiscard]] RuftError {
public:
    // Empty success-or-failure record: no texts, code -1.
    RuftError() = default;
    // A table row (Where empty).
    RuftError(int code, const char* name, const char* description, const char* message, bool retryable);
    // An ad-hoc failure: Name, Description and Message are all the message.
    RuftError(const char* where, const char* message, int code);
    RuftError(const std::string& where, const std::string& message, int code);
    // A result with where and code only.
    RuftError(const char* where, int code);
    RuftError(const std::string& where, int code);
    // A copy; a missing text becomes "-NULL-". A null source gives a failure record saying so.
    explicit RuftError(const RuftError* source);
    RuftError(const RuftError& other) : RuftError(&other) {}
    RuftError& operator=(const RuftError& other);
    // A move hands the record on as it is.
    RuftError(RuftError&& other) = default;
    RuftError& operator=(RuftError&& other) = default;
    virtual ~RuftError() = default;

    // The texts, "-NULL-" when unset.
    std::string GetWhere() const { return TextOrNull(Where); }
    std::string GetName() const { return TextOrNull(Name); }
    std::string GetDescription() const { return TextOrNull(Description); }
    std::string GetMessage() const { return TextOrNull(Message); }

    // The process-wide table of tvcp's error codes.
    static void InitializeErrorTable();
    static void DeleteErrorTable();
    // The row of a code, or null when the code has none (builds the table when needed). The row
    // stays valid until DeleteErrorTable; GetRuftError gives a copy instead.
    static const RuftError* FindRow(int code);

    std::optional<std::string> Where = std::string();
    int Code = -1;
    std::optional<std::string> Name = std::string();
    std::optional<std::string> Description = std::string();
    std::optional<std::string> Message = std::string();
    bool Retryable = false;

private:
    static std::string TextOrNull(const std::optional<std::string>& text) { return text ? *text : "-NULL-"; }
};

// The record of the code: a copy of its table row with Where replaced, or a record with just
// where and code when the code has no row.
RuftError GetRuftError(int code, const std::string& where);
// A copy of the first failure (non-zero code) of `first`, `second`, else success for `where`.
RuftError MergeRuftErrors(const std::string& where, const RuftError& first, const RuftError& second);

class TarvoException : public std::exception {
public:
    // Where = where, Code -1, Name = text, no description or message.
    TarvoException(const std::string& where, const std::string& text);
    // Carries a copy of the error (its own Where kept).
    TarvoException(const std::string& where, const RuftError& error);

    // "<where> - TarvoException <code>[ - <name>[ : <description>]]", at most 1023 characters,
    // kept in this object (valid as long as the object, whichever thread asks).
    const char* what() const noexcept override;
    // The same text as a string.
    std::string GetText() const;

    const RuftError& GetError() const { return m_error; }
    int GetCode() const { return m_error.Code; }
    bool IsRetryable() const { return m_error.Retryable; }

private:
    RuftError m_error;
    std::string m_text; // made with the object: the carried error does not change
};

class CLog;

// The catch logger of the RUFT layer's exception (the others are in DovrelBase/cpp/ExceptionLog.h):
// one warning line "<where> - TarvoException* thrown: <text>" (the words the logs have always
// had), and the exception handed back unchanged.
const TarvoException& LogTarvoException(CLog* logger, const std::string& where,
                                        const TarvoException& exception);
