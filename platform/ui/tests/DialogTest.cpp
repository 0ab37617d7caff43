/*
 * Checks the dialog class along three paths: a modal loop driven by a worker thread, a loop ended
 * by the close box or by a timer, and windows without a loop whose state is read after each show
 * command. SampleDialog supplies the controls and records what its handlers saw. Where a worker
 * takes part, the test thread sits in DoModal while the worker waits for the window handle and
 * then acts on the dialog until the loop ends.
 */
#include "platform/ui/Dialog.h"

#include "platform/core/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace platform;

// A small dialog: a text, a progress bar, a list and two buttons; the worker updates it from its
// own thread while the modal loop runs.
class SampleDialog : public Dialog {
public:
    // OK starts disabled, so the test can show that a click on it has no effect before
    // EnableControl.
    SampleDialog() : Dialog(7, "Sample") {
        AddControl(10, ControlKind::Static, "ready");
        AddControl(11, ControlKind::ProgressBar);
        AddControl(12, ControlKind::ListView);
        AddControl(kIdOk, ControlKind::Button, "OK", true, false);
        AddControl(kIdCancel, ControlKind::Button, "Cancel");
    }
    bool OnInitDialog() override {
        initialised = true;
        InsertColumn(12, 0, "Name", 100);
        InsertColumn(12, 1, "Date", 80);
        return true;
    }
    LRESULT OnNotify(const NotifyHeader& header) override {
        if (header.code == kNmDblClk)
            doubleClicked = GetNextSelectedItem(static_cast<int>(header.idFrom), -1);
        return 0;
    }
    void OnTimer(uintptr_t id) override {
        // The id is tested first, so ticks counts timer 3 alone; its fifth tick ends the loop and
        // 42 becomes the result of DoModal.
        if (id == 3 && ++ticks == 5)
            EndDialog(42);
    }
    bool initialised = false;
    int doubleClicked = -2;
    int ticks = 0;
};

TEST(Dialog, ModalLoopRunsUntilAButtonOfAnotherThreadEndsIt) {
    SampleDialog dialog;
    std::atomic<bool> seenVisible{false};
    // A dialog that ends without showing stops the worker's wait when it is joined.
    std::jthread worker([&](const std::stop_token& stop) {
        while (!stop.stop_requested() && (!dialog.GetSafeHwnd() || !dialog.IsWindowVisible()))
            std::this_thread::yield();
        if (stop.stop_requested())
            return;
        seenVisible = true;
        dialog.SetDlgItemText(10, "working");
        dialog.SetProgressPos(11, 150); // clamped to the range
        // Both rows go in at index 0, so the later one pushes the earlier down: "first" is row 0
        // and "second" is row 1, which gets the date and the double click.
        dialog.InsertItem(12, 0, "second");
        dialog.InsertItem(12, 0, "first");
        dialog.SetItemText(12, 1, 1, "2009");
        dialog.DoubleClickItem(12, 1);
        dialog.ClickButton(kIdOk); // disabled: nothing happens
        dialog.EnableControl(kIdOk, true);
        dialog.ClickButton(kIdOk);
    });
    EXPECT_EQ(dialog.DoModal(), kIdOk);
    worker.request_stop();
    // The fields of SampleDialog are plain, not atomic, so they are read only after the worker has
    // finished.
    worker.join();
    EXPECT_TRUE(seenVisible);
    EXPECT_TRUE(dialog.initialised);
    // The window is gone by now, yet the controls keep their contents and can still be read.
    EXPECT_EQ(dialog.GetSafeHwnd(), 0u);
    EXPECT_EQ(dialog.GetDlgItemText(10), "working");
    EXPECT_EQ(dialog.GetProgressPos(11), 100);
    ASSERT_EQ(dialog.GetItemCount(12), 2);
    EXPECT_EQ(dialog.GetItemText(12, 0, 0), "first");
    EXPECT_EQ(dialog.GetItemText(12, 1, 1), "2009");
    EXPECT_EQ(dialog.doubleClicked, 1);
    EXPECT_EQ(dialog.GetControl(12).columns.size(), 2u);
}

TEST(Dialog, CloseBoxCancelsAndTimersRunOnTheReplaceableClock) {
    {
        SampleDialog dialog;
        std::jthread closer([&](const std::stop_token& stop) {
            while (!stop.stop_requested() && !dialog.GetSafeHwnd())
                std::this_thread::yield();
            if (!stop.stop_requested())
                dialog.ClickClose();
        });
        EXPECT_EQ(dialog.DoModal(), kIdCancel);
        closer.request_stop();
        closer.join();
    }
    ScopedTestClock clock;
    class TimedDialog : public SampleDialog {
    public:
        bool OnInitDialog() override {
            // Five ticks of 60000 ms make the 300000 ms that the test clock lets pass without a
            // real wait.
            SetTimer(3, 60000);
            return SampleDialog::OnInitDialog();
        }
    } timed;
    EXPECT_EQ(timed.DoModal(), 42); // five minutes of clock time, at once
    EXPECT_EQ(timed.ticks, 5);
}

TEST(Dialog, WindowStateFollowsShowCommands) {
    SampleDialog dialog;
    class HiddenAtStart : public SampleDialog {
    public:
        bool OnInitDialog() override {
            ShowWindow(SW_HIDE);
            return true;
        }
    } hidden;
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(hidden.Create());
    EXPECT_TRUE(dialog.IsWindowVisible());
    EXPECT_FALSE(hidden.IsWindowVisible());

    struct Step {
        int command;
        bool visible;
        bool minimised;
    };
    // The steps build on each other: hiding a minimised window keeps it minimised, so SW_RESTORE
    // has to clear that state before the second hide can expect false for both.
    const Step steps[] = {{SW_MINIMIZE, true, true},
                          {SW_HIDE, false, true},
                          {SW_RESTORE, true, false},
                          {SW_HIDE, false, false},
                          {SW_SHOWNORMAL, true, false}};
    for (const Step& step : steps) {
        dialog.ShowWindow(step.command);
        EXPECT_EQ(dialog.IsWindowVisible(), step.visible) << step.command;
        EXPECT_EQ(dialog.IsIconic(), step.minimised) << step.command;
    }
    dialog.SetWindowText("Renamed");
    // The edges are left, top, right and bottom, so the height is 145 - 20 = 125.
    dialog.SetWindowRect({10, 20, 110, 145});
    const DialogState state = dialog.GetState();
    EXPECT_EQ(state.title, "Renamed");
    EXPECT_EQ(state.rect.Height(), 125);
    EXPECT_EQ(dialog.StatusLine(), "[Renamed] ready [  0%]");
    dialog.DestroyWindow();
    hidden.DestroyWindow();
}

} // namespace
