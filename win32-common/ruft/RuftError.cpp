/*
 * Builds, copies and merges the result records that the RUFT layer passes around. Constructors
 * taking C strings turn a null pointer into an unset text, while copying turns an unset text into
 * a visible marker. Merging picks the earlier failure of two results and otherwise asks the error
 * table for a success record.
 */
#include "ruft/RuftError.h"

namespace {

std::optional<std::string> TextOrNone(const char* text) {
    if (!text)
        return std::nullopt;
    return std::string(text);
}

// Makes a copied text always set: an unset one becomes the marker, an empty string stays empty.
std::string CopiedText(const std::optional<std::string>& text) {
    return text ? *text : "-NULL-";
}

} // namespace

RuftError::RuftError(int code, const char* name, const char* description, const char* message, bool retryable)
    : Code(code), Name(TextOrNone(name)), Description(TextOrNone(description)), Message(TextOrNone(message)),
      Retryable(retryable) {}

RuftError::RuftError(const char* where, const char* message, int code)
    : Where(TextOrNone(where)), Code(code), Name(TextOrNone(message)), Description(TextOrNone(message)),
      Message(TextOrNone(message)) {}

RuftError::RuftError(const std::string& where, const std::string& message, int code)
    : RuftError(where.c_str(), message.c_str(), code) {}

// Name, Description and Message keep their empty defaults here, so they read as "" and not as
// "-NULL-".
RuftError::RuftError(const char* where, int code) : Where(TextOrNone(where)), Code(code) {}

RuftError::RuftError(const std::string& where, int code) : RuftError(where.c_str(), code) {}

RuftError::RuftError(const RuftError* source) {
    if (!source) {
        Where = "RuftError::RuftError (RuftError * aRuftError)";
        Code = -1;
        Name = Description = Message = "aRuftError is NULL";
        Retryable = false;
        return;
    }
    Where = CopiedText(source->Where);
    Code = source->Code;
    Name = CopiedText(source->Name);
    Description = CopiedText(source->Description);
    Message = CopiedText(source->Message);
    Retryable = source->Retryable;
}

RuftError& RuftError::operator=(const RuftError& other) {
    // Copying first and then moving keeps the marker rule of the copy constructor. Self-assignment
    // is skipped, so unset texts then stay unset.
    if (this != &other) {
        RuftError copy(&other);
        Where = std::move(copy.Where);
        Code = copy.Code;
        Name = std::move(copy.Name);
        Description = std::move(copy.Description);
        Message = std::move(copy.Message);
        Retryable = copy.Retryable;
    }
    return *this;
}

// With codes 0 and 16 the second record is returned with its own Where; `where` is used when both
// codes are 0.
RuftError MergeRuftErrors(const std::string& where, const RuftError& first, const RuftError& second) {
    if (first.Code != 0)
        return first;
    if (second.Code != 0)
        return second;
    return GetRuftError(0, where);
}
