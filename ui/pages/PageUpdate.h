#pragma once

#include "ui/StackedDialog.h"
#include "ui/TransControl.h"

#include <optional>
#include <string>

class CInstallOmbraApp;
class QLabel;

namespace ui {

class CHyperlink;

// The update prompt of a run as the product's updater: "Update Now" goes on
// to the licence page (through an elevated relaunch when this process lacks
// the rights), "Ask Me Later" snoozes the prompt. Every user of the machine
// may see the prompt at once; the shared "PromptShown" value tells each
// instance whether it is still unanswered, and an instance closes itself
// once another one has answered.
class CPageUpdate : public TStackedPage {
public:
    enum ControlId : int {
        IDC_TITLE = 1104,
        IDC_EMPTY = 1105,
        IDC_BANNER = 1106,
        IDC_TEXT = 1107,
        IDC_MORE_INFO_LINK = 1108,
        IDC_ASK_LATER = 1126,
    };
    // The timer that looks for an answer given by another instance.
    static constexpr unsigned kPromptTimer = 111;
    static constexpr int kPromptTimerMs = 15000;

    // The values under the program's key in the user hive.
    static constexpr const char* kPromptShown = "PromptShown";
    static constexpr const char* kRemindTime = "RemindTime";
    static constexpr uint32_t kPromptOpen = 1;
    static constexpr uint32_t kPromptAnswered = 3;

    explicit CPageUpdate(CInstallOmbraApp& app);

    bool OnSetActive() override;
    void OnOK() override;
    void OnCancel() override;
    // The prompt closes without a question: nothing is lost by leaving it.
    bool QueryCancel() override { return true; }
    void OnCommand(int id) override;
    void OnTimer(unsigned timerId) override;

    // True while no instance has answered the prompt.
    bool CheckPromptStillOpen();
    void AskMeLater();
    void UpdateNow();

    // The snooze in minutes: the text read as "%u", or 5 minutes in demo
    // scenario 5; nullopt when the text is no number or gives 0.
    static std::optional<unsigned> ReminderMinutes(const std::string& text, int demo);

    unsigned m_nTimerId = 0;

protected:
    bool BuildTemplate() override;
    bool OnInitDialog() override;

private:
    void MarkPromptShown();
    void EndWizard(int result);

    CInstallOmbraApp& m_app;
    CHyperlink* m_linkMoreInfo = nullptr;
    CTransButton* m_btnUpdateNow = nullptr;
    QLabel* m_staticBanner = nullptr;
};

} // namespace ui
