// Results and failures of RUFT transfers. A RuftError is the outcome of one operation (code 0 =
// success); a TarvoException carries a RuftError and is thrown by value and caught by const
// reference. A RuftError handed on as a pointer is owned by whoever holds it.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

class RuftError {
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
    virtual ~RuftError() = default;

    // Frees the record (null is allowed).
    static void Delete(RuftError* error) { delete error; }

    // The texts, "-NULL-" when unset.
    std::string GetWhere() const { return TextOrNull(Where); }
    std::string GetName() const { return TextOrNull(Name); }
    std::string GetDescription() const { return TextOrNull(Description); }
    std::string GetMessage() const { return TextOrNull(Message); }
    // The same for a pointer that may be null ("-NULL-").
    static std::string GetName(const RuftError* error) { return error ? error->GetName() : "-NULL-"; }
    static std::string GetDescription(const RuftError* error) {
        return error ? error->GetDescription() : "-NULL-";
    }
    static std::string GetMessage(const RuftError* error) { return error ? error->GetMessage() : "-NULL-"; }

    // The process-wide table of tvcp's error codes.
    static void InitializeErrorTable();
    static void DeleteErrorTable();
    // The row of a code, or null when the code has none (builds the table when needed). The row
    // stays valid until DeleteErrorTable; GetRuftError gives an owned copy instead.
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

// A new record for the code: a copy of its table row with Where replaced, or a record with just
// where and code when the code has no row. The caller owns it.
RuftError* GetRuftError(int code, const std::string& where);
// The error given, or a new success record for `where` when it is null.
RuftError* EnsureRuftError(RuftError* error, const std::string& where);
RuftError* EnsureRuftError(const std::string& where, RuftError* error);
// A new record: a copy of the first failure (non-zero code) of `first`, `second`, else success.
// Both inputs are deleted and set to null.
RuftError* MergeRuftErrors(const std::string& where, RuftError*& first, RuftError*& second);
// A copy of `error` (or success for `where` when null); the original is deleted and set to null.
RuftError* TakeRuftError(const std::string& where, RuftError*& error);

class TarvoException : public std::exception {
public:
    // Where = where, Code -1, Name = text, no description or message.
    TarvoException(const std::string& where, const std::string& text);
    // Carries a copy of the error (its own Where kept); the caller still owns `error`.
    TarvoException(const std::string& where, const RuftError* error);
    TarvoException(const TarvoException& other);
    TarvoException& operator=(const TarvoException& other);
    ~TarvoException() override;

    // "<where> - TarvoException <code>[ - <name>[ : <description>]]", at most 1023 characters,
    // kept in this object (valid as long as the object, whichever thread asks).
    const char* what() const noexcept override;
    // The same text as a string.
    std::string GetText() const;

    const RuftError* GetError() const { return m_error.get(); }
    int GetCode() const { return m_error->Code; }
    bool IsRetryable() const { return m_error->Retryable; }

private:
    std::unique_ptr<RuftError> m_error;
    std::string m_text; // made with the object: the carried error does not change
};

class CLog;

// The catch logger of the RUFT layer's exception (the others are in DovrelBase/cpp/ExceptionLog.h):
// one warning line "<where> - TarvoException* thrown: <text>" (the words the logs have always
// had), and the exception handed back unchanged.
const TarvoException& LogTarvoException(CLog* logger, const std::string& where,
                                        const TarvoException& exception);
