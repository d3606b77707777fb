/*
 * Passes what the operations say and ask to the one operator a program has installed, and keeps
 * state for the whole program: that operator, an optional sink for a copy of the log, and the
 * progress last shown. Op() falls back to a silent operator that declines every question, so an
 * operation can run before UseOperator. Both pointers are borrowed, so their targets must live
 * until replaced or reset.
 */
#include "sensor/operator.h"

#include "platform/files.h"
#include "platform/timer.h"

namespace {

Operator* Current = nullptr;
std::string* LogCopy = nullptr;

// Until a program installs its own, operations talk to nobody.
class Silent final : public Operator {
  public:
    void Log(const std::string&) override {}
    void Progress(int, int) override {}
    void LetEventsRun() override {}
    FileChoice ChooseFile(FileKind) override { return {}; }
    bool ConfirmExistingFile() override { return false; }
    void ChosenLink(int& port, int& baudIndex) override {
        port = 1;
        baudIndex = 1;
    }
};

}  // namespace

void UseOperator(Operator* op) {
    Current = op;
}

Operator& Op() {
    static Silent silent;
    return Current != nullptr ? *Current : silent;
}

void AppendStatusLog(const std::string& text) {
    if (LogCopy != nullptr)
        *LogCopy += text;
    Op().Log(text);
}

void CopyStatusLogTo(std::string* sink) {
    LogCopy = sink;
}

void ProcessEvents() {
    Op().LetEventsRun();
}

void ShowProgress(int done, int total) {
    // Redrawing for every frame of a read-out would cost more than the frame; only a change of the
    // shown percentage is passed on, at most every kRefreshS.
    constexpr double kRefreshS = 0.1;
    static int shownMax = -1;
    static int shownValue = -1;
    static double shownAt = 0;
    const int max = total > 0 ? total : 1;
    const int value = done < 0 ? 0 : (done > max ? max : done);
    // A new total forgets the last value, so the first step of the next run passes the test below
    // at once, even within 0.1 s.
    if (max != shownMax) {
        shownMax = max;
        shownValue = -1;
    }
    // Of 2000 steps, 39 gives 1 % and 40 gives 2 %, so step 40 may be passed on.
    const bool percentChanged = value * 100 / max != shownValue * 100 / max;
    if (shownValue < 0 || value == max || value == 0 ||
        (percentChanged && Timer() - shownAt >= kRefreshS)) {
        Op().Progress(value, max);
        shownValue = value;
        shownAt = Timer();
    }
}

void ProgressIdle() {
    ShowProgress(0, 1);
}

std::string PathTooLongText(const std::string& path) {
    return "The chosen path is longer than " + std::to_string(MAX_PATHNAME_LEN - 1) +
           " characters and cannot be used: \n" + path + "\nChoose a shorter path.";
}

void ReportPathTooLong(const std::string& path) {
    AppendStatusLog("\nATTENTION! \n" + PathTooLongText(path) + "\n");
}
