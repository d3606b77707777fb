// The S-record download to the sensor's boot loader.
//
// The boot loader speaks text at 115200 baud with XON/XOFF. After the restart exchange it prints a
// banner; then it takes Motorola S-records back to back (no line ends between them) and answers
// with one of two phrases: success after the termination record, or an error on a bad record.
// Everything it sends is shown in the status log as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/outcome.h"

extern std::uint16_t
    UpdateArmed;  // set by each download in loader mode; cleared by the disarm button

constexpr int DOWNLOAD_PROGRAM_MEMORY = 0;  // ProgramMemoryRecordPath
constexpr int DOWNLOAD_FIRMWARE = 1;        // FirmwareRecordPath

// The three loader phrases, each looked for as an exact substring of everything received.
constexpr char LOADER_BANNER[] = "\r\n\r\n Waiting for application S-Record.";
constexpr char LOADER_SUCCESS[] = "Application started from address 0x00A4";
constexpr char LOADER_ERROR[] = "Error # 02";

// What a download appends when the loader answered with the success phrase, and only then.
constexpr char DOWNLOAD_SUCCESSFUL[] = " \n\nFirmeware Update successful! \n";

constexpr double LOADER_WAIT_S = 30.0;  // banner wait, and silence allowed in the line loop
constexpr std::size_t LOADER_CHUNK_CHARS = 500;  // one pass reads at most 499 characters + NUL
constexpr std::size_t LOADER_TRANSCRIPT_CHARS = 4096;  // 4095 characters + NUL

// Everything the boot loader sent during one download, as far as it fits. When an append would
// overflow, the oldest text is dropped: the phrases are short (at most 39 characters) and one
// append is at most one chunk (499 characters), so after every append the transcript still holds
// the whole of any phrase that ends in the newest text, however it was split over reads. Callers
// search after each append.
//
// The loader may send its text a few bytes a pass, for as long as a download lasts: an append and
// a search cost what is new since the last one, not the whole transcript. The dropped text is cut
// off in one go once as much again has piled up behind it, and a search for a phrase goes on from
// where the last search for it ended.
class LoaderText {
  public:
    static constexpr std::size_t kCapacity = LOADER_TRANSCRIPT_CHARS - 1;

    void Clear();
    void Append(std::string_view piece);
    // Whether `phrase` is in the transcript (the newest kCapacity characters).
    bool Contains(std::string_view phrase) const;
    std::string_view text() const { return std::string_view(buffer_).substr(start_); }

  private:
    // A phrase looked for before: how far the transcript was searched for it, and where it was
    // last found (positions count every character appended since Clear).
    struct Search {
        std::string phrase;
        std::size_t searchedTo = 0;
        std::size_t foundAt = 0;
        bool found = false;
    };
    static constexpr std::size_t kSearchesKept = 4;  // the three phrases, and one spare

    std::string buffer_;      // the transcript from start_ on; what lies before it is dropped
    std::size_t start_ = 0;   // where the transcript begins in buffer_
    std::size_t cutOff_ = 0;  // characters cut off the front of buffer_ since Clear
    mutable std::vector<Search> searches_;
};
extern LoaderText LoaderTranscript;

// A record file as an update sends it: read whole once, before the sensor is touched; the check,
// the download and the service record's hash all use these bytes, whatever happens to the file on
// the disk meanwhile.
struct RecordFileImage {
    std::string path;
    std::string text;    // the file's bytes; empty when it could not be read
    std::string sha256;  // of `text`; "" when it could not be read
};

// The text one pass of the download takes from the loader: the bytes read, which end at the first
// zero byte when the loader sent one (the read stops after it, and the rest waits for the next
// pass), without that zero byte.
std::string_view LoaderPassText(std::span<const std::uint8_t> read);

// The lines of a record file that the download sends, in their order: the lines the check reads
// (ForEachSrecLine, sensor/srecheck.h), each without its line end, empty lines left out. The views
// point into `text`.
std::vector<std::string_view> RecordLinesToSend(std::string_view text);

// Reads the record file of `mode` (ProgramMemoryRecordPath or FirmwareRecordPath) once into
// `image` and checks those bytes (sensor/srecheck.h). A file that fails is refused: the log names
// the file, the line and the reason. True when the file is sound.
bool TakeRecordFile(int mode, RecordFileImage& image);
// The same check without keeping the bytes, for a check of a job without an update (tessmark
// check-job). True when the file is sound.
bool CheckRecordFile(int mode);
// The download's failure text, for an update that refuses a record file before it starts.
void ReportRecordFileRefused();

// Restarts the sensor into its boot loader (RestartSensor), opens loader mode, waits up to 30 s
// for the banner, then sends the lines of `file` (its bytes, not the file on the disk) while it
// watches the loader's answer; at the end it reopens sensor mode.
//
// Outcome, in UpdateGo (0 after a failure or abort) and the status log:
//  - wrong answer to the restart exchange: the texts of RestartSensor only; UpdateGo unchanged,
//    port untouched;
//  - disarm during the banner wait: "\nFirmeware Update aborted!\n", UpdateGo 0, the port stays in
//    loader mode until the next connect;
//  - no banner within 30 s: the file is sent anyway;
//  - "Error # 02" from the loader, or a line that could not be handed to the port completely
//    (the loader held XOFF past the 60 s port time-out, or the port failed): " \n\nFirmeware
//    Update failed! \n", UpdateGo 0;
//  - disarm during the line loop, or 30 s without a sign of life from the loader: " \nFirmeware
//    Update aborted! \n", UpdateGo 0. A sign of life is loader text or a line the loader took in
//    full, so a long download to a loader that stays quiet between records is not cut off; after
//    the last line only loader text counts. A record file that cannot be opened sends nothing and
//    so ends this way after 30 s;
//  - the success phrase: " \n\nFirmeware Update successful! \n", UpdateGo unchanged.
// All but the first two end with the port in sensor mode. Returns Success only after the success
// phrase; every other end is a Failure with its reason.
//
// Both loops process events once per pass (the disarm button works throughout) and do not spin: a
// pass with nothing received blocks briefly in GetInQLen. The progress bar shows lines handled of
// lines in the file during the line loop and is idle afterwards.
Outcome DownloadSrecFile(const RecordFileImage& file);
// Reads the record file of `mode` (0 ProgramMemoryRecordPath, any other value FirmwareRecordPath)
// as it is, unchecked, and downloads it; a file that cannot be read sends nothing.
Outcome DownloadSrecFile(int mode);
