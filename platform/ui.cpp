// The user-interface services over Qt Widgets.
//
// Panels come from a Qt Designer file (the resource file): a container widget whose direct children
// are the panels, each carrying the dynamic properties "panelNumber" and "callback"; the controls
// inside a panel carry "ctrlNumber" (optional) and "callback". LoadPanel loads the file with
// QUiLoader, takes the panel out of the container and wires the Qt signals of its controls to one
// dispatch function, which calls the registered callback by name. Tests raise events through the
// same dispatch (testseam::RaiseEvent).
#include "platform/ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QUiLoader>
#include <QWidget>
#include <cstdlib>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "platform/serial.h"
#include "platform/settings.h"
#include "platform/testseam.h"

namespace {

struct Panel {
    QWidget* widget = nullptr;
    int number = 0;
    int parent = 0;
    std::string callback;
    std::map<int, QWidget*> controls;  // by control number
};

// Deleted only by CloseUserInterface: destroying a QApplication from the exit handlers, after
// Qt's own statics are gone, crashes. A console run-time has a QCoreApplication and no widgets.
QCoreApplication* app = nullptr;
bool consoleMode = false;

// Set by the SIGINT handler, taken by ProcessSystemEvents: a handler may do no more than this.
volatile std::sig_atomic_t interruptPending = 0;
void (*interruptHandler)() = nullptr;

extern "C" void NoteInterrupt(int signal) {
    interruptPending = 1;
    // The next one ends the program, for an operator who does not want to wait for the step.
    std::signal(signal, SIG_DFL);
}
std::map<std::string, CtrlCallback> ctrlCallbacks;
std::map<std::string, PanelCallback> panelCallbacks;
std::map<int, Panel> panels;
int nextHandle = 1;
std::vector<int> popupStack;
std::vector<std::string> dirHistory;
std::string refusedPopupPath;  // the last path a file pop-up refused as too long

// Exact content of every text box, since QPlainTextEdit does not keep carriage returns as given.
std::map<QWidget*, std::string> textBoxContent;

// Changes that only show progress come far more often than anyone can read them: a read-out
// appends a dot and moves the progress bar for every frame, hundreds of times a second at 115200
// baud, and each paint of the window costs more than a frame. So the text appended to a read-only
// text box (the status log) and a progress bar's range, value and text are held and reach the
// widgets together on one refresh, at most kDisplayRefreshMs later, which the window paints
// once. What the program reads back is exact at once: the text box's content is kept apart, and
// reading a progress bar shows its held values first.
constexpr int kDisplayRefreshMs = 200;
QPointer<QTimer> displayRefresh;  // goes with the application object

struct HeldBar {
    std::optional<int> max;
    std::optional<int> value;
    std::optional<QString> format;
};
std::map<QProgressBar*, HeldBar> heldBars;

// The status log keeps every line until it is cleared, and the widget spends about half a
// kilobyte on each paragraph it holds, twenty times a status line: a window kept open all day
// would grow by that much for every line. The lines go into paragraphs of up to
// kLogLinesPerParagraph lines, parted within by line separators (U+2028), which look the same
// and copy as line breaks.
struct LogBox {
    QString pending;  // appended, not yet shown
    int linesInParagraph = 0;
};
std::map<QWidget*, LogBox> logBoxes;
constexpr int kLogLinesPerParagraph = 64;
// A paragraph is laid out again whenever text is added to it; a long one ends sooner.
constexpr int kLogParagraphChars = 8192;

// An editable text box also remembers what the program last put into it ("programBytes") and the
// text it showed for that ("programShown"): while it shows exactly that text, its content is those
// bytes, so a job that is loaded and saved again keeps what the widget would have changed
// (carriage returns, non-breaking spaces).
constexpr char kProgramBytes[] = "programBytes";
constexpr char kProgramShown[] = "programShown";
// True while the program itself changes a text box: that is no edit of the technician's.
bool programSetsText = false;

bool queuePopups = false;
std::deque<std::pair<int, std::string>> fileAnswers;
std::deque<int> confirmAnswers;
std::vector<testseam::ShownPopup> shownPopups;
std::deque<std::pair<int, std::string>> promptAnswers;
int beepCount = 0;
bool keepNoDirHistory = false;

// Text crosses into Qt as UTF-8, but a job file may hold bytes that are no UTF-8 at all (one
// written on a Windows code page: "\xC4nderung", a record name "\xDCbung.s19"). Each such byte b
// becomes the private-use character U+F700 + b (U+F780..U+F7FF) and turns back into b, so no byte
// is lost on its way through a control, edited or not; UTF-8 text is decoded as usual. A UTF-8
// character that is itself in that range goes through byte by byte the same way, which keeps the
// mapping one-to-one for any bytes.
constexpr char16_t kByteCharBase = 0xF700;
constexpr char16_t kByteCharFirst = kByteCharBase + 0x80;
constexpr char16_t kByteCharLast = kByteCharBase + 0xFF;

// Length of the valid UTF-8 character at `s[i]` (with its code point in `cp`), or 0.
std::size_t Utf8Character(const std::string& s, std::size_t i, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (next & 0x3Fu);
    }
    // Over-long forms, surrogates and code points past U+10FFFF are no UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    if (cp >= kByteCharFirst && cp <= kByteCharLast)
        return 0;
    return length;
}

QString Q(const std::string& s) {
    QString out;
    out.reserve(static_cast<qsizetype>(s.size()));
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            out += QChar(static_cast<char16_t>(byte));
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = Utf8Character(s, i, cp);
        if (length == 0) {
            out += QChar(static_cast<char16_t>(kByteCharBase + byte));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::string S(const QString& s) {
    std::string out;
    out.reserve(static_cast<std::size_t>(s.size()));
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        if (u >= kByteCharFirst && u <= kByteCharLast) {
            out += static_cast<char>(u - kByteCharBase);
            continue;
        }
        char32_t cp = u;
        if (QChar::isHighSurrogate(u) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(u, s[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(u)) {
            cp = 0xFFFD;  // half a pair stands for no character
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Bytes a text counts in the program's fields.
qsizetype ByteLength(const QString& text) {
    return static_cast<qsizetype>(S(text).size());
}

// Cuts `text` to at most `limit` bytes, never inside a surrogate pair.
void ChopToBytes(QString& text, qsizetype limit) {
    while (ByteLength(text) > limit) {
        text.chop(1);
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
}

// A text box's text as the technician left it. toPlainText() would also turn non-breaking spaces
// into plain ones; the raw text keeps every character and marks line breaks as paragraph
// separators.
QString EditedText(const QPlainTextEdit* box) {
    QString text = box->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// Remembers what the program has just put into an editable text box (see kProgramBytes).
void NoteProgramText(QPlainTextEdit* box) {
    const std::string& bytes = textBoxContent[box];
    box->setProperty(kProgramBytes, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    box->setProperty(kProgramShown, EditedText(box));
}

// What a text box shows: the exact text without carriage returns, which a terminal would only use
// to return to the start of the line (the boot loader ends its lines with CR LF).
QString Displayable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        if (c != '\r')
            shown.push_back(c);
    }
    return Q(shown);
}

void AppendToTextBox(QPlainTextEdit* box, const QString& text) {
    QScrollBar* bar = box->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    if (atEnd)
        bar->setValue(bar->maximum());
}

// Appends `text` to the log box's widget, its line breaks made paragraph breaks or line separators
// (see LogBox).
void AppendToLogBox(QPlainTextEdit* box, LogBox& log, const QString& text) {
    QScrollBar* bar = box->verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    QString run;
    for (const QChar c : text) {
        if (c != QLatin1Char('\n')) {
            run.append(c);
            continue;
        }
        if (log.linesInParagraph + 1 >= kLogLinesPerParagraph ||
            cursor.block().length() + run.size() >= kLogParagraphChars) {
            cursor.insertText(run);
            cursor.insertBlock();
            run.clear();
            log.linesInParagraph = 0;
        } else {
            run.append(QChar::LineSeparator);
            ++log.linesInParagraph;
        }
    }
    cursor.insertText(run);
    if (atEnd)
        bar->setValue(bar->maximum());
}

void ShowPendingText(QPlainTextEdit* box) {
    auto it = logBoxes.find(box);
    if (it == logBoxes.end() || it->second.pending.isEmpty())
        return;
    AppendToLogBox(box, it->second, std::exchange(it->second.pending, QString()));
}

void ShowHeldBar(QProgressBar* bar) {
    auto it = heldBars.find(bar);
    if (it == heldBars.end())
        return;
    const HeldBar held = it->second;
    heldBars.erase(it);
    // A new value repaints the bar at once; it is drawn with the rest of the window instead.
    bar->setUpdatesEnabled(false);
    if (held.max)
        bar->setMaximum(*held.max);
    if (held.value)
        bar->setValue(*held.value);
    if (held.format)
        bar->setFormat(*held.format);
    bar->setUpdatesEnabled(true);
}

void RefreshDisplay() {
    for (auto& [widget, log] : logBoxes) {
        if (!log.pending.isEmpty())
            ShowPendingText(static_cast<QPlainTextEdit*>(widget));
    }
    while (!heldBars.empty()) ShowHeldBar(heldBars.begin()->first);
}

void ScheduleDisplayRefresh() {
    if (!displayRefresh) {
        displayRefresh = new QTimer(qApp);
        displayRefresh->setSingleShot(true);
        displayRefresh->setInterval(kDisplayRefreshMs);
        QObject::connect(displayRefresh, &QTimer::timeout, RefreshDisplay);
    }
    if (!displayRefresh->isActive())
        displayRefresh->start();
}

HeldBar& HoldBar(QProgressBar* bar) {
    ScheduleDisplayRefresh();
    return heldBars[bar];
}

Panel* FindPanel(int handle) {
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : &it->second;
}

QWidget* FindControl(int panel, int control) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return nullptr;
    auto it = p->controls.find(control);
    return it == p->controls.end() ? nullptr : it->second;
}

int Dispatch(int panel, int control, int event) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    if (control == 0) {
        auto it = panelCallbacks.find(p->callback);
        if (it == panelCallbacks.end() || it->second == nullptr)
            return 0;
        return it->second(panel, event, nullptr, 0, 0);
    }
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    const std::string name = w->property("callback").toString().toStdString();
    auto it = ctrlCallbacks.find(name);
    if (it == ctrlCallbacks.end() || it->second == nullptr)
        return 0;
    return it->second(panel, control, event, nullptr, 0, 0);
}

// Child panels fill their parent from their position to the parent's right and bottom edge, with
// the same margin on those sides, so the window can be resized.
void FitChildPanels(int parent) {
    Panel* p = FindPanel(parent);
    if (p == nullptr)
        return;
    for (auto& [handle, child] : panels) {
        if (child.parent != parent)
            continue;
        const QPoint at = child.widget->pos();
        child.widget->resize(std::max(100, p->widget->width() - 2 * at.x()),
                             std::max(100, p->widget->height() - 2 * at.y()));
    }
}

int FillPortSelector(int panel, int control) {
    std::vector<SelectorItem> items;
    for (const PortEntry& port : ListComPorts()) {
        items.push_back({port.number, "Port " + std::to_string(port.number) + ": " + port.device});
    }
    return SetSelectorItems(panel, control, items);
}

// Turns Qt's mouse, key and close events into the program's events.
class EventBridge : public QObject {
  public:
    EventBridge(int panel, int control, QObject* parent)
        : QObject(parent), panel_(panel), control_(control) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseButtonPress:
                if (control_ != 0 && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
                    Dispatch(panel_, control_, EVENT_RIGHT_CLICK);
                    return true;
                }
                // A port selector shows the ports present at the moment it is opened.
                if (watched->property("portSelector").toBool())
                    FillPortSelector(panel_, control_);
                break;
            case QEvent::MouseButtonDblClick:
                if (static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
                    if (control_ == 0) {
                        Dispatch(panel_, 0, EVENT_RIGHT_DOUBLE_CLICK);
                    }
                    return true;
                }
                break;
            case QEvent::Resize:
                if (control_ == 0 && watched == parent())
                    FitChildPanels(panel_);
                break;
            case QEvent::Close:
                if (control_ == 0 && watched == parent()) {
                    e->ignore();
                    Dispatch(panel_, 0, EVENT_CLOSE);
                    return true;
                }
                break;
            case QEvent::KeyPress: {
                // A masked entry refuses characters beyond its maximum length with a beep.
                auto* edit = qobject_cast<QLineEdit*>(watched);
                auto* key = static_cast<QKeyEvent*>(e);
                if (edit != nullptr && edit->property("masked").toBool() &&
                    !key->text().isEmpty() && key->text().at(0).isPrint() &&
                    !edit->hasSelectedText() && edit->text().size() >= edit->maxLength()) {
                    Beep();
                    return true;
                }
                break;
            }
            default:
                break;
        }
        return QObject::eventFilter(watched, e);
    }

  private:
    int panel_;
    int control_;
};

void WireControl(int handle, int number, QWidget* w) {
    auto* bridge = new EventBridge(handle, number, w);
    w->installEventFilter(bridge);
    w->setContextMenuPolicy(Qt::PreventContextMenu);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        area->viewport()->installEventFilter(bridge);
        area->viewport()->setContextMenuPolicy(Qt::PreventContextMenu);
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QObject::connect(button, &QPushButton::clicked,
                         [handle, number] { Dispatch(handle, number, EVENT_COMMIT); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(edit, &QLineEdit::returnPressed,
                         [handle, number] { Dispatch(handle, number, EVENT_COMMIT); });
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QObject::connect(combo, &QComboBox::activated,
                         [handle, number] { Dispatch(handle, number, EVENT_COMMIT); });
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        QObject::connect(box, &QCheckBox::clicked,
                         [handle, number] { Dispatch(handle, number, EVENT_COMMIT); });
    }
    if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
        textBoxContent[w] = S(EditedText(box));
        if (box->isReadOnly())
            box->document()->setUndoRedoEnabled(false);
        if (!box->isReadOnly()) {
            // What the technician types is the content; a length limit counts bytes, as the
            // fields behind the controls do.
            QObject::connect(box, &QPlainTextEdit::textChanged, [box] {
                if (programSetsText)
                    return;
                const QVariant limit = box->property("maxLength");
                QString text = EditedText(box);
                if (limit.isValid() && ByteLength(text) > limit.toInt()) {
                    ChopToBytes(text, limit.toInt());
                    const QSignalBlocker blocker(box);
                    box->setPlainText(text);
                    box->moveCursor(QTextCursor::End);
                    Beep();
                }
                const QVariant shown = box->property(kProgramShown);
                if (shown.isValid() && text == shown.toString()) {
                    const QByteArray bytes = box->property(kProgramBytes).toByteArray();
                    textBoxContent[box] =
                        std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
                } else {
                    textBoxContent[box] = S(text);
                }
            });
        }
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QObject::connect(edit, &QLineEdit::textEdited, [edit] {
            const int limit = edit->maxLength();
            QString text = edit->text();
            if (ByteLength(text) > limit) {
                ChopToBytes(text, limit);
                edit->setText(text);
                Beep();
            }
        });
    }
}

QString ResourcePath(const std::string& file) {
    QString path = Q(file);
    if (QFileInfo(path).isRelative() && !path.contains('/') && !path.contains('\\')) {
        path = QDir(QCoreApplication::applicationDirPath()).filePath(path);
    }
    return path;
}

}  // namespace

int InitUserInterface(int& argc, char** argv) {
    if (app)
        return 1;
    if (QCoreApplication::instance() != nullptr)
        return 1;
    // Qt ends a program whose platform plugin cannot start (no display, say) with qFatal and a
    // core dump. The run-time failing to start ends the program with -1, silently.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
            if (type == QtFatalMsg)
                std::_Exit(-1);
        });
    app = new QApplication(argc, argv);
    qInstallMessageHandler(previous);
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::setOrganizationName("TessmarkV40");
    QCoreApplication::setApplicationName("TessmarkV40");
    return 1;
}

int InitConsoleInterface(int& argc, char** argv) {
    if (app)
        return 1;
    if (QCoreApplication::instance() != nullptr)
        return 1;
    app = new QCoreApplication(argc, argv);
    consoleMode = true;
    QCoreApplication::setOrganizationName("TessmarkV40");
    QCoreApplication::setApplicationName("TessmarkV40");
    return 1;
}


bool StreamIsTerminal(int stream) {
#ifdef _WIN32
    return _isatty(stream) != 0;
#else
    return isatty(stream) != 0;
#endif
}

void CatchInterrupt(void (*handler)()) {
    interruptHandler = handler;
    interruptPending = 0;
    std::signal(SIGINT, NoteInterrupt);
    // A closed ssh session (SIGHUP) or a stopping service (SIGTERM) asks the same as Ctrl-C.
    std::signal(SIGTERM, NoteInterrupt);
#ifdef SIGHUP
    std::signal(SIGHUP, NoteInterrupt);
#endif
}

void CloseUserInterface() {
    std::vector<int> tops;
    for (auto& [handle, p] : panels) {
        if (p.parent == 0)
            tops.push_back(handle);
    }
    for (int handle : tops) DiscardPanel(handle);
    popupStack.clear();
    delete app;
    app = nullptr;
}

void RegisterCtrlCallback(const std::string& name, CtrlCallback fn) {
    ctrlCallbacks[name] = fn;
}
void RegisterPanelCallback(const std::string& name, PanelCallback fn) {
    panelCallbacks[name] = fn;
}

int LoadPanel(int parent, const std::string& resourceFile, int panelNumber) {
    // A console run-time has no widgets to make the panel of.
    if (QCoreApplication::instance() == nullptr || consoleMode)
        return UIE_NOT_STARTED;
    Panel* parentPanel = nullptr;
    if (parent != 0) {
        parentPanel = FindPanel(parent);
        if (parentPanel == nullptr)
            return UIE_NO_PANEL;
    }
    QFile file(ResourcePath(resourceFile));
    if (!file.open(QIODevice::ReadOnly))
        return UIE_RESOURCE;
    QUiLoader loader;
    std::unique_ptr<QWidget> root(loader.load(&file));
    if (!root)
        return UIE_RESOURCE;

    QWidget* found = nullptr;
    for (QWidget* w : root->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (w->property("panelNumber").toInt() == panelNumber)
            found = w;
    }
    if (found == nullptr)
        return UIE_NO_SUCH_PANEL;

    const int handle = nextHandle++;
    Panel& p = panels[handle];
    p.widget = found;
    p.number = panelNumber;
    p.parent = parent;
    p.callback = found->property("callback").toString().toStdString();
    const QSize designSize = found->size();
    found->hide();
    if (parentPanel != nullptr) {
        found->setParent(parentPanel->widget);
    } else {
        found->setParent(nullptr, found->inherits("QDialog") ? Qt::Dialog : Qt::Window);
        found->setWindowTitle(found->property("panelTitle").toString());
        // The designer's position only arranges the panels side by side in the resource file.
        found->move(QPoint(60, 40));
    }
    found->resize(designSize);
    found->installEventFilter(new EventBridge(handle, 0, found));
    for (QWidget* w : found->findChildren<QWidget*>()) {
        const QVariant number = w->property("ctrlNumber");
        const QVariant callback = w->property("callback");
        if (!number.isValid() && !callback.isValid())
            continue;
        const int n =
            number.isValid() ? number.toInt() : -(static_cast<int>(p.controls.size()) + 1000);
        p.controls[n] = w;
        if (callback.isValid()) {
            const std::string name = callback.toString().toStdString();
            if (ctrlCallbacks.find(name) == ctrlCallbacks.end()) {
                std::fprintf(stderr, "TessmarkV40: no callback named %s\n", name.c_str());
            }
        }
        WireControl(handle, n, w);
    }
    for (QWidget* w : found->findChildren<QWidget*>()) {
        if (w->property("fixedFont").toBool()) {
            QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            font.setPointSize(std::max(font.pointSize(), 10));
            w->setFont(font);
        }
        if (auto* table = qobject_cast<QTableWidget*>(w)) {
            table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
            table->horizontalHeader()->hide();
            table->verticalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        }
    }
    return handle;
}

int SetPanelPos(int panel, int top, int left) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    p->widget->move(left, top);
    if (p->parent != 0)
        FitChildPanels(p->parent);
    return 0;
}

int DisplayPanel(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    p->widget->show();
    p->widget->raise();
    return 0;
}

int HidePanel(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    p->widget->hide();
    return 0;
}

bool PanelVisible(int panel) {
    Panel* p = FindPanel(panel);
    return p != nullptr && p->widget->isVisible();
}

int DiscardPanel(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    std::vector<int> children;
    for (auto& [handle, child] : panels) {
        if (child.parent == panel)
            children.push_back(handle);
    }
    for (int child : children) DiscardPanel(child);
    QWidget* w = p->widget;
    for (auto it = logBoxes.begin(); it != logBoxes.end();)
        it = w->isAncestorOf(it->first) ? logBoxes.erase(it) : std::next(it);
    for (auto it = heldBars.begin(); it != heldBars.end();)
        it = w->isAncestorOf(it->first) ? heldBars.erase(it) : std::next(it);
    for (auto it = textBoxContent.begin(); it != textBoxContent.end();) {
        it = w->isAncestorOf(it->first) ? textBoxContent.erase(it) : std::next(it);
    }
    panels.erase(panel);
    delete w;
    return 0;
}

int InstallPopup(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    p->widget->setWindowModality(Qt::ApplicationModal);
    p->widget->show();
    p->widget->raise();
    p->widget->activateWindow();
    popupStack.push_back(panel);
    return 0;
}

int RemovePopup(int all) {
    while (!popupStack.empty()) {
        Panel* p = FindPanel(popupStack.back());
        popupStack.pop_back();
        if (p != nullptr)
            p->widget->hide();
        if (all == 0)
            break;
    }
    return 0;
}

int RunUserInterface() {
    if (QCoreApplication::instance() == nullptr)
        return UIE_NOT_STARTED;
    return QCoreApplication::exec();
}

int QuitUserInterface(int code) {
    QCoreApplication::exit(code);
    return 0;
}

void RefreshDisplayNow() {
    if (displayRefresh)
        displayRefresh->stop();
    RefreshDisplay();
}

int ProcessSystemEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (interruptPending != 0 && interruptHandler != nullptr) {
        interruptPending = 0;
        interruptHandler();
    }
    return 0;
}

int SetCtrlVal(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
        textBoxContent[w] += text;
        if (!box->isReadOnly()) {
            programSetsText = true;
            AppendToTextBox(box, Displayable(text));
            programSetsText = false;
            NoteProgramText(box);
        } else {
            // Shown on the next display refresh.
            logBoxes[box].pending += Displayable(text);
            ScheduleDisplayRefresh();
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(Q(text));
        edit->setCursorPosition(0);
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(Q(text));
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        // Qt reads "%p", "%v" and "%m" in it as placeholders; a '%' before a blank stays as it is.
        HoldBar(bar).format = Q(text);
    } else {
        return UIE_BAD_CONTROL;
    }
    return 0;
}

int SetCtrlVal(int panel, int control, int value) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        int index = combo->findData(value);
        if (index < 0 && value >= 0 && value < combo->count() && !combo->itemData(value).isValid())
            index = value;  // an item without a value of its own stands for its index
        if (index < 0)
            return UIE_BAD_CONTROL;
        combo->setCurrentIndex(index);
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        box->setChecked(value != 0);
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        HoldBar(bar).value = value;
    } else {
        return UIE_BAD_CONTROL;
    }
    return 0;
}

int GetCtrlVal(int panel, int control, std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (qobject_cast<QPlainTextEdit*>(w) != nullptr) {
        text = textBoxContent[w];
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        text = S(edit->text());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        text = S(label->text());
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        ShowHeldBar(bar);
        text = S(bar->text());
    } else {
        return UIE_BAD_CONTROL;
    }
    return 0;
}

int GetCtrlVal(int panel, int control, int& value) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        // Items from the resource file carry no value of their own: their value is their index
        // (the baud-rate selector delivers the index of the baud table).
        const QVariant data = combo->currentData();
        value = combo->currentIndex() < 0 ? -1
                : data.isValid()          ? data.toInt()
                                          : combo->currentIndex();
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        value = box->isChecked() ? 1 : 0;
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        ShowHeldBar(bar);
        value = bar->value();
    } else {
        return UIE_BAD_CONTROL;
    }
    return 0;
}

int ResetTextBox(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
        textBoxContent[w] = text;
        programSetsText = true;
        if (box->isReadOnly()) {
            LogBox& log = logBoxes[box];
            log.pending.clear();
            log.linesInParagraph = 0;
            box->clear();
            AppendToLogBox(box, log, Displayable(text));
        } else {
            box->setPlainText(Displayable(text));
            NoteProgramText(box);
        }
        programSetsText = false;
        return 0;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(Q(text));
        return 0;
    }
    return UIE_BAD_CONTROL;
}

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    switch (attribute) {
        case ATTR_DIMMED:
            w->setEnabled(value == 0);
            return 0;
        case ATTR_MAX_VALUE:
            if (auto* bar = qobject_cast<QProgressBar*>(w)) {
                HoldBar(bar).max = value;
                return 0;
            }
            return UIE_BAD_CONTROL;
        case ATTR_MAX_LENGTH:
            if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                edit->setMaxLength(value);
                return 0;
            }
            if (qobject_cast<QPlainTextEdit*>(w) != nullptr) {
                w->setProperty("maxLength", value);
                return 0;
            }
            return UIE_BAD_CONTROL;
        default:
            return UIE_BAD_CONTROL;
    }
}

int GetCtrlAttribute(int panel, int control, int attribute, int& value) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    switch (attribute) {
        case ATTR_DIMMED:
            value = w->isEnabled() ? 0 : 1;
            return 0;
        case ATTR_MAX_VALUE:
            if (auto* bar = qobject_cast<QProgressBar*>(w)) {
                ShowHeldBar(bar);
                value = bar->maximum();
                return 0;
            }
            return UIE_BAD_CONTROL;
        case ATTR_MAX_LENGTH:
            if (auto* edit = qobject_cast<QLineEdit*>(w)) {
                value = edit->maxLength();
                return 0;
            }
            if (qobject_cast<QPlainTextEdit*>(w) != nullptr) {
                value = w->property("maxLength").isValid() ? w->property("maxLength").toInt() : -1;
                return 0;
            }
            return UIE_BAD_CONTROL;
        default:
            return UIE_BAD_CONTROL;
    }
}

int SetSelectorItems(int panel, int control, const std::vector<SelectorItem>& items) {
    auto* combo = qobject_cast<QComboBox*>(FindControl(panel, control));
    if (combo == nullptr)
        return UIE_BAD_CONTROL;
    const QVariant current = combo->currentData();
    combo->blockSignals(true);
    combo->clear();
    for (const SelectorItem& item : items) combo->addItem(Q(item.label), item.value);
    const int index = current.isValid() ? combo->findData(current) : -1;
    combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
    combo->blockSignals(false);
    return 0;
}

int MakePortSelector(int panel, int control) {
    QWidget* w = FindControl(panel, control);
    if (qobject_cast<QComboBox*>(w) == nullptr)
        return UIE_BAD_CONTROL;
    w->setProperty("portSelector", true);
    return FillPortSelector(panel, control);
}

int SetTableCellVal(int panel, int control, Point cell, int value) {
    auto* table = qobject_cast<QTableWidget*>(FindControl(panel, control));
    if (table == nullptr)
        return UIE_BAD_CONTROL;
    if (cell.x < 1 || cell.y < 1 || cell.x > table->columnCount() || cell.y > table->rowCount()) {
        return UIE_BAD_CONTROL;
    }
    QTableWidgetItem* item = table->item(cell.y - 1, cell.x - 1);
    if (item == nullptr) {
        item = new QTableWidgetItem();
        item->setTextAlignment(Qt::AlignCenter);
        if (table->property("readOnlyRow").toInt() == cell.y) {
            item->setFlags(item->flags() & ~Qt::ItemIsEditable);
            item->setBackground(table->palette().window());
        }
        table->setItem(cell.y - 1, cell.x - 1, item);
    }
    item->setData(Qt::EditRole, value);
    return 0;
}

int GetTableCellVal(int panel, int control, Point cell, int& value) {
    auto* table = qobject_cast<QTableWidget*>(FindControl(panel, control));
    if (table == nullptr)
        return UIE_BAD_CONTROL;
    if (cell.x < 1 || cell.y < 1 || cell.x > table->columnCount() || cell.y > table->rowCount()) {
        return UIE_BAD_CONTROL;
    }
    QTableWidgetItem* item = table->item(cell.y - 1, cell.x - 1);
    value = item == nullptr ? 0 : item->data(Qt::EditRole).toInt();
    return 0;
}

void MessagePopup(const std::string& title, const std::string& text) {
    if (queuePopups) {
        shownPopups.push_back({"message", title, text, true, ""});
        return;
    }
    if (consoleMode) {
        std::fprintf(stderr, "%s %s\n", title.c_str(), text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Information, Q(title), Q(text), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

void MessagePopupWithoutWaiting(const std::string& title, const std::string& text) {
    if (queuePopups || consoleMode) {
        MessagePopup(title, text);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, Q(title), Q(text), QMessageBox::Ok,
                                QApplication::activeWindow());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

int ConfirmPopup(const std::string& title, const std::string& text) {
    if (queuePopups) {
        const bool answered = !confirmAnswers.empty();
        const int answer = answered ? confirmAnswers.front() : 0;
        if (answered)
            confirmAnswers.pop_front();
        shownPopups.push_back({"confirm", title, text, answered, ""});
        return answer;
    }
    // Without a window there is no one to ask: the answer is no.
    if (consoleMode)
        return 0;
    QMessageBox box(QMessageBox::Question, Q(title), Q(text), QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? 1 : 0;
}

namespace {

// The folder of the file chosen last in any file pop-up, kept across starts.
constexpr char kLastFolderSetting[] = "FilePopups/LastFolder";

// Where a file pop-up starts: the given folder; else the folder of the last file chosen, while it
// is still there; else the working folder (the current directory, or the documents folder where
// the current one may not be written).
QString FilePopupStartFolder(const std::string& defaultDirectory) {
    if (!defaultDirectory.empty())
        return Q(defaultDirectory);
    const std::string last = GetSetting(kLastFolderSetting, "");
    if (!last.empty() && QFileInfo(Q(last)).isDir())
        return Q(last);
    return Q(WorkingFolder());
}

}  // namespace

int FileSelectPopup(const std::string& defaultDirectory, const std::string& defaultFileName,
                    const std::string& fileTypes, const std::string& title, int /*buttonLabel*/,
                    int /*restrictDirectory*/, int /*restrictExtension*/, int allowCancel,
                    int allowMakeDirectory, std::string& pathOut) {
    std::string chosen;
    int result = 0;
    const QString startFolder = FilePopupStartFolder(defaultDirectory);
    if (queuePopups) {
        const bool answered = !fileAnswers.empty();
        if (answered) {
            result = fileAnswers.front().first;
            // A plain name is typed into the pop-up's folder, as in the dialog itself.
            chosen = S(QDir(startFolder).filePath(Q(fileAnswers.front().second)));
            fileAnswers.pop_front();
        }
        shownPopups.push_back(
            {"file", title, defaultFileName, answered,
             S(QDir::toNativeSeparators(startFolder))});
        if (result <= 0)
            return result;
    } else if (consoleMode) {
        // Without a window there is no one to choose.
        return 0;
    } else {
        QFileDialog dialog(QApplication::activeWindow(), Q(title));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
        dialog.setOption(QFileDialog::ReadOnly, allowMakeDirectory == 0);
        dialog.setNameFilters({Q(fileTypes), QStringLiteral("*")});
        dialog.setDirectory(startFolder);
        dialog.selectFile(Q(defaultFileName));
        // The pop-up chooses a file to read or to write alike: its button says OK, not "Save".
        dialog.setLabelText(QFileDialog::Accept, QStringLiteral("OK"));
        (void)allowCancel;
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return 0;
        chosen = S(dialog.selectedFiles().first());
    }
    const QString native = QDir::toNativeSeparators(QFileInfo(Q(chosen)).absoluteFilePath());
    const std::string path = S(native);
    // A path longer than the program's path fields cannot be used.
    if (path.size() >= MAX_PATHNAME_LEN) {
        refusedPopupPath = path;
        return UIE_PATH_TOO_LONG;
    }
    pathOut = path;
    // The next pop-up, in this run or the next, starts where the technician was. A program
    // without a window shows no pop-ups and keeps no such place.
    if (!consoleMode)
        PutSetting(kLastFolderSetting, DirectoryOf(path));
    if (!keepNoDirHistory)
        dirHistory.insert(dirHistory.begin(), DirectoryOf(path));
    if (dirHistory.size() > 10)
        dirHistory.resize(10);
    if (queuePopups)
        return result;
    return QFileInfo(native).isFile() ? 1 : 2;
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
    if (!consoleMode)
        QApplication::beep();
}

int PromptPasswordPopup(const std::string& title, const std::string& text, int maxLength,
                        std::string& out) {
    out.clear();
    if (queuePopups) {
        const bool answered = !promptAnswers.empty();
        int result = 0;
        if (answered) {
            result = promptAnswers.front().first;
            // The dialog's line takes no more than maxLength characters.
            if (result == 1)
                out = S(Q(promptAnswers.front().second).left(maxLength));
            promptAnswers.pop_front();
        }
        shownPopups.push_back({"prompt", title, text, answered, ""});
        return result == 1 ? 1 : 0;
    }
    if (consoleMode)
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
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    if (edit == nullptr || !edit->property("masked").toBool())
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
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    if (edit == nullptr || !edit->property("masked").toBool())
        return UIE_BAD_CONTROL;
    if (attribute != ATTR_PASSWORD_VAL)
        return UIE_BAD_CONTROL;
    edit->setText(Q(value));
    return 0;
}

int PasswordCtrl_GetAttribute(int panel, int control, int attribute, std::string& value) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    if (edit == nullptr || !edit->property("masked").toBool())
        return UIE_BAD_CONTROL;
    if (attribute != ATTR_PASSWORD_VAL)
        return UIE_BAD_CONTROL;
    value = S(edit->text());
    return 0;
}

int PasswordCtrl_GetAttribute(int panel, int control, int attribute, int& value) {
    auto* edit = qobject_cast<QLineEdit*>(FindControl(panel, control));
    if (edit == nullptr || !edit->property("masked").toBool())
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

namespace testseam {

void QueuePopups(bool on) {
    queuePopups = on;
    fileAnswers.clear();
    confirmAnswers.clear();
    promptAnswers.clear();
    shownPopups.clear();
}

void QueuePrompt(int result, const std::string& text) {
    promptAnswers.emplace_back(result, text);
}

namespace {

// The key code of a typed character: letters by their upper-case code, as a keyboard sends them.
int KeyFor(QChar c) {
    if (c == QLatin1Char('\n'))
        return Qt::Key_Return;
    const char16_t u = c.unicode();
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 'A';
    if (u >= 0x20 && u < 0x7f)
        return u;
    return Qt::Key_unknown;
}

void SendKey(QWidget* w, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(w, &release);
}

}  // namespace

int TypeKeys(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    for (QChar c : Q(text)) {
        const int key = KeyFor(c);
        SendKey(w, key, Qt::NoModifier, key == Qt::Key_Return ? QStringLiteral("\r") : QString(c));
    }
    return 0;
}

int PasteText(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    QGuiApplication::clipboard()->setText(Q(text));
    SendKey(w, Qt::Key_V, Qt::ControlModifier, QString());
    return 0;
}

std::string CopyAllText(int panel, int control) {
    auto* box = qobject_cast<QPlainTextEdit*>(FindControl(panel, control));
    if (box == nullptr)
        return {};
    if (box->isReadOnly())
        ShowPendingText(box);
    QGuiApplication::clipboard()->clear();
    SendKey(box, Qt::Key_A, Qt::ControlModifier, QString());
    SendKey(box, Qt::Key_C, Qt::ControlModifier, QString());
    return S(QGuiApplication::clipboard()->text());
}

int TextBoxParagraphs(int panel, int control) {
    auto* box = qobject_cast<QPlainTextEdit*>(FindControl(panel, control));
    return box == nullptr ? 0 : box->document()->blockCount();
}

int BeepCount() {
    return beepCount;
}

void KeepNoDirHistory(bool on) {
    keepNoDirHistory = on;
    if (on)
        dirHistory.clear();
}

void QueueFileSelect(int result, const std::string& path) {
    fileAnswers.emplace_back(result, path);
}
void QueueConfirm(int answer) {
    confirmAnswers.push_back(answer);
}

std::vector<ShownPopup> TakePopups() {
    std::vector<ShownPopup> taken;
    taken.swap(shownPopups);
    return taken;
}

int RaiseEvent(int panel, int control, int event) {
    return Dispatch(panel, control, event);
}

void PostEvent(int panel, int control, int event, int delayMs) {
    // Delivered by whichever event loop runs next: RunUserInterface or a ProcessSystemEvents call
    // inside a command's wait loop.
    QTimer::singleShot(std::max(0, delayMs), qApp,
                       [panel, control, event] { Dispatch(panel, control, event); });
}

void ResetDirHistory() {
    dirHistory.clear();
}

}  // namespace testseam
