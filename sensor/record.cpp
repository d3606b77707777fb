/*
 * Collects what one operation did and appends it to the service record as lines of JSON.
 * Constructing a ServiceRecord starts the copy of the status log and the clock; the setters then
 * fill in fields, Begin writes progress lines and Finish the closing line. Both go through Append,
 * which has Line build the text and AppendLineDurably store it. Shared by the whole program are
 * the identification last noted for each port and the reason the last append failed. The log has
 * one sink, so a second record begun meanwhile takes the copy away from the first.
 */
#include "sensor/record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "com232/com232.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/appdata.h"
#include "platform/crypto.h"
#include "sensor/jobfile.h"
#include "sensor/operator.h"

namespace {

// Length of the valid UTF-8 character at text[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are refused as leads because they could only start an overlong form of an ASCII
    // character.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong form
        if (lead == 0xED)
            high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // This must come before the later bytes are read: a text cut off in the middle of a character
    // ends here.
    if (i + length > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    // The second byte has already passed its narrower range, so only the third and fourth remain.
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

std::string Hex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

// {"path":"...","sha256":"..."}, the hash null when the operation read no bytes of it; null
// without a path.
std::string FileEntry(const UsedFile& file) {
    if (file.path.empty())
        return "null";
    return "{\"path\":" + JsonString(file.path) +
           ",\"sha256\":" + (file.sha256.empty() ? std::string("null") : JsonString(file.sha256)) +
           "}";
}

// Append sets this on failure and clears it on success, for progress lines as well as closing
// ones.
std::string RecordFailure;
std::map<int, std::string> IdentificationByPort;

}  // namespace

std::string JsonString(std::string_view bytes) {
    std::string json = "\"";
    char escape[8];
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(bytes, i);
            if (length > 0) {
                json.append(bytes.substr(i, length));
                i += length;
            } else {
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                json += escape;
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                json += "\\\"";
                break;
            case '\\':
                json += "\\\\";
                break;
            case '\n':
                json += "\\n";
                break;
            case '\r':
                json += "\\r";
                break;
            case '\t':
                json += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    json += escape;
                } else {
                    json += static_cast<char>(c);
                }
        }
        ++i;
    }
    return json + "\"";
}

std::string IdentificationSeenOn(int port) {
    // A lookup with find, since operator[] would add an empty entry for each port merely asked
    // about.
    const auto found = IdentificationByPort.find(port);
    return found == IdentificationByPort.end() ? "" : found->second;
}

void NoteIdentification(int port, const std::string& identification) {
    IdentificationByPort[port] = identification;
}

std::string FileSha256Hex(const std::string& path) {
    Sha256Digest digest{};
    // A file that cannot be read gives "", which FileEntry writes as a null hash beside the path.
    return Sha256OfFile(path, digest) ? Hex(digest) : "";
}

std::string Sha256Hex(std::string_view bytes) {
    return Hex(Sha256(bytes));
}

const char* RecordResultOf(Result result) {
    switch (result) {
        case Result::Success:
            return RESULT_SUCCESS;
        case Result::Cancelled:
            return RESULT_CANCELLED;
        case Result::Failure:
        case Result::NoPort:
            break;
    }
    return RESULT_FAILURE;
}

// The identification is copied now, so one noted later by NoteIdentification does not alter what
// the record gives as the state before. The log sink points into this object, which therefore must
// stay where it is until Finish or the destructor lets go of it.
ServiceRecord::ServiceRecord(const char* operation, int port, int baudIndex)
    : operation_(operation),
      port_(port),
      device_(DeviceOfPort(port)),
      baudIndex_(baudIndex),
      time_(UtcTimestamp()),
      start_(std::chrono::steady_clock::now()),
      identificationBefore_(IdentificationSeenOn(port)) {
    CopyStatusLogTo(&log_);
}

ServiceRecord::~ServiceRecord() {
    // After Finish the copy has already ended, and the sink may by now belong to a newer record;
    // clearing it again would cut that record's log short.
    if (!finished_)
        CopyStatusLogTo(nullptr);
}

void ServiceRecord::UseJob(const UsedFile& job, const UsedFile& programMemory,
                           const UsedFile& firmware) {
    job_ = job;
    programMemory_ = programMemory;
    firmware_ = firmware;
}

void ServiceRecord::UseBackup(const UsedFile& backup) {
    backup_ = backup;
}

void ServiceRecord::UseJobLine(const std::string& line) {
    jobLine_ = line;
}

void ServiceRecord::IdentifiedAfter(const std::string& identification) {
    // Keeps apart an operation that never identified at the end, where the field is missing, from
    // one that tried and got nothing, where it is "".
    hasAfter_ = true;
    identificationAfter_ = identification;
}

// Changes nothing in the record, so it can run for several lines of one operation. They share the
// start time in time_, while the duration is measured afresh and the log holds what has been
// copied so far.
std::string ServiceRecord::Line(const char* result) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", seconds);
    std::string line =
        "{\"time\":" + JsonString(time_) + ",\"computer\":" + JsonString(ComputerName()) +
        ",\"operation\":" + JsonString(operation_) + ",\"port\":" + std::to_string(port_) +
        ",\"device\":" + JsonString(device_) +
        ",\"baud\":" + std::to_string(BaudForIndex(static_cast<std::uint16_t>(baudIndex_))) +
        ",\"identificationBefore\":" + JsonString(identificationBefore_);
    if (hasAfter_)
        line += ",\"identificationAfter\":" + JsonString(identificationAfter_);
    line += ",\"job\":" + FileEntry(job_);
    line += ",\"programMemoryFile\":" + FileEntry(programMemory_);
    line += ",\"firmwareFile\":" + FileEntry(firmware_);
    line += ",\"backupFile\":" + FileEntry(backup_);
    if (image_ != 0)
        line += ",\"image\":" + std::to_string(image_);
    if (!jobLine_.empty())
        line += ",\"jobLine\":" + JsonString(jobLine_);
    if (!update_.empty())
        line += ",\"update\":" + JsonString(update_);
    if (resumed_)
        line += ",\"resumed\":true";
    if (!stage_.empty())
        line += ",\"stage\":" + JsonString(stage_);
    line += ",\"result\":" + JsonString(result);
    if (!reason_.empty())
        line += ",\"reason\":" + JsonString(reason_);
    // Lines of a program that keeps its own store: an update they name is the store's.
    line += ",\"storeSchema\":1";
    line += ",\"durationSeconds\":" + std::string(duration);
    // JsonString escapes the line breaks within the log, so the one added here is the only one and
    // the record stays a single line.
    line += ",\"log\":" + JsonString(log_) + "}\n";
    return line;
}

// Has to come before the first Begin, which otherwise makes up an id of its own.
void ServiceRecord::ContinueUpdate(const std::string& id, bool resumed) {
    update_ = id;
    resumed_ = resumed;
}

std::string NewUpdateId() {
    // Unique enough among the stores of all benches that may be gathered one day: the time, the
    // computer, this run and a counter.
    static unsigned counter = 0;
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter alone tells apart two ids made within the same clock tick. Keeping 16 hex digits
    // leaves 64 bits of the hash.
    return Sha256Hex(UtcTimestamp() + ComputerName() + std::to_string(tick) +
                     std::to_string(reinterpret_cast<std::uintptr_t>(&counter)) +
                     std::to_string(++counter))
        .substr(0, 16);
}

bool ServiceRecord::Begin(const char* stage) {
    // The id is made once and then kept, so the lines for program memory and for firmware carry
    // the same one, as does the closing line.
    if (update_.empty())
        update_ = NewUpdateId();
    // The stage stays set, so the line Finish writes also names the last stage begun.
    stage_ = stage;
    return Append(RESULT_BEGUN);
}

bool ServiceRecord::Append(const char* result) {
    std::string why;
    const std::string path = AppDataFilePath(SERVICE_RECORD_FILE, why);
    if (!path.empty() && AppendLineDurably(path, Line(result), why) == 0) {
        RecordFailure.clear();
        return true;
    }
    RecordFailure = (path.empty() ? "" : path + ": ") + why;
    // During Begin the log is still being copied, so this message also ends up in the operation's
    // later lines. RecordFailure names the path when there is one; without a path the reason
    // stands alone.
    AppendStatusLog(std::string(RECORD_NOT_WRITTEN) + RecordFailure + "\n");
    return false;
}

bool ServiceRecord::Writable(std::string& why) {
    const std::string path = AppDataFilePath(SERVICE_RECORD_FILE, why);
    if (path.empty())
        return false;
    // Goes straight to the file rather than through Append, so a trial leaves RecordFailure and
    // the status log as they were.
    if (AppendLineDurably(path, "", why) == 0)
        return true;
    why = path + ": " + why;
    return false;
}

bool ServiceRecord::Finish(const Outcome& outcome) {
    // The copy ends before the line is built, so log_ is complete and a message about a failed
    // append does not enter it. The reason too must be set before Append, because Line reads it.
    CopyStatusLogTo(nullptr);
    finished_ = true;
    reason_ = outcome.reason;
    return Append(RecordResultOf(outcome.result));
}

std::string LastServiceRecordFailure() {
    return RecordFailure;
}
