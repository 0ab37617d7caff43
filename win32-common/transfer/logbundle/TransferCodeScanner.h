// Finds the transfer codes of downloads that log lines name, reading a line in pieces of any size:
// a download command line ("-download HOST PORT CODE USER"), the download dialog's argument text
// ("CDownloadDlg::SetApiInfo - ApiInfo set to <HOST PORT CODE USER") and the "TransferCode" line
// of a record dump ("TransferCode = <CODE>"). Whatever a line's length, it holds a few states and
// at most one code's worth of the line, so a code after any amount of text is found all the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TransferCodeScanner {
public:
    // A transfer code is a plain name of letters, digits, '-', '_' and '.' of at most this length,
    // as the server makes them; a longer word is no code.
    static constexpr size_t kLongestCode = 128;

    // Reads the next bytes of the current line (its line end excluded).
    void Feed(std::string_view bytes);
    // The current line has ended: a code that runs to its end is taken, and the next line starts.
    void EndLine();
    // The codes found so far, in the order they ended; the list starts empty again.
    std::vector<std::string> TakeCodes();

    // True when `word` has the form of a transfer code (a dump's "-NULL-" has not).
    static bool IsTransferCode(std::string_view word);

private:
    // Where a reading of "HOST PORT CODE" stands: the number of words to pass before the code,
    // either between words or inside one.
    static constexpr int kWordsBeforeCode = 2;
    struct WordCount {
        bool between[kWordsBeforeCode + 1] = {};
        bool inside[kWordsBeforeCode + 1] = {};
    };
    // Where a reading of a dump's "TransferCode = <CODE" stands.
    struct DumpItem {
        bool beforeEquals = false; // blanks may come, then '='
        bool beforeAngle = false;  // anything up to the next '<'
        bool beforeCode = false;   // blanks, then the code
    };
    // A marker matched without regard to case, wherever it falls (overlapping matches too).
    class Marker {
    public:
        explicit Marker(std::string_view lowerText);
        // Reads the next byte (in lower case); true when it completes the marker.
        bool Step(char lower);
        void Reset() { m_matched = 0; }

    private:
        std::string_view m_text;
        std::vector<size_t> m_fallback; // [n]: the longest proper border of the first n + 1 bytes
        size_t m_matched = 0;
    };

    void Step(char c);
    void StepWordCount(char c);
    void StepDumpItem(char c);
    void StepWord(char c);
    void TakeWordEnd();
    void Take(size_t start);

    Marker m_download{"-download"};
    Marker m_apiInfo{"cdownloaddlg::setapiinfo - apiinfo set to <"};
    Marker m_transferCode{"transfercode"};
    WordCount m_words;
    DumpItem m_dump;
    // The word the line is in: its length so far and its last bytes (enough for a code).
    size_t m_wordLength = 0;
    std::string m_wordTail;
    // Where in the current word the codes being read start (a command's code at 0, a dump's code
    // after its '<'); only those that can still be codes are kept.
    std::vector<size_t> m_codeStarts;
    std::vector<std::string> m_codes;
};
