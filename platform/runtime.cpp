// The run-time: the application object of a program with windows (QApplication) or without
// (QCoreApplication), its event loop, and for a program in a shell, Ctrl-C and the terminal test.
#include <QApplication>
#include <csignal>
#include <cstdlib>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "platform/ui_internal.h"

namespace {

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

}  // namespace

bool InterruptIsPending() {
    return interruptPending != 0;
}

bool uiparts::ConsoleRunTime() {
    return consoleMode;
}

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
    uiparts::DiscardTopPanels();
    delete app;
    app = nullptr;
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

int ProcessSystemEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (interruptPending != 0 && interruptHandler != nullptr) {
        interruptPending = 0;
        interruptHandler();
    }
    return 0;
}
