#pragma once

#include <optional>
#include <string>

class QTextDocument;
class QWidget;

namespace ui {

// Message-box buttons and results, by the values the pages compare with.
enum MessageBoxResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };
enum class MessageBoxKind { Ok, YesNo };
enum class MessageBoxIcon { Warning, Question, Information };

// Everything the wizard shows outside its own window or asks of the desktop:
// message boxes, the folder chooser, links and printing. Tests replace it.
class IDialogServices {
public:
    virtual ~IDialogServices() = default;
    // A modal message box; for YesNo, No is the default button.
    virtual int MessageBox(QWidget* owner, const std::string& text, MessageBoxKind kind,
                           MessageBoxIcon icon) = 0;
    // The folder chooser; nullopt when the user cancels.
    virtual std::optional<std::string> ChooseFolder(QWidget* owner, const std::string& title,
                                                    const std::string& start) = 0;
    // Opens a web address with the desktop's browser.
    virtual bool OpenUrl(const std::string& url) = 0;
    // Shows the print dialog for a document and prints it when confirmed.
    virtual void PrintDocument(QWidget* owner, QTextDocument& document) = 0;
    // A high-contrast colour scheme is in use: pages draw no pictures behind
    // their text then.
    virtual bool IsHighContrast() const = 0;
};

// The Qt dialogs and the desktop's URL handler.
class CQtDialogServices : public IDialogServices {
public:
    int MessageBox(QWidget* owner, const std::string& text, MessageBoxKind kind,
                   MessageBoxIcon icon) override;
    std::optional<std::string> ChooseFolder(QWidget* owner, const std::string& title,
                                            const std::string& start) override;
    bool OpenUrl(const std::string& url) override;
    void PrintDocument(QWidget* owner, QTextDocument& document) override;
    bool IsHighContrast() const override;
};

} // namespace ui
