#include "gui/download.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/job.h"
#include "gui/link.h"
#include "gui/panels.h"
#include "gui/srecheck.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "platform/ui.h"

std::uint16_t UpdateArmed = 0;
std::uint16_t DownloadOk = 0;
LoaderText LoaderTranscript;

namespace {

constexpr char ABORTED_IN_BANNER_WAIT[] = "\nFirmeware Update aborted!\n";
constexpr char ABORTED_IN_LINE_LOOP[] = " \nFirmeware Update aborted! \n";
constexpr char DOWNLOAD_FAILED[] = " \n\nFirmeware Update failed! \n";

// After any append the transcript must still hold a whole chunk plus the longest phrase, so that a
// phrase split over two reads survives the dropping of old text.
static_assert(LoaderText::kCapacity >= (LOADER_CHUNK_CHARS - 1) + (sizeof(LOADER_SUCCESS) - 1) &&
              sizeof(LOADER_SUCCESS) >= sizeof(LOADER_BANNER) &&
              sizeof(LOADER_SUCCESS) >= sizeof(LOADER_ERROR));

// Text read from the loader in one pass, always NUL-terminated.
std::array<std::uint8_t, LOADER_CHUNK_CHARS> LoaderChunk{};

// One line (or one piece of a longer line) of the record file, without its line end.
std::string RecordLine;

// The record file for the line loop; closed on every way out.
class RecordFile {
  public:
    explicit RecordFile(const std::string& path) : handle_(OpenFile(path)) {}
    ~RecordFile() { CloseFile(handle_); }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    int handle() const { return handle_; }

  private:
    int handle_;
};

// Lines the line loop will handle, counted the way it reads them (a line longer than the read limit
// counts once per piece), so that the progress bar ends at its end. Reads line by line: memory does
// not grow with the file.
int CountRecordLines(const std::string& path) {
    RecordFile file(path);
    std::string line;
    int lines = 0;
    while (ReadLine(file.handle(), line, RECORD_LINE_LIMIT) >= 0) ++lines;
    return lines;
}

// One read of loader text: takes what is waiting, at most what fits into LoaderChunk with its
// terminator (the rest stays queued for the next pass), shows it in the status log and adds it to
// the transcript. Returns true when anything was waiting. GetInQLen blocks about a millisecond
// when nothing new has arrived, which keeps both loops from spinning.
bool TakeLoaderText() {
    BytesWaiting = GetInQLen(SensorLink.portNumber);
    if (BytesWaiting <= 0)
        return false;
    const int count = std::min<int>(BytesWaiting, LOADER_CHUNK_CHARS - 1);
    const int got = ComRdTerm(SensorLink.portNumber, LoaderChunk, count, 0);
    const std::size_t read = got > 0 ? static_cast<std::size_t>(got) : 0;
    // A NUL from the loader ends the read and the text of this pass.
    const std::string text(reinterpret_cast<const char*>(LoaderChunk.data()),
                           strnlen(reinterpret_cast<const char*>(LoaderChunk.data()), read));
    if (!text.empty()) {
        AppendStatusLog(text);
        LoaderTranscript.Append(text);
    }
    std::fill_n(LoaderChunk.begin(), std::min(read + 1, LoaderChunk.size()), 0);
    return true;
}

// Returns false when the operator disarmed; the banner need not have come.
bool AwaitBanner() {
    BytesWaiting = 0;
    const double start = Timer();
    UpdateArmed = 1;
    for (;;) {
        bool over = false;
        if (TakeLoaderText() && LoaderTranscript.Contains(LOADER_BANNER))
            over = true;
        // Loader text does not restart this wait; without a banner the records go out anyway, in
        // case the loader is up but printed its banner before the port was in loader mode.
        if (Timer() - start > LOADER_WAIT_S)
            over = true;
        // A port that could not be opened or whose line is gone brings no banner; the first
        // record then fails at once instead of after the full wait.
        if (BytesWaiting < 0)
            over = true;
        if (UpdateArmed == 0)
            return false;
        ProcessSystemEvents();
        if (over)
            return true;
    }
}

// Sends the record file and watches the loader until it answers, falls silent or is disarmed.
//
// No wait for the output queue to drain follows a line: ComWrt already holds the loop while the
// queue is full, up to the 60 s loader-mode time-out, and the loader paces the line with XOFF/XON.
// A line that ComWrt could not hand over in full is not followed by more records: what got out is
// a broken record, and a record sent after it would be read as its rest.
void SendRecordFile(const std::string& path) {
    const int total = CountRecordLines(path);
    RecordFile file(path);
    int handled = 0;
    ShowProgress(0, total);

    BytesWaiting = 0;
    double lastSignOfLife = Timer();
    bool sendFailed = false;
    for (;;) {
        bool over = false;
        // Every end but success leaves the update unable to go on.
        const auto fail = [&over](const char* text) {
            AppendStatusLog(text);
            UpdateGo = 0;
            over = true;
        };
        // A line longer than the read limit (no S-record is) comes in pieces; every piece is sent,
        // so the line goes out whole.
        const int length = ReadLine(file.handle(), RecordLine, RECORD_LINE_LIMIT);
        if (length >= 0)
            ShowProgress(++handled, total);
        if (length >= 1) {
            if (ComWrt(SensorLink.portNumber, RecordLine) == length) {
                lastSignOfLife = Timer();
            } else {
                // A line that is gone (a pulled adapter) fails the write at once; the download
                // ends here with this one text, not again after 30 s of silence.
                fail(DOWNLOAD_FAILED);
                sendFailed = true;
            }
        }
        const bool received = TakeLoaderText();
        if (BytesWaiting < 0 && !sendFailed) {
            // The line is gone while the loader is still to answer (after the last record, say).
            fail(DOWNLOAD_FAILED);
            sendFailed = true;
        }
        if (received) {
            lastSignOfLife = Timer();
            if (LoaderTranscript.Contains(LOADER_SUCCESS)) {
                AppendStatusLog(DOWNLOAD_SUCCESSFUL);
                DownloadOk = 1;
                over = true;
            }
            if (LoaderTranscript.Contains(LOADER_ERROR))
                fail(DOWNLOAD_FAILED);
        }
        if (!sendFailed && (UpdateArmed == 0 || Timer() - lastSignOfLife > LOADER_WAIT_S))
            fail(ABORTED_IN_LINE_LOOP);
        ProcessSystemEvents();
        if (over)
            break;
    }
    ProgressIdle();
}

}  // namespace

void LoaderText::Append(std::string_view piece) {
    if (piece.size() >= kCapacity) {
        text_.assign(piece.substr(piece.size() - kCapacity));
        return;
    }
    const std::size_t room = kCapacity - text_.size();
    if (piece.size() > room)
        text_.erase(0, piece.size() - room);
    text_.append(piece);
}

bool CheckRecordFile(int mode) {
    const std::string& path =
        mode == DOWNLOAD_PROGRAM_MEMORY ? ProgramMemoryRecordPath : FirmwareRecordPath;
    const SrecCheck check = CheckSrecFile(path);
    if (check.ok)
        return true;
    const std::string where = check.line > 0 ? "line " + std::to_string(check.line) + ": " : "";
    AppendStatusLog("\nATTENTION! \nRecord file " + path + " cannot be sent: \n" + where +
                    check.reason + " \n");
    return false;
}

bool RecordFileIsSound(int mode) {
    if (CheckRecordFile(mode))
        return true;
    AppendStatusLog(DOWNLOAD_FAILED);
    UpdateGo = 0;
    return false;
}

void DownloadSrecFile(int mode) {
    DownloadOk = 0;
    LoaderChunk.fill(0);
    LoaderTranscript.Clear();

    RestartSensor();
    // A sensor that answered but refused the restart is still running its application: leave the
    // port as it is. No answer at all goes on: a hardware reset may start the loader meanwhile.
    if (LinkOk != 1)
        return;

    ReportOpenResult(OpenLoaderPort());
    if (!AwaitBanner()) {
        // The port stays in loader mode; the operator's next connect reopens it.
        AppendStatusLog(ABORTED_IN_BANNER_WAIT);
        UpdateGo = 0;
        return;
    }

    SendRecordFile(mode == DOWNLOAD_PROGRAM_MEMORY ? ProgramMemoryRecordPath : FirmwareRecordPath);
    ReportOpenResult(OpenSensorPort());
}
