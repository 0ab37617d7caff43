#include "transfer/http/ServerReason.h"

#include "platform/core/Utf8Text.h"
#include "transfer/http/SecretMask.h"

namespace {

// The body without its markup: what stands between tags, a tag's place kept as a blank.
std::string WithoutMarkup(const std::string& body) {
    std::string text;
    bool inTag = false;
    for (const char c : body) {
        if (c == '<') {
            inTag = true;
            text += ' ';
        } else if (c == '>' && inTag) {
            inTag = false;
        } else if (!inTag) {
            text += c;
        }
    }
    return text;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string FoldBlanks(const std::string& text) {
    std::string folded;
    bool blank = false;
    for (const char c : text) {
        if (IsBlank(c)) {
            blank = !folded.empty();
            continue;
        }
        if (blank)
            folded += ' ';
        blank = false;
        folded += c;
    }
    return folded;
}

// The first `limit` characters of well-formed UTF-8 text, "..." after them when more followed.
std::string Bounded(const std::string& text, size_t limit) {
    size_t characters = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue; // a continuation byte belongs to the character before it
        if (characters++ == limit)
            return text.substr(0, at) + "...";
    }
    return text;
}

} // namespace

std::string ServerReason(const std::string& body, const std::string& secret) {
    const std::string words = FoldBlanks(WithoutMarkup(platform::ValidUtf8(MaskSecrets(body, secret))));
    return platform::VisibleText(Bounded(words, kServerReasonLimit));
}
