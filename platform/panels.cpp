// The panel bridge over Qt Widgets.
//
// Panels come from a Qt Designer file (the resource file): a container widget whose direct children
// are the panels, each carrying the dynamic properties "panelNumber" and "callback"; the controls
// inside a panel carry "ctrlNumber" (optional) and "callback". LoadPanel loads the file with
// QUiLoader, takes the panel out of the container and wires the Qt signals of its controls to one
// dispatch function, which calls the registered callback by name. Tests raise events through the
// same dispatch (testseam::RaiseEvent).
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextCursor>
#include <QTextDocument>
#include <QUiLoader>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>

#include "platform/serial.h"
#include "platform/ui_internal.h"

using uiparts::ByteLength;
using uiparts::ChopToBytes;
using uiparts::Dispatch;
using uiparts::Displayable;
using uiparts::FindControl;
using uiparts::HoldBar;
using uiparts::Q;
using uiparts::S;
using uiparts::ShowHeldBar;

namespace {

// One loaded panel. DiscardPanel deletes the widget, and the control pointers lead into that
// widget's tree, so they are good only as long as it lives. A parent of 0 marks a top-level
// window; otherwise it is the handle of another entry in panels.
struct Panel {
    QWidget* widget = nullptr;
    int number = 0;
    int parent = 0;
    std::string callback;
    std::map<int, QWidget*> controls;  // by control number
};

// Dispatch looks names up here at every event, so a callback registered after its panel was loaded
// still gets called.
std::map<std::string, CtrlCallback> ctrlCallbacks;
std::map<std::string, PanelCallback> panelCallbacks;
// A std::map keeps its elements in place, so a Panel pointer or reference survives the adding and
// erasing of other panels. LoadPanel needs this: it holds the parent's pointer while it inserts
// the new panel.
std::map<int, Panel> panels;
// Starts at 1 because 0 means "no parent"; numbers are not used again after a panel is discarded.
int nextHandle = 1;
// Handles of the installed pop-ups, newest last. A handle may outlive its panel here, which
// RemovePopup allows for.
std::vector<int> popupStack;

// Exact content of every text box, since QPlainTextEdit does not keep carriage returns as given.
std::map<QWidget*, std::string> textBoxContent;

// An editable text box also remembers what the program last put into it ("programBytes") and the
// text it showed for that ("programShown"): while it shows exactly that text, its content is those
// bytes, so a job that is loaded and saved again keeps what the widget would have changed
// (carriage returns, non-breaking spaces).
constexpr char kProgramBytes[] = "programBytes";
constexpr char kProgramShown[] = "programShown";
// True while the program itself changes a text box: that is no edit of the technician's.
bool programSetsText = false;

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
    // The caller must have updated both textBoxContent and the widget before this, since the pair
    // of bytes and shown text is taken from them as they are now.
    const std::string& bytes = textBoxContent[box];
    box->setProperty(kProgramBytes, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    box->setProperty(kProgramShown, EditedText(box));
}

// Inserts through a cursor of its own, so text the user has selected in the box is not replaced.
// The view follows the new text only when it already stood at the end, which leaves a reader who
// scrolled back undisturbed.
void AppendToTextBox(QPlainTextEdit* box, const QString& text) {
    QScrollBar* bar = box->verticalScrollBar();
    // Has to be read before the insertion, which can raise the maximum. With a maximum of 50,
    // positions from 48 on count as the end.
    const bool atEnd = bar->value() >= bar->maximum() - 2;
    QTextCursor cursor(box->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    if (atEnd)
        bar->setValue(bar->maximum());
}

// Gives nullptr for an unknown or discarded handle; the pointer is good until that panel is
// discarded.
Panel* FindPanel(int handle) {
    auto it = panels.find(handle);
    return it == panels.end() ? nullptr : &it->second;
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
        // A child at (10, 30) in a parent of 800 x 600 becomes 780 x 540. Neither side goes below
        // 100, even when the parent is smaller.
        child.widget->resize(std::max(100, p->widget->width() - 2 * at.x()),
                             std::max(100, p->widget->height() - 2 * at.y()));
    }
}

int FillPortSelector(int panel, int control) {
    std::vector<SelectorItem> items;
    for (const PortEntry& port : ListComPorts()) {
        // The port number is the item's value, so GetCtrlVal delivers the port itself and not its
        // place in the list.
        items.push_back({port.number, "Port " + std::to_string(port.number) + ": " + port.device});
    }
    return SetSelectorItems(panel, control, items);
}

// Turns Qt's mouse, key and close events into the program's events.
class EventBridge : public QObject {
  public:
    // Control 0 stands for the panel itself. The watched widget is also the QObject parent, so the
    // bridge is deleted with it, and parent() tells that widget from other watched objects.
    EventBridge(int panel, int control, QObject* parent)
        : QObject(parent), panel_(panel), control_(control) {}

  protected:
    // Returning true swallows the event; what reaches the end goes on to the widget as usual.
    bool eventFilter(QObject* watched, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseButtonPress:
                // On a control the right press is reported and swallowed; on the panel's own
                // background it passes on, as only the double click has a meaning there.
                if (control_ != 0 && static_cast<QMouseEvent*>(e)->button() == Qt::RightButton) {
                    Dispatch(panel_, control_, EVENT_RIGHT_CLICK);
                    return true;
                }
                // A port selector shows the ports present at the moment it is opened.
                if (watched->property("portSelector").toBool())
                    FillPortSelector(panel_, control_);
                break;
            case QEvent::MouseButtonDblClick:
                // Qt sends the second press of a double click as this event, not as another press.
                // On a control it is swallowed without a report, so a double right click there
                // yields one EVENT_RIGHT_CLICK.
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
                // The window does not close by itself: the event is refused and the panel callback
                // decides, on EVENT_CLOSE, whether to hide or discard the panel.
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
                // Keys without printable text, such as Backspace, pass. So does a character typed
                // over a selection, since it replaces text instead of adding to it.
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

// Connects one control to Dispatch. The connections carry the handle and number as values and no
// Panel pointer, so each event looks the panel up anew.
void WireControl(int handle, int number, QWidget* w) {
    auto* bridge = new EventBridge(handle, number, w);
    w->installEventFilter(bridge);
    // Without this policy an edit field would open its own context menu on a right click, which
    // here belongs to the program.
    w->setContextMenuPolicy(Qt::PreventContextMenu);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
        // In a scroll area the mouse events arrive at the viewport and not at the outer widget, so
        // the bridge watches both.
        area->viewport()->installEventFilter(bridge);
        area->viewport()->setContextMenuPolicy(Qt::PreventContextMenu);
    }
    // These signals come from the user's action: setChecked() does not emit clicked, and
    // setCurrentIndex() does not emit activated. Values set through SetCtrlVal therefore raise no
    // EVENT_COMMIT.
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
        // The text from the resource file is the first content, so GetCtrlVal is right before
        // anything is set or typed.
        textBoxContent[w] = S(EditedText(box));
        // An undo history would otherwise grow with the text the program keeps adding.
        if (box->isReadOnly())
            box->document()->setUndoRedoEnabled(false);
        if (!box->isReadOnly()) {
            // What the technician types is the content; a length limit counts bytes, as the
            // fields behind the controls do.
            QObject::connect(box, &QPlainTextEdit::textChanged, [box] {
                // SetCtrlVal and ResetTextBox store the exact bytes themselves; going on here
                // would replace them with the widget's altered text.
                if (programSetsText)
                    return;
                const QVariant limit = box->property("maxLength");
                QString text = EditedText(box);
                // Without a "maxLength" property there is no limit. The cut text stays in the
                // variable, so the comparison below works on what the box really shows.
                if (limit.isValid() && ByteLength(text) > limit.toInt()) {
                    ChopToBytes(text, limit.toInt());
                    // setPlainText() emits textChanged, which would enter this handler a second
                    // time.
                    const QSignalBlocker blocker(box);
                    box->setPlainText(text);
                    box->moveCursor(QTextCursor::End);
                    Beep();
                }
                const QVariant shown = box->property(kProgramShown);
                // When the technician takes an edit back until the shown text matches again, the
                // program's original bytes become the content once more.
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
            // Qt applies maxLength() to characters; here the same number is applied to bytes, so
            // text with multi-byte characters is cut earlier.
            const int limit = edit->maxLength();
            QString text = edit->text();
            if (ByteLength(text) > limit) {
                ChopToBytes(text, limit);
                // setText() does not emit textEdited, so this handler is not entered again.
                edit->setText(text);
                Beep();
            }
        });
    }
}

// A bare file name is looked for beside the executable, which keeps it independent of the current
// directory. A name with a slash or backslash is used as given, so "forms/a.ui" depends on the
// current directory.
QString ResourcePath(const std::string& file) {
    QString path = Q(file);
    if (QFileInfo(path).isRelative() && !path.contains('/') && !path.contains('\\')) {
        path = QDir(QCoreApplication::applicationDirPath()).filePath(path);
    }
    return path;
}

}  // namespace

QWidget* uiparts::FindControl(int panel, int control) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return nullptr;
    auto it = p->controls.find(control);
    return it == p->controls.end() ? nullptr : it->second;
}

// The way from an event to the program's code. Returns what the callback returns, 0 when none is
// registered under the name, or an error code for an unknown panel or control. Control 0 addresses
// the panel callback.
int uiparts::Dispatch(int panel, int control, int event) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    if (control == 0) {
        auto it = panelCallbacks.find(p->callback);
        if (it == panelCallbacks.end() || it->second == nullptr)
            return 0;
        // The callback may discard this very panel, so the Panel pointer must not be used after
        // the call.
        return it->second(panel, event, nullptr, 0, 0);
    }
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    // The name is a copy taken from the widget, so it does not depend on the widget while the
    // callback runs.
    const std::string name = w->property("callback").toString().toStdString();
    auto it = ctrlCallbacks.find(name);
    if (it == ctrlCallbacks.end() || it->second == nullptr)
        return 0;
    return it->second(panel, control, event, nullptr, 0, 0);
}

void uiparts::DiscardTopPanels() {
    // Handles are collected first because DiscardPanel erases from the map, which would break a
    // loop running over it. Child panels go with their parents.
    std::vector<int> tops;
    for (auto& [handle, p] : panels) {
        if (p.parent == 0)
            tops.push_back(handle);
    }
    for (int handle : tops) DiscardPanel(handle);
    popupStack.clear();
}

void RegisterCtrlCallback(const std::string& name, CtrlCallback fn) {
    // Registering a name again replaces the earlier function; a null function makes Dispatch
    // return 0 as if none were there.
    ctrlCallbacks[name] = fn;
}
void RegisterPanelCallback(const std::string& name, PanelCallback fn) {
    panelCallbacks[name] = fn;
}

// Builds one panel from the resource file and returns its handle, or an error code. The file is
// read anew each time, so the same panel number can be loaded more than once, with separate
// widgets and handles. The panel stays hidden until DisplayPanel or InstallPopup shows it.
int LoadPanel(int parent, const std::string& resourceFile, int panelNumber) {
    // A console run-time has no widgets to make the panel of.
    if (QCoreApplication::instance() == nullptr || uiparts::ConsoleRunTime())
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
    // Owns the whole container with its panels. Whatever is still inside when the function returns
    // is deleted.
    std::unique_ptr<QWidget> root(loader.load(&file));
    if (!root)
        return UIE_RESOURCE;

    QWidget* found = nullptr;
    for (QWidget* w : root->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // If two panels carry the same number, the last one is taken. A child without the property
        // reads as 0.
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
    // Taken before the change of parent and set again after it, so the panel opens at its designed
    // size.
    const QSize designSize = found->size();
    found->hide();
    if (parentPanel != nullptr) {
        // In either branch setParent() takes the panel out of the container; without it the panel
        // would be deleted together with root.
        found->setParent(parentPanel->widget);
    } else {
        found->setParent(nullptr, found->inherits("QDialog") ? Qt::Dialog : Qt::Window);
        found->setWindowTitle(found->property("panelTitle").toString());
        // The designer's position only arranges the panels side by side in the resource file.
        found->move(QPoint(60, 40));
    }
    found->resize(designSize);
    // Added after the resize above, so the panel's own set-up does not run through the bridge.
    found->installEventFilter(new EventBridge(handle, 0, found));
    for (QWidget* w : found->findChildren<QWidget*>()) {
        const QVariant number = w->property("ctrlNumber");
        const QVariant callback = w->property("callback");
        // Widgets with neither property, such as frames and plain captions, get no number and no
        // wiring.
        if (!number.isValid() && !callback.isValid())
            continue;
        // A control with a callback but no number gets a negative one made from the count so far:
        // -1000 when it is the first, -1003 after three others. It needs an entry because Dispatch
        // finds controls by number.
        const int n =
            number.isValid() ? number.toInt() : -(static_cast<int>(p.controls.size()) + 1000);
        // A repeated number makes the later widget the one that is found under it.
        p.controls[n] = w;
        if (callback.isValid()) {
            const std::string name = callback.toString().toStdString();
            // A missing callback is reported but does not stop the load, since it can still be
            // registered later.
            if (ctrlCallbacks.find(name) == ctrlCallbacks.end()) {
                std::fprintf(stderr, "TessmarkV40: no callback named %s\n", name.c_str());
            }
        }
        WireControl(handle, n, w);
    }
    // A second pass over the whole panel, because fonts and table layout also concern widgets that
    // were skipped above.
    for (QWidget* w : found->findChildren<QWidget*>()) {
        if (w->property("fixedFont").toBool()) {
            QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            // At least 10 points; a font sized in pixels reports -1 and so gets 10 as well.
            font.setPointSize(std::max(font.pointSize(), 10));
            w->setFont(font);
        }
        if (auto* table = qobject_cast<QTableWidget*>(w)) {
            // Stretching rows and columns lets the cells fill the table as the panel is resized.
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
    // The parameters come as top, left, while Qt's move() takes x first.
    p->widget->move(left, top);
    // A child's size follows from its position, so moving it means fitting it again.
    if (p->parent != 0)
        FitChildPanels(p->parent);
    return 0;
}

int DisplayPanel(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    p->widget->show();
    // Child panels of one parent can cover one another; raising puts this one in front.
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
    // Qt calls a widget visible only when its ancestors are too, so a displayed child of a hidden
    // panel gives false.
    return p != nullptr && p->widget->isVisible();
}

// Takes down a panel with its child panels. The order matters: children first, then the records
// that point to the widgets, then the map entry, and the widget last.
int DiscardPanel(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    // Collected first because the recursive calls erase from the map being looped over.
    std::vector<int> children;
    for (auto& [handle, child] : panels) {
        if (child.parent == panel)
            children.push_back(handle);
    }
    for (int child : children) DiscardPanel(child);
    // Copied out because p is no longer valid once the entry is erased below.
    QWidget* w = p->widget;
    uiparts::ForgetDisplayOf(w);
    // The entries are keyed by widget address, so they must go while the widgets still exist:
    // isAncestorOf() needs living widgets, and a later widget could be given the same address.
    for (auto it = textBoxContent.begin(); it != textBoxContent.end();) {
        it = w->isAncestorOf(it->first) ? textBoxContent.erase(it) : std::next(it);
    }
    // Erased before the widget, so an event sent during its destruction finds no panel and
    // Dispatch stops with UIE_NO_PANEL.
    panels.erase(panel);
    delete w;
    return 0;
}

int InstallPopup(int panel) {
    Panel* p = FindPanel(panel);
    if (p == nullptr)
        return UIE_NO_PANEL;
    // Must come before show(): Qt does not apply a change of modality to a window that is already
    // visible. The call does not wait for the pop-up to be closed.
    p->widget->setWindowModality(Qt::ApplicationModal);
    p->widget->show();
    p->widget->raise();
    p->widget->activateWindow();
    popupStack.push_back(panel);
    return 0;
}

// Hides the newest pop-up, or the whole stack when `all` is not 0. The panels are kept and can be
// installed again.
int RemovePopup(int all) {
    while (!popupStack.empty()) {
        Panel* p = FindPanel(popupStack.back());
        popupStack.pop_back();
        // A pop-up discarded in the meantime is merely dropped from the stack, but it still counts
        // as the one removed when `all` is 0.
        if (p != nullptr)
            p->widget->hide();
        if (all == 0)
            break;
    }
    return 0;
}

// Adds to a text box but replaces the text of other controls: "a" and then "b" leaves "ab" in a
// text box and "b" in a label.
int SetCtrlVal(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
        // Stored at once, even where the display follows later, so GetCtrlVal does not depend on
        // the refresh.
        textBoxContent[w] += text;
        if (!box->isReadOnly()) {
            // The flag must surround the insertion, which emits textChanged; the note comes after
            // it because it records the text then shown.
            programSetsText = true;
            AppendToTextBox(box, Displayable(text));
            programSetsText = false;
            NoteProgramText(box);
        } else {
            // Shown on the next display refresh.
            uiparts::HoldLogText(box, Displayable(text));
        }
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setText(Q(text));
        // Shows the beginning of a text that is longer than the field.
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
        // An item's own value goes before its index. With the values 3 and 7, asking for 7 selects
        // the second item, while 1 is refused because that item has a value of its own.
        int index = combo->findData(value);
        if (index < 0 && value >= 0 && value < combo->count() && !combo->itemData(value).isValid())
            index = value;  // an item without a value of its own stands for its index
        if (index < 0)
            return UIE_BAD_CONTROL;
        combo->setCurrentIndex(index);
    } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
        box->setChecked(value != 0);
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        // Only held here; the getters call ShowHeldBar before they read the bar.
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
        // Comes from the stored bytes and not from the widget, which does not keep carriage
        // returns.
        text = textBoxContent[w];
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        text = S(edit->text());
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
        text = S(label->text());
    } else if (auto* bar = qobject_cast<QProgressBar*>(w)) {
        ShowHeldBar(bar);
        // This is the text as displayed, with Qt's placeholders filled in, and not the format that
        // was set.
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
        // With nothing selected the answer is -1, which is also what an empty selector gives.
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

// Replaces the whole content, where SetCtrlVal would add to a text box.
int ResetTextBox(int panel, int control, const std::string& text) {
    QWidget* w = FindControl(panel, control);
    if (w == nullptr)
        return UIE_BAD_CONTROL;
    if (auto* box = qobject_cast<QPlainTextEdit*>(w)) {
        textBoxContent[w] = text;
        // setPlainText() emits textChanged, and its handler must not overwrite the bytes stored
        // just above.
        programSetsText = true;
        if (box->isReadOnly()) {
            uiparts::ResetLogBox(box, Displayable(text));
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
            // Dimmed is the opposite of Qt's enabled, so any value but 0 disables the control.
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
                // Qt shortens a text already in the field when it exceeds the new length.
                edit->setMaxLength(value);
                return 0;
            }
            if (qobject_cast<QPlainTextEdit*>(w) != nullptr) {
                // Only noted on the widget; the textChanged handler applies it at the next edit,
                // so text already there is not cut now.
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
            // Also reads 1 when the control itself was not dimmed but a widget around it is
            // disabled.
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
                // -1 means that no limit has been set.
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
    // The choice is remembered by value, since the same item may stand at another index after the
    // refill.
    const QVariant current = combo->currentData();
    // Clearing and refilling would otherwise report changes of the current item that nobody made.
    combo->blockSignals(true);
    combo->clear();
    for (const SelectorItem& item : items) combo->addItem(Q(item.label), item.value);
    const int index = current.isValid() ? combo->findData(current) : -1;
    // With 4 chosen before, a new list 2, 4, 9 selects index 1. If 4 is gone the first item is
    // taken, and an empty list leaves nothing selected (-1).
    combo->setCurrentIndex(index >= 0 ? index : (combo->count() > 0 ? 0 : -1));
    combo->blockSignals(false);
    return 0;
}

int MakePortSelector(int panel, int control) {
    QWidget* w = FindControl(panel, control);
    if (qobject_cast<QComboBox*>(w) == nullptr)
        return UIE_BAD_CONTROL;
    // EventBridge looks for this mark at a mouse press and refills the list before the selector
    // opens.
    w->setProperty("portSelector", true);
    return FillPortSelector(panel, control);
}

int SetTableCellVal(int panel, int control, Point cell, int value) {
    auto* table = qobject_cast<QTableWidget*>(FindControl(panel, control));
    if (table == nullptr)
        return UIE_BAD_CONTROL;
    // Cells count from 1, with x as the column and y as the row. Qt counts from 0 and takes the
    // row first, so cell (3, 2) is item(1, 2).
    if (cell.x < 1 || cell.y < 1 || cell.x > table->columnCount() || cell.y > table->rowCount()) {
        return UIE_BAD_CONTROL;
    }
    QTableWidgetItem* item = table->item(cell.y - 1, cell.x - 1);
    // An empty cell has no item until its first write; alignment and write protection are set at
    // that moment only, and later writes change just the number.
    if (item == nullptr) {
        item = new QTableWidgetItem();
        item->setTextAlignment(Qt::AlignCenter);
        // The row in the property counts from 1 too, so a table without the property reads 0 and
        // matches no row.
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
    // A cell that was never filled reads as 0, and so does one whose text is not a number.
    value = item == nullptr ? 0 : item->data(Qt::EditRole).toInt();
    return 0;
}
