// Keeps the agent's secrets out of what leaves the machine (the log bundle): the API keys, the
// transfer codes of downloads (a code is all it takes to fetch a transfer) and the access codes
// and API keys of request texts, each replaced by "****".
#pragma once

#include "transfer/logbundle/SecretMatcher.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

class BaseSettings;
class TransferCodeScanner;

class SecretMasker {
public:
    // Values shorter than this are not masked: they would garble every text they occur in.
    static constexpr size_t kShortestSecret = 4;

    // Adds a value to mask wherever it occurs.
    void Add(const std::string& secret);
    // The API keys of both hives and the transfer codes of the downloads in progress.
    void AddSettingsSecrets(BaseSettings& settings);
    // Adds the transfer codes `scanner` has found in the lines fed to it so far (it forgets them).
    void AddCodes(TransferCodeScanner& scanner);

    // `text` with every secret replaced, then the values of masked items: each run of bytes that
    // belong to secrets becomes one "****" per secret read in it from left to right. One pass,
    // however many secrets there are and however often they occur.
    std::string Mask(const std::string& text) const;

    // The largest cut at or before `limit` that splits neither an occurrence of a secret nor a
    // masked item (see kMaskedItemNames) (its name or its value, which may run on past the end
    // of `text`), so that masking the two parts apart masks as much as masking them together;
    // 0 when there is none.
    size_t SafeCut(const std::string& text, size_t limit) const;
    // True when `text` ends inside the value of a masked item (the value may go on after it).
    static bool EndsInsideMaskedValue(const std::string& text);

    // The secrets, longest first (of equal lengths, the first added first).
    const std::vector<std::string>& Secrets() const;
    // The length of the longest secret (0 without any).
    size_t Longest() const;

    // The transfer codes a log line names: a download command line ("-download HOST PORT CODE
    // USER"), the download dialog's argument text and the "TransferCode" line of a record dump
    // (see TransferCodeScanner).
    static std::vector<std::string> FindTransferCodes(const std::string& line);

private:
    // The matcher of the secrets known now, made when first needed after a change.
    const SecretMatcher& Matcher() const;
    // `text` with the secrets replaced (see Mask).
    std::string MaskKnownSecrets(const std::string& text) const;

    // Longest first up to m_sortedCount; the ones added since follow, in the order added, until
    // they are next needed in order. Adding costs one step whatever the number of secrets.
    mutable std::vector<std::string> m_secrets;
    mutable size_t m_sortedCount = 0;
    std::unordered_set<std::string> m_known;
    size_t m_longest = 0;
    mutable std::shared_ptr<const SecretMatcher> m_matcher;
};
