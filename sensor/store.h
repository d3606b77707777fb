// The program's own store: what a crash, a moved file or a swapped sensor must not take away.
//
// An SQLite database ("store.sqlite3") in the user's data folder, beside the service record,
// written through platform/sqlite.h. It holds
//  - every read-out's 4096 cells (an image), with when, where and from which sensor; an image is
//    never changed once stored;
//  - every update from the moment it first changes the sensor: its job's bytes, the record files'
//    bytes exactly as checked and sent, the image of its backup, the sensor's identification and
//    serial number, the device and port, and which of its stages have begun and ended.
// The service record stays the human log; what the program acts on after a crash is looked up
// here by key. Every change is one transaction, on the disk when the call returns.
//
// Tables (plain, so that the stores of many benches can be gathered into one database later; the
// schema version is in `meta`):
//   meta(key PRIMARY KEY, value)                  schema_version = STORE_SCHEMA_VERSION
//   images(id, time, device, port, operation, identification, serial, sha256, cells, backup_path,
//          update_id)                             cells: 8192 bytes, cell by cell big-endian
//   updates(id PRIMARY KEY, began, ended, device, port, baud_index, identification, serial,
//           state, stages_planned, stages_begun, stages_done, job_path, job_bytes, job_sha256, ...
//           image_id REFERENCES images, backup_path)
//   update_events(update_id, time, stage, event)  the stages as they began and ended
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensor/backupfile.h"

constexpr char STORE_FILE[] = "store.sqlite3";
constexpr int STORE_SCHEMA_VERSION = 1;
// The most updates a store holds open: more than the lines and sensors of any bench. Every connect
// looks through the open updates; a store of more is damaged or not this program's, and is not
// used.
constexpr std::size_t STORE_OPEN_UPDATE_LIMIT = 1000;
// What the log says when the store cannot be used; the reason and a line break follow.
constexpr char STORE_NOT_USABLE[] = "\nThe tool's store cannot be used: ";

// The stages of an update, in the order they run. A stage that changes the sensor is recorded as
// begun before anything of it is sent.
enum class Stage : int { ProgramMemory = 0, ReadOut, Firmware, Restore, Reconnect };
constexpr int STAGE_COUNT = 5;
// "program memory", "read-out", "firmware", "restore", "reconnect"
const char* StageName(Stage stage);
constexpr std::uint32_t StageBit(Stage stage) {
    return 1u << static_cast<int>(stage);
}

// The store's file, "" when the data folder cannot be had (`why` then says so).
std::string StorePath(std::string& why);

// Opens the store (made when missing) and checks it: a regular file, the schema of this version,
// an integrity check of its tables of updates, at most STORE_OPEN_UPDATE_LIMIT open updates. Later
// calls in the same process reuse the open store while the data folder stays the same. False with
// the reason when it cannot be used: then nothing is read from or written to it.
bool OpenStore(std::string& why);
// Whether a transaction that writes could be committed now (the file writable, no other
// instance holding its lock past the busy wait). Writes nothing.
bool StoreWritable(std::string& why);
// Closes the store (the next use opens it again); for the tests and the end of the program.
void CloseStore();

// One stored read-out.
struct StoredImage {
    std::int64_t id = 0;
    std::string time;    // UTC, ISO 8601
    std::string device;  // the device path of the port it was read on
    int port = 0;
    std::string operation;       // "read-out", "update", "resume"
    std::string identification;  // the sensor's identification when it was read ("" unknown)
    std::string serial;          // its serial number ("" none found)
    std::string sha256;          // of the backup file's text of these cells
    std::string backupPath;      // where the copy for the technician was written
    std::string updateId;        // the update it was taken for, "" for a plain read-out
    EepromCells cells{};         // filled by LoadStoredImage only
};

// Keeps `image` (its cells included; id and sha256 are set here). Returns the new id, or 0 with
// the reason.
std::int64_t KeepImage(StoredImage& image, std::string& why);
// Loads image `id`, cells included, and checks them against their SHA-256. False with the reason
// (no such image, damaged).
bool LoadStoredImage(std::int64_t id, StoredImage& image, std::string& why);
// The images of a sensor (by serial number) or of a device, newest first, without their cells.
std::vector<StoredImage> StoredImagesOf(const std::string& serial, const std::string& device);

enum class UpdateState {
    Open,       // it has begun to change the sensor and has not ended well: to be finished
    Finished,   // it ended well
    Abandoned,  // the technician gave it up; its image stays
    Closed,     // it ended before anything that changes the sensor was sent
};
const char* UpdateStateName(UpdateState state);  // "open", "finished", "abandoned", "closed"

// A file an update sends or read, kept as the very bytes.
struct StoredFile {
    std::string path;  // where it was read from (it may have moved since)
    std::string bytes;
    std::string sha256;
};

struct StoredUpdate {
    std::string id;     // 16 hex digits; the service record's lines repeat it
    std::string began;  // UTC, ISO 8601
    std::string ended;  // "" while open
    std::string device;
    int port = 0;
    int baudIndex = 0;
    std::string identification;  // the sensor's identification when it began
    std::string serial;          // its serial number ("" none found)
    UpdateState state = UpdateState::Open;
    std::uint32_t stagesPlanned = 0;  // StageBit of every stage its job runs
    std::uint32_t stagesBegun = 0;    // StageBit of every stage begun at least once
    std::uint32_t stagesDone = 0;     // StageBit of every stage that ended well
    StoredFile job;
    StoredFile programMemory;  // path "" when the job sends none
    StoredFile firmware;
    std::int64_t image = 0;  // the image of its backup, 0 until taken
    std::string backupPath;  // where its backup copy was written
};

// The first stage `update` plans that has not ended well: where a resume goes on from (the
// reconnect when every stage ended well).
Stage ResumeStage(const StoredUpdate& update);

// Adds the update's row with every file's bytes (state Open). False with the reason, also when the
// store holds STORE_OPEN_UPDATE_LIMIT open updates already.
bool AddUpdate(const StoredUpdate& update, std::string& why);
// Notes that `stage` of update `id` begins (`ended` false) or ended well (`ended` true), in one
// transaction with the row's stage bits; `image`, when not 0, becomes the update's image (with
// `backupPath`). False with the reason: nothing was changed.
bool NoteStage(const std::string& id, Stage stage, bool ended, std::int64_t image,
               const std::string& backupPath, std::string& why);
// The sensor the update is for, where it was learnt after the update began (a sensor that sat
// silent in its boot loader at the start answers before its read-out).
bool NoteUpdateSensor(const std::string& id, const std::string& identification,
                      const std::string& serial, std::string& why);
// Ends update `id` in `state` (not Open), with an event of that name; its files' bytes are let go
// (their paths and SHA-256 stay), its image stays. False with the reason.
bool EndUpdate(const std::string& id, UpdateState state, std::string& why);
// The update `id`, files included. False when there is none (or the store cannot be read).
bool LoadUpdate(const std::string& id, StoredUpdate& update, std::string& why);

// The open updates, oldest first, without their files' bytes.
std::vector<StoredUpdate> OpenUpdates();
// The newest open update on `device` (a port number alone where either names no device); where
// there is none, the newest of the sensor with serial number `serial` (when not "") on another
// line. Without files' bytes.
std::optional<StoredUpdate> OpenUpdateFor(const std::string& device, int port,
                                          const std::string& serial);
// Whether `update` was made on another line than `device` (port `port` where either names no
// device). Found there by the serial number of the sensor on the line, it may be that sensor moved
// to this line, or a second sensor that gives the same serial number.
bool MadeOnAnotherLine(const StoredUpdate& update, const std::string& device, int port);
// The newest open update whose backup copy is the file at `path`.
std::optional<StoredUpdate> OpenUpdateKeeping(const std::string& path);
// Every update of a sensor (by serial number) or of a device, newest first, without files' bytes.
std::vector<StoredUpdate> UpdatesOf(const std::string& serial, const std::string& device);

// Two paths name the same file: the same file on the disk (FileIdentity, platform/paths.h: a
// device too), or the same path when cleaned.
bool SameFile(const std::string& a, const std::string& b);
// The keys of a path by that rule: two paths are the same file exactly when they share a key.
std::vector<std::string> SameFileKeys(const std::string& path);

// Why the file at `path` must not be written by anything but the program's own code: it is, or a
// symbolic link leads to, the store, one of the files SQLite keeps beside it ("-wal", "-shm",
// "-journal", whether they exist now or not) or the service record. The text names which and
// where: "it is the tool's own store (/home/.../store.sqlite3)". "" when it is none of them (also
// when the data folder cannot be had: then there are none).
std::string WhyToolsOwnFile(const std::string& path);
