#include "sensor/download.h"

#include <algorithm>
#include <array>
#include <vector>

#include "com232/com232.h"
#include "com232/frames.h"
#include "platform/timer.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/record.h"
#include "sensor/srecheck.h"

std::uint16_t UpdateArmed = 0;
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

// One read of loader text: takes what is waiting, at most what fits into LoaderChunk with its
// terminator (the rest stays queued for the next pass), shows it in the status log and adds it to
// the transcript. Returns true when anything was waiting. BytesWaitingNow blocks about a
// millisecond when nothing new has arrived, which keeps both loops from spinning.
bool TakeLoaderText() {
    BytesWaiting = BytesWaitingNow();
    if (BytesWaiting <= 0)
        return false;
    const int count = std::min<int>(BytesWaiting, LOADER_CHUNK_CHARS - 1);
    const int got = TakeText(LoaderChunk, count, 0);
    const std::size_t read = got > 0 ? static_cast<std::size_t>(got) : 0;
    const std::string text(LoaderPassText(std::span(LoaderChunk).first(read)));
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
        ProcessEvents();
        if (over)
            return true;
    }
}

// Sends the lines of `text` and watches the loader until it answers, falls silent or is disarmed.
//
// No wait for the output queue to drain follows a line: SendText already holds the loop while the
// queue is full, up to the 60 s loader-mode time-out, and the loader paces the line with XOFF/XON.
// A line that SendText could not hand over in full is not followed by more records: what got out is
// a broken record, and a record sent after it would be read as its rest.
Outcome SendRecordLines(std::string_view text) {
    // An empty line sends nothing, so it takes no pass of the loop either: a file of many empty
    // lines must not run into the loader's silence limit.
    const std::vector<std::string_view> lines = RecordLinesToSend(text);
    const int total = static_cast<int>(lines.size());
    std::size_t next = 0;
    int handled = 0;
    ShowProgress(0, total);

    BytesWaiting = 0;
    double lastSignOfLife = Timer();
    bool sendFailed = false;
    Outcome outcome = Outcome::Failure("the download did not end");
    for (;;) {
        bool over = false;
        // Every end but success leaves the update unable to go on.
        const auto fail = [&over, &outcome](const char* text, std::string why) {
            AppendStatusLog(text);
            UpdateGo = 0;
            over = true;
            outcome = Outcome::Failure(std::move(why));
        };
        if (next < lines.size()) {
            const std::string_view line = lines[next++];
            ShowProgress(++handled, total);
            if (!line.empty()) {
                if (SendText(std::string(line)) == static_cast<int>(line.size())) {
                    lastSignOfLife = Timer();
                } else {
                    // A write held by the loader's XOFF gives up at a Ctrl-C: that is the
                    // technician's abort, told as DISARM tells it.
                    ProcessEvents();
                    if (UpdateArmed == 0) {
                        fail(ABORTED_IN_LINE_LOOP, "aborted by DISARM during the download");
                    } else {
                        // A line that is gone (a pulled adapter) fails the write at once; the
                        // download ends here with this one text, not again after 30 s of silence.
                        fail(DOWNLOAD_FAILED,
                             "record " + std::to_string(next) + " could not be sent");
                    }
                    sendFailed = true;
                }
            }
        }
        const bool received = TakeLoaderText();
        if (BytesWaiting < 0 && !sendFailed) {
            // The line is gone while the loader is still to answer (after the last record, say).
            fail(DOWNLOAD_FAILED, "the line to the sensor is gone");
            sendFailed = true;
        }
        if (received) {
            lastSignOfLife = Timer();
            if (LoaderTranscript.Contains(LOADER_SUCCESS)) {
                AppendStatusLog(DOWNLOAD_SUCCESSFUL);
                outcome = Outcome::Success();
                over = true;
            }
            if (LoaderTranscript.Contains(LOADER_ERROR))
                fail(DOWNLOAD_FAILED, "the boot loader answered Error # 02");
        }
        if (!sendFailed && UpdateArmed == 0)
            fail(ABORTED_IN_LINE_LOOP, "aborted by DISARM during the download");
        else if (!sendFailed && Timer() - lastSignOfLife > LOADER_WAIT_S)
            fail(ABORTED_IN_LINE_LOOP, "no answer from the boot loader for 30 s");
        ProcessEvents();
        if (over)
            break;
    }
    ProgressIdle();
    return outcome;
}

}  // namespace

void LoaderText::Clear() {
    buffer_.clear();
    start_ = 0;
    cutOff_ = 0;
    searches_.clear();
}

void LoaderText::Append(std::string_view piece) {
    if (piece.size() >= kCapacity) {
        cutOff_ += buffer_.size() + (piece.size() - kCapacity);
        buffer_.assign(piece.substr(piece.size() - kCapacity));
        start_ = 0;
        return;
    }
    buffer_.append(piece);
    if (buffer_.size() - start_ > kCapacity)
        start_ = buffer_.size() - kCapacity;
    // The dropped text goes once it is as long as the transcript: each character is moved at most
    // once more, however small the pieces.
    if (start_ >= kCapacity) {
        buffer_.erase(0, start_);
        cutOff_ += start_;
        start_ = 0;
    }
}

bool LoaderText::Contains(std::string_view phrase) const {
    if (phrase.empty())
        return true;
    const std::size_t begin = cutOff_ + start_;  // the transcript's first character
    const std::size_t end = cutOff_ + buffer_.size();
    auto search = std::find_if(searches_.begin(), searches_.end(),
                               [phrase](const Search& s) { return s.phrase == phrase; });
    if (search == searches_.end()) {
        if (searches_.size() >= kSearchesKept)
            return text().find(phrase) != std::string_view::npos;
        searches_.push_back({.phrase = std::string(phrase)});
        search = searches_.end() - 1;
    }
    // What was searched before holds no newer match than the one noted; the new text is searched
    // from as far back as a match could start that ends in it.
    const std::size_t overlap = std::min(search->searchedTo, phrase.size() - 1);
    const std::size_t from = std::max(begin, search->searchedTo - overlap);
    if (from < end) {
        const std::size_t at = std::string_view(buffer_).substr(from - cutOff_).rfind(phrase);
        if (at != std::string_view::npos) {
            search->found = true;
            search->foundAt = from + at;
        }
    }
    search->searchedTo = end;
    return search->found && search->foundAt >= begin;
}

std::string_view LoaderPassText(std::span<const std::uint8_t> read) {
    // A zero byte from the loader ends the read and the text of this pass.
    const auto zero = std::find(read.begin(), read.end(), std::uint8_t{0});
    return std::string_view(reinterpret_cast<const char*>(read.data()),
                            static_cast<std::size_t>(zero - read.begin()));
}

std::vector<std::string_view> RecordLinesToSend(std::string_view text) {
    std::vector<std::string_view> lines;
    ForEachSrecLine(text, [&lines](int, std::string_view line) {
        if (!line.empty())
            lines.push_back(line);
        return true;
    });
    return lines;
}

namespace {

const std::string& RecordPathOf(int mode) {
    return mode == DOWNLOAD_PROGRAM_MEMORY ? ProgramMemoryRecordPath : FirmwareRecordPath;
}

}  // namespace

bool TakeRecordFile(int mode, RecordFileImage& image) {
    image.path = RecordPathOf(mode);
    SrecCheck check = ReadSrecFile(image.path, image.text);
    image.sha256 = check.ok ? Sha256Hex(image.text) : "";
    if (check.ok)
        check = CheckSrecText(image.text);
    if (check.ok)
        return true;
    const std::string where = check.line > 0 ? "line " + std::to_string(check.line) + ": " : "";
    AppendStatusLog("\nATTENTION! \nRecord file " + image.path + " cannot be sent: \n" + where +
                    check.reason + " \n");
    return false;
}

bool CheckRecordFile(int mode) {
    RecordFileImage image;
    return TakeRecordFile(mode, image);
}

void ReportRecordFileRefused() {
    AppendStatusLog(DOWNLOAD_FAILED);
}

Outcome DownloadSrecFile(int mode) {
    RecordFileImage image;
    image.path = RecordPathOf(mode);
    ReadSrecFile(image.path, image.text);
    return DownloadSrecFile(image);
}

Outcome DownloadSrecFile(const RecordFileImage& file) {
    LoaderChunk.fill(0);
    LoaderTranscript.Clear();

    RestartSensor();
    // A sensor that answered but refused the restart is still running its application: leave the
    // port as it is. No answer at all goes on: a hardware reset may start the loader meanwhile.
    if (LinkOk != 1)
        return Outcome::Failure("the sensor refused the restart into its boot loader");

    if (const int set = OpenLoaderPort(); set < 0) {
        // The sensor waits in its boot loader for a download this line cannot carry.
        const Outcome failed = PortNotSet("115200 baud with XON/XOFF for the boot loader", set);
        AppendStatusLog(DOWNLOAD_FAILED);
        UpdateGo = 0;
        return failed;
    }
    if (!AwaitBanner()) {
        // The port stays in loader mode; the operator's next connect reopens it.
        AppendStatusLog(ABORTED_IN_BANNER_WAIT);
        UpdateGo = 0;
        return Outcome::Failure("aborted by DISARM while waiting for the boot loader");
    }

    Outcome outcome = SendRecordLines(file.text);
    // Back to the application's rate for what follows (the restart, a reconnect).
    const int set = OpenSensorPort();
    if (set < 0 && outcome.ok()) {
        UpdateGo = 0;
        return PortNotSet(std::to_string(BaudForIndex(SensorLink.baudIndex)) + " baud", set);
    }
    ReportOpenResult(set);
    return outcome;
}
