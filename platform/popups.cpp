// Pop-ups: messages, the yes/no question, the file pop-up, the password prompt; and the masked
// entry and the beep that goes with refused input.
//
// The pop-ups go through one PopupProvider. The program's own (DialogPopups) shows Qt dialogs; a
// test installs a provider of its own (see ui_internal.h), so no pop-up asks whether it runs
// under a test.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>

#include "platform/files.h"
#include "platform/settings.h"
#include "platform/ui_internal.h"

using uiparts::ConsoleRunTime;
using uiparts::FindControl;
using uiparts::Q;
using uiparts::S;

namespace {

// Qt dialogs over the active window. A console run-time has no one to ask: a file pop-up, a
// question and a prompt answer cancel / no at once, a message goes to stderr.
class DialogPopups final : public uiparts::PopupProvider {
  public:
    void Message(const std::string& title, const std::string& text, bool wait) override {
        if (ConsoleRunTime()) {
            std::fprintf(stderr, "%s %s\n", title.c_str(), text.c_str());
            return;
        }
        if (wait) {
            QMessageBox box(QMessageBox::Information, Q(title), Q(text), QMessageBox::Ok,
                            QApplication::activeWindow());
            box.exec();
            return;
        }
        auto* box = new QMessageBox(QMessageBox::Information, Q(title), Q(text), QMessageBox::Ok,
                                    QApplication::activeWindow());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    }

    int Confirm(const std::string& title, const std::string& text) override {
        if (ConsoleRunTime())
            return 0;
        QMessageBox box(QMessageBox::Question, Q(title), Q(text),
                        QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? 1 : 0;
    }

    int Choose(const std::string& title, const std::string& text,
               const std::vector<std::string>& answers, int defaultAnswer) override {
        if (ConsoleRunTime())
            return defaultAnswer;
        QMessageBox box(QMessageBox::Question, Q(title), Q(text), QMessageBox::NoButton,
                        QApplication::activeWindow());
        std::vector<QPushButton*> buttons;
        for (const std::string& answer : answers)
            buttons.push_back(box.addButton(Q(answer), QMessageBox::ActionRole));
        if (defaultAnswer >= 0 && defaultAnswer < static_cast<int>(buttons.size())) {
            box.setDefaultButton(buttons[static_cast<std::size_t>(defaultAnswer)]);
            box.setEscapeButton(buttons[static_cast<std::size_t>(defaultAnswer)]);
        }
        box.exec();
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (box.clickedButton() == buttons[i])
                return static_cast<int>(i);
        }
        return defaultAnswer;
    }

    int ChooseLine(const std::string& title, const std::string& text,
                   const std::vector<std::string>& lines) override {
        if (ConsoleRunTime() || lines.empty())
            return -1;
        QDialog dialog(QApplication::activeWindow());
        dialog.setWindowTitle(Q(title));
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(Q(text), &dialog));
        auto* list = new QListWidget(&dialog);
        for (const std::string& line : lines) list->addItem(Q(line));
        list->setCurrentRow(0);
        list->setMinimumWidth(640);
        layout->addWidget(list);
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
        layout->addWidget(buttons);
        if (dialog.exec() != QDialog::Accepted)
            return -1;
        return list->currentRow();
    }

    int ChooseFile(const uiparts::FileRequest& request, std::string& chosen) override {
        if (ConsoleRunTime())
            return 0;
        QFileDialog dialog(QApplication::activeWindow(), Q(request.title));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        dialog.setOption(QFileDialog::ReadOnly, !request.allowMakeDirectory);
        dialog.setNameFilters({Q(request.fileTypes), QStringLiteral("*")});
        dialog.setDirectory(request.startFolder);
        dialog.selectFile(Q(request.defaultFileName));
        // The pop-up chooses a file to read or to write alike: its button says OK, not "Save".
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("OK"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return 0;
        const QString selected = dialog.selectedFiles().first();
        chosen = S(selected);
        return QFileInfo(selected).isFile() ? 1 : 2;
    }

    int Prompt(const std::string& title, const std::string& text, int maxLength,
               std::string& out) override {
        if (ConsoleRunTime())
            return 0;
        QInputDialog dialog(QApplication::activeWindow());
        dialog.setWindowTitle(Q(title));
        dialog.setLabelText(Q(text));
        dialog.setInputMode(QInputDialog::TextInput);
        dialog.setTextEchoMode(QLineEdit::Password);
        if (auto* line = dialog.findChild<QLineEdit*>())
            line->setMaxLength(maxLength);
        if (dialog.exec() != QDialog::Accepted)
            return 0;
        out = S(dialog.textValue());
        return 1;
    }
};

DialogPopups dialogPopups;
uiparts::PopupProvider* popups = &dialogPopups;

std::vector<std::string> dirHistory;  // entry 0: the folder of the latest choice
constexpr std::size_t kDirHistoryLength = 10;

void KeepFolder(const std::string& folder) {
    dirHistory.insert(dirHistory.begin(), folder);
    if (dirHistory.size() > kDirHistoryLength)
        dirHistory.resize(kDirHistoryLength);
}

uiparts::FolderNote noteFolder = KeepFolder;

std::string refusedPopupPath;  // the last path a file pop-up refused as too long
int beepCount = 0;

// The folder of the file chosen last in any file pop-up, kept across starts.
constexpr char kLastFolderSetting[] = "FilePopups/LastFolder";

// Where a file pop-up starts: the given folder; else the folder of the last file chosen, while it
// is still there; else the working folder (the current directory, or the documents folder where
// the current one may not be written).
QString FilePopupStartFolder(const std::string& defaultDirectory) {
    if (!defaultDirectory.empty())
        return Q(defaultDirectory);
    const std::string last = GetSetting(kLastFolderSetting, "");
    // The system's own folders are no place to start: the dialog reads what it lists there, and a
    // file such as /proc/kmsg never ends.
    const QString cleaned = QDir::cleanPath(Q(last));
    const bool systemFolder = cleaned == "/proc" || cleaned.startsWith("/proc/") ||
                              cleaned == "/sys" || cleaned.startsWith("/sys/") ||
                              cleaned == "/dev" || cleaned.startsWith("/dev/");
    if (!last.empty() && !systemFolder && QFileInfo(Q(last)).isDir())
        return Q(last);
    return Q(WorkingFolder());
}

// The control as a masked entry; nullptr when it is none.
QLineEdit* MaskedEntry(int panel, int control) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    return edit != nullptr && edit->property("masked").toBool() ? edit : nullptr;
}

}  // namespace

void uiparts::InstallPopupProvider(PopupProvider* provider) {
    popups = provider != nullptr ? provider : &dialogPopups;
}

void uiparts::InstallFolderNote(FolderNote note) {
    noteFolder = note != nullptr ? note : KeepFolder;
}

void uiparts::ForgetDirHistory() {
    dirHistory.clear();
}

int uiparts::BeepsSounded() {
    return beepCount;
}

void MessagePopup(const std::string& title, const std::string& text) {
    popups->Message(title, text, true);
}

void MessagePopupWithoutWaiting(const std::string& title, const std::string& text) {
    popups->Message(title, text, false);
}

int ConfirmPopup(const std::string& title, const std::string& text) {
    return popups->Confirm(title, text);
}

int ChoicePopup(const std::string& title, const std::string& text,
                const std::vector<std::string>& answers, int defaultAnswer) {
    return popups->Choose(title, text, answers, defaultAnswer);
}

int ListPopup(const std::string& title, const std::string& text,
              const std::vector<std::string>& lines) {
    return popups->ChooseLine(title, text, lines);
}

int FileSelectPopup(const std::string& defaultDirectory, const std::string& defaultFileName,
                    const std::string& fileTypes, const std::string& title, int /*buttonLabel*/,
                    int /*restrictDirectory*/, int /*restrictExtension*/, int /*allowCancel*/,
                    int allowMakeDirectory, std::string& pathOut) {
    const uiparts::FileRequest request{.startFolder = FilePopupStartFolder(defaultDirectory),
                                       .defaultFileName = defaultFileName,
                                       .fileTypes = fileTypes,
                                       .title = title,
                                       .allowMakeDirectory = allowMakeDirectory != 0};
    std::string chosen;
    const int result = popups->ChooseFile(request, chosen);
    if (result <= 0)
        return result;
    // A plain name counts from the pop-up's folder, as typed into the dialog itself.
    const QString typed = QDir(request.startFolder).filePath(Q(chosen));
    const QString absolute = QFileInfo(typed).absoluteFilePath();
    const std::string path = S(QDir::toNativeSeparators(absolute));
    // A path longer than the program's path fields cannot be used.
    if (path.size() >= MAX_PATHNAME_LEN) {
        refusedPopupPath = path;
        return UIE_PATH_TOO_LONG;
    }
    pathOut = path;
    // The next pop-up, in this run or the next, starts where the technician was. A program
    // without a window shows no pop-ups and keeps no such place.
    if (!ConsoleRunTime())
        PutSetting(kLastFolderSetting, DirectoryOf(path));
    noteFolder(DirectoryOf(path));
    return result;
}

std::string RefusedPopupPath() {
    return refusedPopupPath;
}

int GetFilePopupDirHistory(int& count, std::vector<std::string>& list) {
    if (dirHistory.empty())
        return -1;
    count = static_cast<int>(dirHistory.size());
    list = dirHistory;
    return 0;
}

void Beep() {
    ++beepCount;
    if (!ConsoleRunTime())
        QApplication::beep();
}

int PromptPasswordPopup(const std::string& title, const std::string& text, int maxLength,
                        std::string& out) {
    out.clear();
    return popups->Prompt(title, text, maxLength, out) == 1 ? 1 : 0;
}

int PasswordCtrl_ConvertFromString(int panel, int control) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    if (edit == nullptr)
        return UIE_BAD_CONTROL;
    edit->setProperty("masked", true);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMaxLength(255);
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    return 0;
}

int PasswordCtrl_SetAttribute(int panel, int control, int attribute, int value) {
    QLineEdit* edit = MaskedEntry(panel, control);
    if (edit == nullptr)
        return UIE_BAD_CONTROL;
    switch (attribute) {
        case ATTR_PASSWORD_MAX_LENGTH:
            edit->clear();
            edit->setMaxLength(value);
            return 0;
        case ATTR_PASSWORD_MASK_CHARACTER:
            edit->setProperty("maskCharacter", value);
            edit->setStyleSheet(QStringLiteral("lineedit-password-character: %1").arg(value));
            return 0;
        default:
            return UIE_BAD_CONTROL;
    }
}

int PasswordCtrl_SetAttribute(int panel, int control, int attribute, const std::string& value) {
    QLineEdit* edit = MaskedEntry(panel, control);
    if (edit == nullptr)
        return UIE_BAD_CONTROL;
    if (attribute != ATTR_PASSWORD_VAL)
        return UIE_BAD_CONTROL;
    edit->setText(Q(value));
    return 0;
}

int PasswordCtrl_GetAttribute(int panel, int control, int attribute, std::string& value) {
    QLineEdit* edit = MaskedEntry(panel, control);
    if (edit == nullptr)
        return UIE_BAD_CONTROL;
    if (attribute != ATTR_PASSWORD_VAL)
        return UIE_BAD_CONTROL;
    value = S(edit->text());
    return 0;
}

int PasswordCtrl_GetAttribute(int panel, int control, int attribute, int& value) {
    QLineEdit* edit = MaskedEntry(panel, control);
    if (edit == nullptr)
        return UIE_BAD_CONTROL;
    switch (attribute) {
        case ATTR_PASSWORD_MAX_LENGTH:
            value = edit->maxLength();
            return 0;
        case ATTR_PASSWORD_MASK_CHARACTER:
            value = edit->property("maskCharacter").isValid()
                        ? edit->property("maskCharacter").toInt()
                        : '*';
            return 0;
        default:
            return UIE_BAD_CONTROL;
    }
}
