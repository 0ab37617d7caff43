// The browser control that the server's web page embeds. The page sets its properties (most of
// them as PARAMs), calls ProxyHostLoaded and receives its events; on its first paint the control
// splits SessionDataX into server, port, user, access code and mode and shows the first screen of
// the mode. From then on it owns one current screen, switches screens when a screen reports a
// result, and relays the transfer agent's window messages to the screen.
//
// Screens are deleted only when nothing of them is on the stack: a screen replaced while its own
// message to the control is being handled is kept until that handling has returned. Worker
// threads of screens belong to the control and are stopped and joined when it goes.
#pragma once

#include "control/halvyn/CHalvynView.h"
#include "control/halvyn/LanguageTable.h"
#include "control/halvyn/ScreenWorkers.h"
#include "control/halvyn/SkinConfig.h"

#include "model/CUADatabase.h"
#include "platform/com/OleControl.h"

#include <memory>
#include <string>
#include <vector>

class CLog;
class CUAProcess;

class CHalvynCtrl : public platform::com::COleControl {
public:
    CHalvynCtrl();
    ~CHalvynCtrl() override;

    const platform::com::TypeLibrary* GetTypeLibrary() override;
    platform::com::CLSID GetClassID() override;
    // The base class's flags plus optimised drawing; the miscellaneous status of the class.
    static uint32_t GetControlFlags();
    static uint32_t GetMiscStatus();

    // The method of the dispatch interface.
    void ProxyHostLoaded();

    CHalvynView* GetView() const { return m_view.get(); }
    ScreenWorkers& Workers() { return m_workers; }
    CLog* GetLogger() const { return m_logger.get(); }
    SkinConfig& GetSkin() { return m_skin; }
    CUADatabase& GetDatabase() { return m_database; }
    const std::vector<std::string>& GetSessionFields() const { return m_sessionFields; }
    const std::vector<std::string>* GetTagList() const { return m_tagList.get(); }
    const std::string& GetSavedProxyHost() const { return m_savedProxyHost; }
    int32_t GetSavedProcessId() const { return m_savedProcessId; }
    const std::string& GetSavedOverwriteTags() const { return m_savedOverwriteTags; }
    const std::string& GetTrackingFile() const { return m_trackingFile; }

    // Installs a screen (null: none). The screen that was current is deleted once nothing of it
    // is on the stack.
    void SetView(std::unique_ptr<CHalvynView> view);

    // The study XML indented for the log: one element or text per line, four blanks per level.
    static std::string PrettyPrintXml(const std::string& text);
    // "<%09d> group <0x%04x> element <0x%04x> name <%s>" of a decimal tag key.
    static std::string DescribeTagKey(const std::string& key);
    // The five fields of a SessionDataX text.
    static std::vector<std::string> SplitSessionData(const std::string& sessionData);

protected:
    void DoPropExchange(platform::com::CPropExchange* exchange) override;
    // The start-up (first paint, or a container's initialise-new).
    void OnResetState() override;
    void OnDraw(platform::DeviceContext& dc, const platform::RECT& bounds,
                const platform::RECT& invalid) override;
    platform::LRESULT WindowProc(uint32_t message, platform::WPARAM wParam, platform::LPARAM lParam) override;
    bool OnCmdMsg(uint32_t id, int code, void* extra, void* handlerInfo) override;
    void OnProperties() override;
    void OnEntriesFinished() override;

private:
    void RegisterDispatch();
    // Property notifications.
    void OnProcessIDChanged();
    void OnSessionDataXChanged();
    void OnAccessChanged();
    void OnPropertyChanged();
    void OnProxyHostChanged();
    // Steps of the exchange and the start-up.
    void LogFetchedParameters();
    void InitializeTagList();
    void ApplySearchFlags();
    void KeepStartupCopies();
    void ChooseFirstScreen(const std::string& mode);
    void HandleLoadImages();
    // Mode "Send" without a usable tracking file: the user is told why and no screen follows.
    void RefuseToSend(const std::string& reason);
    void HandleDownload();
    void HandleUserSelectedImage();
    // The texts the window shows once the current screen has gone.
    void SetFinishedScreen(const std::string& status, const std::string& detail);
    void DrawFinishedScreen(platform::DeviceContext& dc, const platform::RECT& bounds);
    // The brush of the window's background.
    platform::Brush BackgroundBrush();
    // An upload's process record from the session fields (server, port, user, access code).
    std::unique_ptr<CUAProcess> NewProcessRecord(int32_t processId, const std::string& tags) const;
    // "<TempDir>/<tick count>.dat", a name no file has yet.
    static std::string NewTrackingFileName(CLog* log);
    // Saves the database; on failure tells the user and shows the select screen again.
    bool SaveSelection();
    // Window messages.
    platform::LRESULT OnViewStateChanged(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT OnPellumExch(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT OnPostError(platform::WPARAM wParam, platform::LPARAM lParam);
    platform::LRESULT OnLogTransferStatus(platform::WPARAM wParam, platform::LPARAM lParam);
    void RedrawControl();
    void ShowLoadError(const std::string& text);

    std::unique_ptr<CLog> m_logger;
    LanguageTable m_language;
    SkinConfig m_skin;
    platform::Brush m_backgroundBrush;
    // What the window shows once no screen is left (after a preparation or a selection ended):
    // the last status and detail lines; empty before.
    std::string m_finishedStatus;
    std::string m_finishedDetail;
    std::unique_ptr<CHalvynView> m_view;
    std::vector<std::string> m_sessionFields;
    int32_t m_firstPaint = 1;
    CUADatabase m_database;
    std::string m_trackingFile;
    int32_t m_savedProcessId = 0;
    int32_t m_selectAndSend = 0;
    int32_t m_ProcessID = 0;
    std::string m_Access;
    std::string m_SessionDataX;
    std::string m_SessionDataZ;
    std::string m_ProxyHost;
    std::string m_PreloadData;
    std::string m_Tags;
    std::string m_OverwriteTags;
    std::string m_savedOverwriteTags;
    std::string m_savedProxyHost;
    std::string m_PerovexServerTest;
    std::string m_DownloadTest;
    std::string m_UploadTest;
    std::string m_UDPEnabledTest;
    std::unique_ptr<std::vector<std::string>> m_tagList;

    // Screens replaced while they may still be on the stack.
    std::vector<std::unique_ptr<CHalvynView>> m_retiredViews;
    ScreenWorkers m_workers;
};
