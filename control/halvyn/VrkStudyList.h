// The study list of the select screen: one row per entry of the control's tracking database (a
// study or a manual study) with a "Send" box, in columns that a layout text names. A
// double click on a study row opens the series picker on that study.
#pragma once

#include "platform/controls/CXListCtrl.h"

#include <cstdint>
#include <string>
#include <vector>

class CUADatabase;
class CUAManualStudyEntry;
class CUAStudyEntry;
struct LanguageTable;

class VrkStudyList : public platform::CXListCtrl {
public:
    // Width of the list's vertical scroll bar, which a "FILL" column leaves free.
    static constexpr int kVerticalScrollBarWidth = platform::kListScrollBarWidth;
    // The characters of a patient's (or folder's) name that its column always shows.
    static constexpr size_t kWholeNameCharacters = 40;

    // The columns "NAME,WIDTH|NAME,WIDTH|..." (WIDTH a pixel count or "FILL").
    void SetColumnLayout(const std::string& layout);
    // One left-aligned column per token, headed by the language text of its name ("ICON": none).
    void SetupColumns(LanguageTable& language);
    // Empties the list and adds one row per database entry.
    void FillList();
    // Sets the columns' widths from what `dc` (the drawing layer that paints the list) measures.
    // Whatever the list's width, the "FILL" column (the entry's name) shows its heading and its
    // cells' first kWholeNameCharacters characters whole, the study date column its heading and
    // every date, every other column its heading (and its cells' boxes and images). Beyond that
    // the fixed columns widen to show their cells, as far as the "FILL" column keeps a third of
    // the list for its cells, and in a list too narrow for the layout's widths they shrink
    // towards their minimum until the "FILL" column has room for its own. The "FILL" column takes
    // what is left; the list scrolls sideways when the columns are wider together than it.
    void FitColumns(platform::DeviceContext& dc);
    // Reads every row's Send box into sendFlags (one flag per row).
    void CollectSendFlags();

    // "TOTAL KB" as "%d KB", "%.1f MB" or "%.1f GB".
    static std::string SizeText(uint32_t kilobytes);
    // A folder name of more than 60 characters as its first 30, " ... " and its last 30.
    static std::string ShortFolderName(const std::string& folder);

    std::vector<std::string> columnTokens;
    int sendColumn = -1;
    // 1 when the row's Send box was ticked at the last collection; as many as there are rows.
    std::vector<uint8_t> sendFlags;
    CUADatabase* database = nullptr;

protected:
    void OnLButtonDblClk() override;

private:
    struct Token {
        std::string name;
        std::string width;
    };
    std::vector<Token> Tokens() const;
    bool SendBoxTicked(int row) const;
    void FillStudyRow(int row, const CUAStudyEntry& study);
    void FillManualStudyRow(int row, const CUAManualStudyEntry& study);
};
