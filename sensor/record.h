// The service record: one line of JSON for every connect, read-out, restore and update, in
// "service-record.jsonl" in the user's data folder (platform/appdata.h), so that after a day's work
// it tells what was done to which sensor, with which files, and whether it worked. And the saving
// of the status log into a text file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sensor/outcome.h"

constexpr char SERVICE_RECORD_FILE[] = "service-record.jsonl";
// The log line when a record cannot be written; the reason and a line break follow.
constexpr char RECORD_NOT_WRITTEN[] = "\nService record not written: ";

// The operations, as the record names them.
constexpr char OPERATION_CONNECT[] = "connect";
constexpr char OPERATION_READ_OUT[] = "read-out";
constexpr char OPERATION_RESTORE[] = "restore";
constexpr char OPERATION_UPDATE[] = "update";
constexpr char OPERATION_COMPARE[] = "compare";  // tessmark compare
constexpr char OPERATION_EXPORT[] = "export";    // a stored image into a backup file

// The results: the operation did what it was for; it failed; it never began (no file chosen, an
// overwrite refused, no job loaded), so nothing was sent to the sensor.
constexpr char RESULT_SUCCESS[] = "success";
constexpr char RESULT_FAILURE[] = "failure";
constexpr char RESULT_CANCELLED[] = "cancelled";
// An update's progress line, written before each restart of the sensor: the update has begun to
// change the sensor and has not ended yet. Its closing line follows with one of the results above.
constexpr char RESULT_BEGUN[] = "begun";

// The steps an update's progress line names: what is about to be sent.
constexpr char STAGE_PROGRAM_MEMORY[] = "program memory";
constexpr char STAGE_FIRMWARE[] = "firmware";

// `bytes` as a JSON string, quotes included: quotes, backslashes and control characters escaped,
// UTF-8 kept, and each byte that is not part of valid UTF-8 written as the character of that code
// (\u00XX), so that any text, a log with a damaged file's bytes included, gives valid JSON.
std::string JsonString(std::string_view bytes);

// The identification last got on `port` in this run, "" when none (or when the last try there
// failed): who was on the line before an operation that does not identify. Each identification
// notes what it got.
std::string IdentificationSeenOn(int port);
void NoteIdentification(int port, const std::string& identification);

// Lower-case hex of the file's SHA-256, or "" when it cannot be read.
std::string FileSha256Hex(const std::string& path);
// Lower-case hex of the SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// A file an operation used, with the SHA-256 of the very bytes it read or wrote ("" when none).
struct UsedFile {
    std::string path;
    std::string sha256;
};

// One operation's record, begun when the operation begins. It copies the status log from then on,
// notes the time and the identification last seen on the operation's port (identificationBefore),
// and on Finish appends the record and flushes it to the disk. A record that cannot be written
// leaves the operation's result as it is; the log says RECORD_NOT_WRITTEN and why.
class ServiceRecord {
  public:
    // `port` and `baudIndex`: the port and rate the operation works with, as they are when it
    // begins (a connect passes those it is about to open); the device is that port's now.
    ServiceRecord(const char* operation, int port, int baudIndex);
    ~ServiceRecord();
    ServiceRecord(const ServiceRecord&) = delete;
    ServiceRecord& operator=(const ServiceRecord&) = delete;

    // Files the operation used, each with the hash of the bytes the operation itself read or
    // wrote (never of whatever lies on the disk when the record is written): the job and the
    // record files it sent, the backup file.
    void UseJob(const UsedFile& job, const UsedFile& programMemory, const UsedFile& firmware);
    void UseBackup(const UsedFile& backup);
    // The store's image an operation read out or wrote back (0: none).
    void UseImage(std::int64_t image) { image_ = image; }
    // What the job line said the update would do (job, files, pages).
    void UseJobLine(const std::string& line);
    // The sensor's identification at the start, as the operation itself got it.
    void IdentifiedBefore(const std::string& identification) {
        identificationBefore_ = identification;
    }
    // Whether a line could be appended to the record now (nothing is written but a line break
    // that a half line left wanting). False, and the reason in `why`.
    static bool Writable(std::string& why);
    // The sensor's identification at the end (a connect, the reconnect of an update); "" when
    // none came.
    void IdentifiedAfter(const std::string& identification);

    // An update's progress line (RESULT_BEGUN) for `stage`, with everything the record knows so
    // far, flushed to the disk before it returns: written before each restart of the sensor, so
    // that an update cut short leaves its trace. The update's lines share one update id. False
    // (and the log says why) when it cannot be written.
    bool Begin(const char* stage);
    // The lines of this record belong to the update `id` of the store; `resumed` when it
    // finishes one begun earlier.
    void ContinueUpdate(const std::string& id, bool resumed);
    // The update id of this record's lines ("" for other operations until Begin).
    const std::string& UpdateId() const { return update_; }

    // Builds the record with the operation's outcome and appends it. Returns true when it was
    // written; the outcome stands either way.
    bool Finish(const Outcome& outcome);

    // The record's JSON line (with its line break) as Finish would write it now; for the tests.
    std::string Line(const char* result) const;

  private:
    bool Append(const char* result);

    std::string operation_;
    int port_;
    std::string device_;
    int baudIndex_;
    std::string time_;
    std::chrono::steady_clock::time_point start_;
    std::string identificationBefore_;
    bool hasAfter_ = false;
    std::string identificationAfter_;
    UsedFile job_;
    UsedFile programMemory_;
    UsedFile firmware_;
    UsedFile backup_;
    std::string jobLine_;
    std::int64_t image_ = 0;  // the store's image id
    std::string update_;  // the update id, once an update has begun (or continues one)
    std::string stage_;   // the stage of the last progress line
    bool resumed_ = false;
    std::string reason_;  // the outcome's reason, written for a result other than success
    std::string log_;
    bool finished_ = false;
};

// A new update id: 16 hex digits.
std::string NewUpdateId();

// Why the last ServiceRecord::Finish could not write its record; "" when it was written.
std::string LastServiceRecordFailure();
