/*
 * Keeps sensor EEPROM images and the progress of updates in one SQLite database, so that an update
 * cut short can be found again and taken up at its first unfinished stage. The public functions
 * that read or write the database call OpenStore first, which opens and checks the file once, and
 * then share the connection Db. A change runs in a Transaction, drops its statement and commits; a
 * change to an update commits together with its row in update_events. Rows become StoredUpdate and
 * StoredImage by column position. The path functions near the end decide whether two names mean
 * one file, and the lookups of open updates rest on them.
 */
#include "sensor/store.h"

#include <filesystem>
#include <system_error>

#include "platform/appdata.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "sensor/migrate.h"
#include "sensor/record.h"

namespace {

SqlDatabase Db;
// Set only once the open and its checks have passed, so OpenStore can take a matching path as
// proof that the store is ready for use.
std::string DbPath;  // the file Db has open; "" when closed

// Device names, paths, serials and identifications are BLOB columns, and SQLite never finds a blob
// equal to a text: a query on them has to bind its value with BindBytes, as the inserts do. The
// length check on `cells` is the 4096 cells of 16 bits that CellBytes writes. The partial index
// updates_open holds just the open rows, so counting and listing those does not walk the ended
// ones.
constexpr char SCHEMA[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS images(
  id INTEGER PRIMARY KEY,
  time TEXT NOT NULL,
  device BLOB NOT NULL,
  port INTEGER NOT NULL,
  operation TEXT NOT NULL,
  identification BLOB NOT NULL,
  serial BLOB NOT NULL,
  sha256 TEXT NOT NULL,
  cells BLOB NOT NULL CHECK (length(cells) = 8192),
  backup_path BLOB NOT NULL,
  update_id TEXT);
CREATE INDEX IF NOT EXISTS images_by_serial ON images(serial, id);
CREATE INDEX IF NOT EXISTS images_by_device ON images(device, id);
CREATE TABLE IF NOT EXISTS updates(
  id TEXT PRIMARY KEY,
  began TEXT NOT NULL,
  ended TEXT,
  device BLOB NOT NULL,
  port INTEGER NOT NULL,
  baud_index INTEGER NOT NULL,
  identification BLOB NOT NULL,
  serial BLOB NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'finished', 'abandoned', 'closed')),
  stages_planned INTEGER NOT NULL,
  stages_begun INTEGER NOT NULL,
  stages_done INTEGER NOT NULL,
  job_path BLOB NOT NULL, job_bytes BLOB NOT NULL, job_sha256 TEXT NOT NULL,
  program_memory_path BLOB NOT NULL, program_memory_bytes BLOB NOT NULL,
  program_memory_sha256 TEXT NOT NULL,
  firmware_path BLOB NOT NULL, firmware_bytes BLOB NOT NULL, firmware_sha256 TEXT NOT NULL,
  image_id INTEGER REFERENCES images(id),
  backup_path BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS updates_open ON updates(state) WHERE state = 'open';
CREATE INDEX IF NOT EXISTS updates_by_serial ON updates(serial, began);
CREATE INDEX IF NOT EXISTS updates_by_device ON updates(device, began);
CREATE TABLE IF NOT EXISTS update_events(
  id INTEGER PRIMARY KEY,
  update_id TEXT NOT NULL REFERENCES updates(id),
  time TEXT NOT NULL,
  stage TEXT NOT NULL,
  event TEXT NOT NULL);
)sql";

// The columns of an update row without the files' bytes, and with them.
constexpr char UPDATE_COLUMNS[] =
    "id, began, ended, device, port, baud_index, identification, serial, state, stages_planned, "
    "stages_begun, stages_done, job_path, job_sha256, program_memory_path, program_memory_sha256, "
    "firmware_path, firmware_sha256, image_id, backup_path";
// Begins with a comma because it is appended to UPDATE_COLUMNS; its three columns then become 20,
// 21 and 22, the positions UpdateFromRow reads when `withBytes` is set.
constexpr char UPDATE_BYTES[] = ", job_bytes, program_memory_bytes, firmware_bytes";

// ImageFromRow reads these by position, 0 to 9. LoadStoredImage appends `cells`, which makes it
// column 10, so a column added here moves that one too.
constexpr char IMAGE_COLUMNS[] =
    "id, time, device, port, operation, identification, serial, sha256, backup_path, update_id";

// Transactions open now, the outermost first.
int TransactionDepth = 0;

// One transaction: BEGIN IMMEDIATE takes the write lock at once (waiting out another instance
// for the busy time), so a change either goes in whole or not at all. Inside another one (the
// import of the previous version's updates, which adds many in one go) it is a savepoint: it
// goes in with the outer one, or is taken back alone.
class Transaction {
  public:
    // Whether this one is nested is settled before the depth goes up, and the depth goes up only
    // when the statement succeeded, so a failed BEGIN leaves nothing for the destructor to undo.
    // `why` is kept by reference and must outlive the object. Statements declared after the
    // transaction are destroyed before it, so on an early return they are gone by the time the
    // rollback runs.
    explicit Transaction(std::string& why) : why_(why), nested_(TransactionDepth > 0) {
        open_ = Db.Exec(nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE", why_);
        if (open_)
            ++TransactionDepth;
    }
    ~Transaction() {
        if (open_) {
            // The rollback's own message is dropped, so that `why` keeps the reason the change
            // failed.
            std::string ignored;
            // ROLLBACK TO undoes the savepoint's changes but leaves the savepoint standing;
            // RELEASE then removes it. Savepoints may share the name `nested`, because SQLite
            // takes the innermost one of that name.
            Db.Exec(nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK", ignored);
            --TransactionDepth;
        }
    }
    bool ok() const { return open_; }
    bool Commit() {
        if (!open_)
            return false;
        if (!Db.Exec(nested_ ? "RELEASE nested" : "COMMIT", why_))
            return false;  // the destructor rolls back what is left
        // From here the destructor has nothing to do; without this it would roll back after the
        // commit, and in a nested case that could hit an outer savepoint of the same name.
        open_ = false;
        --TransactionDepth;
        return true;
    }

  private:
    std::string& why_;
    bool nested_;
    bool open_ = false;
};

// Writes each cell high byte first, whatever the byte order of the machine: 0x1234 becomes the
// bytes 0x12, 0x34. CellsFromBytes reads them back the same way.
std::string CellBytes(const EepromCells& cells) {
    std::string bytes;
    bytes.reserve(2 * cells.size());
    for (std::uint16_t cell : cells) {
        bytes += static_cast<char>(cell >> 8);
        bytes += static_cast<char>(cell & 0xFF);
    }
    return bytes;
}

// Refuses a length other than two bytes for each cell and leaves `cells` untouched then.
bool CellsFromBytes(const std::string& bytes, EepromCells& cells) {
    if (bytes.size() != 2 * cells.size())
        return false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The casts to unsigned char matter where char is signed: the bytes 0x12, 0x80 must give
        // 0x1280, but a sign-extended 0x80 would set all the upper bits and give 0xFF80.
        cells[i] = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                              static_cast<unsigned char>(bytes[2 * i + 1]));
    }
    return true;
}

// The inverse of UpdateStateName. A name it does not know reads as Open; the CHECK on the `state`
// column keeps such names out of the table.
UpdateState StateFromName(const std::string& name) {
    if (name == "finished")
        return UpdateState::Finished;
    if (name == "abandoned")
        return UpdateState::Abandoned;
    if (name == "closed")
        return UpdateState::Closed;
    return UpdateState::Open;
}

// The numbers are positions in UPDATE_COLUMNS, followed by UPDATE_BYTES; a change to either list
// has to be made here as well. `withBytes` may be true only for a query that selected the bytes
// too. Without it the three files carry their path and SHA-256 and empty bytes.
StoredUpdate UpdateFromRow(const SqlStatement& row, bool withBytes) {
    StoredUpdate update;
    update.id = row.Bytes(0);
    update.began = row.Bytes(1);
    update.ended = row.Bytes(2);
    update.device = row.Bytes(3);
    update.port = static_cast<int>(row.Int(4));
    update.baudIndex = static_cast<int>(row.Int(5));
    update.identification = row.Bytes(6);
    update.serial = row.Bytes(7);
    update.state = StateFromName(row.Bytes(8));
    update.stagesPlanned = static_cast<std::uint32_t>(row.Int(9));
    update.stagesBegun = static_cast<std::uint32_t>(row.Int(10));
    update.stagesDone = static_cast<std::uint32_t>(row.Int(11));
    update.job = {row.Bytes(12), "", row.Bytes(13)};
    update.programMemory = {row.Bytes(14), "", row.Bytes(15)};
    update.firmware = {row.Bytes(16), "", row.Bytes(17)};
    // An update with no image yet has NULL in the row and 0 in memory; AddUpdate turns the 0 back
    // into NULL, since a 0 would refer to an image row that does not exist.
    update.image = row.IsNull(18) ? 0 : row.Int(18);
    update.backupPath = row.Bytes(19);
    if (withBytes) {
        update.job.bytes = row.Bytes(20);
        update.programMemory.bytes = row.Bytes(21);
        update.firmware.bytes = row.Bytes(22);
    }
    return update;
}

StoredImage ImageFromRow(const SqlStatement& row) {
    StoredImage image;
    image.id = row.Int(0);
    image.time = row.Bytes(1);
    image.device = row.Bytes(2);
    image.port = static_cast<int>(row.Int(3));
    image.operation = row.Bytes(4);
    image.identification = row.Bytes(5);
    image.serial = row.Bytes(6);
    image.sha256 = row.Bytes(7);
    image.backupPath = row.Bytes(8);
    image.updateId = row.Bytes(9);
    return image;
}

// Runs a query of update rows (no bytes) with up to two byte parameters.
std::vector<StoredUpdate> QueryUpdates(const std::string& where,
                                       const std::vector<std::string>& values) {
    // A failure to open or to read is not reported: the caller gets the rows read so far, which
    // may be none.
    std::vector<StoredUpdate> found;
    std::string why;
    if (!OpenStore(why))
        return found;
    SqlStatement query =
        Db.Prepare("SELECT " + std::string(UPDATE_COLUMNS) + " FROM updates " + where, why);
    for (std::size_t i = 0; i < values.size(); ++i)
        query.BindBytes(static_cast<int>(i + 1), values[i]);
    while (query.Next(why) == SqlStatement::Step::Row) found.push_back(UpdateFromRow(query, false));
    return found;
}

// Adds one line to the history of update `id`. It opens no transaction of its own: the callers run
// it inside theirs, after the change it tells of, so that the change and its event are kept or
// lost together. `stage` is empty for an event that concerns the whole update.
bool AddEvent(const std::string& id, const std::string& stage, const std::string& event,
              std::string& why) {
    SqlStatement insert = Db.Prepare(
        "INSERT INTO update_events(update_id, time, stage, event) VALUES (?,?,?,?)", why);
    insert.BindText(1, id);
    insert.BindText(2, UtcTimestamp());
    insert.BindText(3, stage);
    insert.BindText(4, event);
    return insert.ok() && insert.Run(why);
}

// The schema of this version, made in one transaction on a new store; a store of a newer version
// is not touched.
bool PrepareSchema(std::string& why) {
    // A store of this version needs nothing written, so that a connect does not wait for another
    // instance that holds the write lock.
    {
        // On a new store there is no `meta` table and preparing this query fails. That is
        // expected, so the message goes here and not into the caller's `why`.
        std::string missing;
        SqlStatement version =
            Db.Prepare("SELECT value FROM meta WHERE key = 'schema_version'", missing);
        if (version.ok() && version.Next(missing) == SqlStatement::Step::Row) {
            const std::string found = version.Bytes(0);
            if (found == std::to_string(STORE_SCHEMA_VERSION))
                return true;
            why = "its schema is version " + found + ", this program knows version " +
                  std::to_string(STORE_SCHEMA_VERSION);
            return false;
        }
    }
    Transaction transaction(why);
    if (!transaction.ok())
        return false;
    if (!Db.Exec(SCHEMA, why))
        return false;
    // The version is asked for again under the write lock: another instance may have made the
    // schema between the first look and BEGIN IMMEDIATE. The CREATE statements do nothing to
    // tables that are there already, so only the version row decides what happens next.
    SqlStatement version = Db.Prepare("SELECT value FROM meta WHERE key = 'schema_version'", why);
    if (version.Next(why) == SqlStatement::Step::Row) {
        const std::string found = version.Bytes(0);
        if (found != std::to_string(STORE_SCHEMA_VERSION)) {
            why = "its schema is version " + found + ", this program knows version " +
                  std::to_string(STORE_SCHEMA_VERSION);
            return false;
        }
    } else if (!Db.Exec("INSERT INTO meta(key, value) VALUES ('schema_version', '" +
                            std::to_string(STORE_SCHEMA_VERSION) + "')",
                        why)) {
        return false;
    }
    // Drops the query before the commit, so that no half-read statement keeps its hold on the
    // database past it. The functions below do the same before they commit.
    version = SqlStatement();
    return transaction.Commit();
}

// The tables the program acts on after a crash are checked whole at each open; the images, which
// grow without bound, are checked one by one against their SHA-256 whenever one is used.
bool CheckIntegrity(std::string& why) {
    for (const char* table : {"meta", "updates", "update_events"}) {
        SqlStatement check = Db.Prepare("PRAGMA quick_check(" + std::string(table) + ")", why);
        if (check.Next(why) != SqlStatement::Step::Row)
            return false;
        // quick_check gives the single row "ok" for a sound table and otherwise a row for each
        // problem; the first one is enough for the message.
        const std::string verdict = check.Bytes(0);
        if (verdict != "ok") {
            why = "damaged (" + verdict + ")";
            return false;
        }
    }
    return true;
}

// A full import has to fit within the number of open updates the store accepts; otherwise a store
// filled by the import could be refused at the next open.
static_assert(IMPORT_UPDATE_LIMIT <= STORE_OPEN_UPDATE_LIMIT);

// The open updates, counted up to one past the limit (the count walks no further), or -1.
std::int64_t OpenUpdateCount(std::string& why) {
    SqlStatement count = Db.Prepare(
        "SELECT count(*) FROM (SELECT 1 FROM updates WHERE state = 'open' LIMIT ?)", why);
    // One past the limit is enough to tell "at the limit" from "over it": with a limit of 100, a
    // table of 5000 open updates counts as 101.
    count.Bind(1, static_cast<std::int64_t>(STORE_OPEN_UPDATE_LIMIT) + 1);
    return count.Next(why) == SqlStatement::Step::Row ? count.Int(0) : -1;
}

// A store exactly at the limit still opens, so that its updates can be finished or given up;
// AddUpdate is the one that refuses to go beyond it.
bool OpenUpdatesWithinLimit(std::string& why) {
    const std::int64_t open = OpenUpdateCount(why);
    if (open < 0)
        return false;
    if (open > static_cast<std::int64_t>(STORE_OPEN_UPDATE_LIMIT)) {
        why = "it holds more than " + std::to_string(STORE_OPEN_UPDATE_LIMIT) +
              " unfinished updates, more than any bench can have: it is damaged or not this "
              "program's";
        return false;
    }
    return true;
}

// The previous version's unfinished updates come in from the service record at the first open
// (sensor/migrate.h), in one transaction with the note that they did: a record that cannot be
// read now, or an import cut short, is tried again at the next open, and a long import syncs the
// disk once rather than once for every update.
void ImportOnce() {
    std::string why;
    SqlStatement done = Db.Prepare("SELECT value FROM meta WHERE key = 'record_imported'", why);
    // Done means the query ran and found no note, so the import is still due. A row means it has
    // been made, and an error leaves it for a later open.
    if (done.Next(why) != SqlStatement::Step::Done)
        return;
    done = SqlStatement();
    Transaction transaction(why);
    if (!transaction.ok())
        return;
    // A negative result ends the function with the transaction uncommitted, so whatever was added
    // is rolled back and no note is left. With zero or more, a text left in `why` is a remark that
    // goes into the note.
    const int added = ImportUnfinishedFromRecord(why);
    if (added < 0)
        return;
    SqlStatement note =
        Db.Prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('record_imported', ?)", why);
    note.BindText(1, std::to_string(added) + " updates at " + UtcTimestamp() +
                         (why.empty() ? "" : " (" + why + ")"));
    if (note.ok() && note.Run(why)) {
        note = SqlStatement();
        transaction.Commit();
    }
}

}  // namespace

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::ProgramMemory:
            return STAGE_PROGRAM_MEMORY;
        case Stage::ReadOut:
            return "read-out";
        case Stage::Firmware:
            return STAGE_FIRMWARE;
        case Stage::Restore:
            return "restore";
        case Stage::Reconnect:
            return "reconnect";
    }
    return "?";
}

// Gives the planned stage with the lowest number that is not done. With stages 0, 1 and 2 planned
// and only 0 done, that is stage 1. Stages that were not planned are passed over, and when every
// planned stage is done the answer is Reconnect.
Stage ResumeStage(const StoredUpdate& update) {
    for (int k = 0; k < STAGE_COUNT; ++k) {
        const Stage stage = static_cast<Stage>(k);
        if ((update.stagesPlanned & StageBit(stage)) != 0 &&
            (update.stagesDone & StageBit(stage)) == 0)
            return stage;
    }
    return Stage::Reconnect;
}

// These names are stored in the `state` column, so they have to match its CHECK, the names in
// StateFromName and the 'open' written out in the queries.
const char* UpdateStateName(UpdateState state) {
    switch (state) {
        case UpdateState::Open:
            return "open";
        case UpdateState::Finished:
            return "finished";
        case UpdateState::Abandoned:
            return "abandoned";
        case UpdateState::Closed:
            return "closed";
    }
    return "open";
}

std::string StorePath(std::string& why) {
    return AppDataFilePath(STORE_FILE, why);
}

// Cheap to call again: with the same path already open it returns at once, without repeating the
// checks. A path that has changed closes the old store and opens the new one. On failure the store
// is left closed and `why` begins with the path.
bool OpenStore(std::string& why) {
    const std::string path = StorePath(why);
    if (path.empty())
        return false;
    if (Db.IsOpen() && path == DbPath)
        return true;
    CloseStore();
    // The count of open updates before the check of the tables: it walks no further than the
    // limit, where the check would walk all of a store that has far too many.
    if (!Db.Open(path, SQL_BUSY_WAIT_S, why) || !PrepareSchema(why) ||
        !OpenUpdatesWithinLimit(why) || !CheckIntegrity(why)) {
        // The reason names the file where it came from the file's own check.
        if (why.rfind(path, 0) != 0)
            why = path + ": " + why;
        Db.Close();
        return false;
    }
    // Set before the import, because store functions called during the import go through OpenStore
    // themselves; they must find the store open rather than open it again and start a second
    // import. The import's outcome does not affect the result.
    DbPath = path;
    ImportOnce();
    return true;
}

bool StoreWritable(std::string& why) {
    if (!OpenStore(why))
        return false;
    Transaction transaction(why);
    if (!transaction.ok()) {
        why = DbPath + ": " + why;
        return false;
    }
    // A write that goes nowhere: it proves the file takes writes without changing a row.
    if (!Db.Exec("UPDATE meta SET value = value WHERE key = 'schema_version'", why) ||
        !transaction.Commit()) {
        why = DbPath + ": " + why;
        return false;
    }
    return true;
}

void CloseStore() {
    Db.Close();
    DbPath.clear();
}

// Returns the new row's id, or 0 when nothing was kept. `image.id` is set only after the commit,
// while `image.sha256` is filled in as soon as the store is open.
std::int64_t KeepImage(StoredImage& image, std::string& why) {
    if (!OpenStore(why))
        return 0;
    // The hash is taken over the backup text of the cells, not over the bytes in the `cells`
    // column; LoadStoredImage has to build the same text to check it. A change to what
    // FormatBackupText writes would make stored images look damaged.
    image.sha256 = Sha256Hex(FormatBackupText(image.cells));
    Transaction transaction(why);
    if (!transaction.ok())
        return 0;
    SqlStatement insert = Db.Prepare(
        "INSERT INTO images(time, device, port, operation, identification, serial, sha256, cells, "
        "backup_path, update_id) VALUES (?,?,?,?,?,?,?,?,?,?)",
        why);
    if (!insert.ok())
        return 0;
    insert.BindText(1, image.time);
    insert.BindBytes(2, image.device);
    insert.Bind(3, image.port);
    insert.BindText(4, image.operation);
    insert.BindBytes(5, image.identification);
    insert.BindBytes(6, image.serial);
    insert.BindText(7, image.sha256);
    insert.BindBytes(8, CellBytes(image.cells));
    insert.BindBytes(9, image.backupPath);
    if (image.updateId.empty())
        insert.BindNull(10);
    else
        insert.BindText(10, image.updateId);
    if (!insert.Run(why))
        return 0;
    const std::int64_t id = Db.LastInsertId();
    insert = SqlStatement();
    if (!transaction.Commit())
        return 0;
    image.id = id;
    return id;
}

// Returns true only when the cells have the right length and match the stored SHA-256. On a
// damaged image `image` has already been overwritten with the row, so its contents count only when
// the result is true.
bool LoadStoredImage(std::int64_t id, StoredImage& image, std::string& why) {
    if (!OpenStore(why))
        return false;
    SqlStatement query = Db.Prepare(
        "SELECT " + std::string(IMAGE_COLUMNS) + ", cells FROM images WHERE id = ?", why);
    query.Bind(1, id);
    const SqlStatement::Step step = query.Next(why);
    if (step != SqlStatement::Step::Row) {
        if (step == SqlStatement::Step::Done)
            why = "the store holds no image " + std::to_string(id);
        return false;
    }
    image = ImageFromRow(query);
    if (!CellsFromBytes(query.Bytes(10), image.cells) ||
        Sha256Hex(FormatBackupText(image.cells)) != image.sha256) {
        why = "image " + std::to_string(id) + " in the store is damaged";
        return false;
    }
    return true;
}

// The newest image comes first. A known serial decides alone, so a sensor's images are found
// whatever line they were read on; the device is used only when the serial is empty. The cells are
// not loaded: LoadStoredImage fetches and checks them.
std::vector<StoredImage> StoredImagesOf(const std::string& serial, const std::string& device) {
    std::vector<StoredImage> found;
    std::string why;
    if (!OpenStore(why))
        return found;
    const bool bySerial = !serial.empty();
    SqlStatement query = Db.Prepare("SELECT " + std::string(IMAGE_COLUMNS) + " FROM images WHERE " +
                                        (bySerial ? "serial" : "device") + " = ? ORDER BY id DESC",
                                    why);
    query.BindBytes(1, bySerial ? serial : device);
    while (query.Next(why) == SqlStatement::Step::Row) found.push_back(ImageFromRow(query));
    return found;
}

// Stores the update as open with no end time, whatever `update.state` and `update.ended` say,
// along with the full bytes of its three files, which a resume needs.
bool AddUpdate(const StoredUpdate& update, std::string& why) {
    if (!OpenStore(why))
        return false;
    Transaction transaction(why);
    if (!transaction.ok())
        return false;
    // One more would make the store one that is not used.
    const std::int64_t open = OpenUpdateCount(why);
    // The count was made inside the transaction, which holds the write lock, so no other instance
    // can add an update between the count and the insert.
    if (open < 0)
        return false;
    if (open >= static_cast<std::int64_t>(STORE_OPEN_UPDATE_LIMIT)) {
        why = "the store holds " + std::to_string(STORE_OPEN_UPDATE_LIMIT) +
              " unfinished updates already; finish or give up some of them first";
        return false;
    }
    SqlStatement insert = Db.Prepare(
        "INSERT INTO updates(id, began, ended, device, port, baud_index, identification, serial, "
        "state, stages_planned, stages_begun, stages_done, job_path, job_sha256, "
        "program_memory_path, "
        "program_memory_sha256, firmware_path, firmware_sha256, image_id, backup_path, job_bytes, "
        "program_memory_bytes, firmware_bytes) "
        "VALUES (?,?,NULL,?,?,?,?,?,'open',?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        why);
    if (!insert.ok())
        return false;
    // The binds follow the order of the column list, leaving out `ended` and `state`, whose values
    // are written in the SQL. The files' bytes come last there, so they are bound last.
    int k = 1;
    insert.BindText(k++, update.id);
    insert.BindText(k++, update.began);
    insert.BindBytes(k++, update.device);
    insert.Bind(k++, update.port);
    insert.Bind(k++, update.baudIndex);
    insert.BindBytes(k++, update.identification);
    insert.BindBytes(k++, update.serial);
    insert.Bind(k++, update.stagesPlanned);
    insert.Bind(k++, update.stagesBegun);
    insert.Bind(k++, update.stagesDone);
    insert.BindBytes(k++, update.job.path);
    insert.BindText(k++, update.job.sha256);
    insert.BindBytes(k++, update.programMemory.path);
    insert.BindText(k++, update.programMemory.sha256);
    insert.BindBytes(k++, update.firmware.path);
    insert.BindText(k++, update.firmware.sha256);
    if (update.image != 0)
        insert.Bind(k++, update.image);
    else
        insert.BindNull(k++);
    insert.BindBytes(k++, update.backupPath);
    insert.BindBytes(k++, update.job.bytes);
    insert.BindBytes(k++, update.programMemory.bytes);
    insert.BindBytes(k++, update.firmware.bytes);
    if (!insert.Run(why))
        return false;
    insert = SqlStatement();
    return AddEvent(update.id, "", "open", why) && transaction.Commit();
}

// Records that a stage has begun or ended, for ResumeStage to read later. Beginning sets the
// stage's bit in stages_begun and clears it in stages_done: with done bits 0b0011, beginning the
// stage of bit 0b0010 again leaves 0b0001. Ending sets the done bit and leaves stages_begun alone.
// The bits, the image and the event go in with one commit.
bool NoteStage(const std::string& id, Stage stage, bool ended, std::int64_t image,
               const std::string& backupPath, std::string& why) {
    if (!OpenStore(why))
        return false;
    Transaction transaction(why);
    if (!transaction.ok())
        return false;
    // A stage that begins again is no longer done: the resume point is the first stage not done.
    SqlStatement change =
        Db.Prepare(ended ? "UPDATE updates SET stages_done = stages_done | ?2 WHERE id = ?1"
                         : "UPDATE updates SET stages_begun = stages_begun | ?2, "
                           "stages_done = stages_done & ~?2 WHERE id = ?1",
                   why);
    change.BindText(1, id);
    change.Bind(2, StageBit(stage));
    if (!change.ok() || !change.Run(why))
        return false;
    // An `image` of 0 means there is none to note: the image and backup path already in the row
    // stay, and `backupPath` is ignored.
    if (image != 0) {
        change =
            Db.Prepare("UPDATE updates SET image_id = ?2, backup_path = ?3 WHERE id = ?1", why);
        change.BindText(1, id);
        change.Bind(2, image);
        change.BindBytes(3, backupPath);
        if (!change.ok() || !change.Run(why))
            return false;
    }
    change = SqlStatement();
    return AddEvent(id, StageName(stage), ended ? "ended" : "begun", why) && transaction.Commit();
}

bool NoteUpdateSensor(const std::string& id, const std::string& identification,
                      const std::string& serial, std::string& why) {
    if (!OpenStore(why))
        return false;
    Transaction transaction(why);
    if (!transaction.ok())
        return false;
    SqlStatement change =
        Db.Prepare("UPDATE updates SET identification = ?2, serial = ?3 WHERE id = ?1", why);
    change.BindText(1, id);
    change.BindBytes(2, identification);
    change.BindBytes(3, serial);
    if (!change.ok() || !change.Run(why))
        return false;
    change = SqlStatement();
    return AddEvent(id, "", "sensor " + serial, why) && transaction.Commit();
}

// The bytes become empty blobs rather than NULL, because their columns are NOT NULL. A later
// LoadUpdate still finds the row, with empty file bytes.
bool EndUpdate(const std::string& id, UpdateState state, std::string& why) {
    if (!OpenStore(why))
        return false;
    Transaction transaction(why);
    if (!transaction.ok())
        return false;
    // An update that has ended is never resumed: its files' bytes go (their paths and SHA-256
    // stay), so that the check of `updates` at each open walks only what a resume may need.
    SqlStatement change = Db.Prepare(
        "UPDATE updates SET state = ?2, ended = ?3, job_bytes = x'', program_memory_bytes = x'', "
        "firmware_bytes = x'' WHERE id = ?1",
        why);
    change.BindText(1, id);
    change.BindText(2, UpdateStateName(state));
    change.BindText(3, UtcTimestamp());
    if (!change.ok() || !change.Run(why))
        return false;
    change = SqlStatement();
    return AddEvent(id, "", UpdateStateName(state), why) && transaction.Commit();
}

// The one read that brings back the files' bytes; the lists from OpenUpdates and UpdatesOf leave
// them empty, so a resume has to load its update here by id. `update` is untouched on failure.
bool LoadUpdate(const std::string& id, StoredUpdate& update, std::string& why) {
    if (!OpenStore(why))
        return false;
    SqlStatement query = Db.Prepare(
        "SELECT " + std::string(UPDATE_COLUMNS) + UPDATE_BYTES + " FROM updates WHERE id = ?", why);
    query.BindText(1, id);
    const SqlStatement::Step step = query.Next(why);
    if (step != SqlStatement::Step::Row) {
        if (step == SqlStatement::Step::Done)
            why = "the store holds no update " + id;
        return false;
    }
    update = UpdateFromRow(query, true);
    return true;
}

// The oldest comes first, and rowid settles equal times. OpenUpdateFor and OpenUpdateKeeping
// depend on this order: they let a later match replace an earlier one and so end with the newest.
std::vector<StoredUpdate> OpenUpdates() {
    return QueryUpdates("WHERE state = 'open' ORDER BY began, rowid", {});
}

namespace {

// Works on the text alone: "a/../b" and "b" come out equal, but symbolic links are not followed.
std::filesystem::path Cleaned(const std::string& text) {
    std::error_code absent;
    return std::filesystem::absolute(PathFromText(text), absent).lexically_normal();
}

// Where the path `text` leads: the symbolic links in its place followed even where they point at
// nothing (yet), and the folders on the way resolved as far as they exist.
std::filesystem::path WhereLinksLead(const std::string& text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::absolute(PathFromText(text), ec);
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40 && fs::is_symlink(path, ec); ++hops) {
        const fs::path target = fs::read_symlink(path, ec);
        if (ec)
            break;
        // A relative target counts from the folder that holds the link: a link /a/b to "c/d" leads
        // to /a/c/d.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

}  // namespace

// An equal file identity finds one file under two names; the cleaned paths cover files that have
// no identity to compare. An empty path is the same as nothing, not even another empty one.
bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return false;
    const std::string identity = FileIdentity(PathFromText(a));
    if (!identity.empty() && identity == FileIdentity(PathFromText(b)))
        return true;
    return Cleaned(a) == Cleaned(b);
}

// Two paths share a key when SameFile would call them the same, so many paths can be matched
// through a set or map instead of pair by pair. The prefixes keep a path from being taken for an
// identity.
std::vector<std::string> SameFileKeys(const std::string& path) {
    std::vector<std::string> keys;
    if (path.empty())
        return keys;
    keys.push_back("path " + Cleaned(path).string());
    if (const std::string identity = FileIdentity(PathFromText(path)); !identity.empty())
        keys.push_back("file " + identity);
    return keys;
}

// The device names decide when both are known, even if the port numbers differ; the port is
// compared only when either name is empty.
bool MadeOnAnotherLine(const StoredUpdate& update, const std::string& device, int port) {
    return (!update.device.empty() && !device.empty()) ? !SameFile(update.device, device)
                                                       : update.port != port;
}

// Returns a phrase such as "it is the tool's service record (path)" for a file that belongs to the
// tool. The result is empty for other files, and also when `path` is empty or the tool's own paths
// cannot be worked out.
std::string WhyToolsOwnFile(const std::string& path) {
    std::string why;
    const std::string store = StorePath(why);
    const std::string record = AppDataFilePath(SERVICE_RECORD_FILE, why);
    if (path.empty() || store.empty() || record.empty())
        return "";
    struct Own {
        std::string path;
        const char* what;
    };
    // SQLite keeps the changes of a transaction beside the database: a file put there in their
    // place would be taken for them at the next open.
    const Own own[] = {{store, "the tool's own store"},
                       {store + "-wal", "a file of the tool's own store"},
                       {store + "-shm", "a file of the tool's own store"},
                       {store + "-journal", "a file of the tool's own store"},
                       {record, "the tool's service record"}};
    // SameFile alone would miss a link to a file that does not exist at the moment, such as the
    // -wal beside a closed store; comparing where both paths lead covers that.
    const std::filesystem::path leads = WhereLinksLead(path);
    std::error_code ec;
    // Only chooses the wording, "leads to" or "is"; it has no part in the match.
    const bool link = std::filesystem::is_symlink(PathFromText(path), ec);
    for (const Own& file : own) {
        if (SameFile(path, file.path) || leads == WhereLinksLead(file.path))
            return std::string(link ? "it leads to " : "it is ") + file.what + " (" + file.path +
                   ")";
    }
    return "";
}

std::optional<StoredUpdate> OpenUpdateFor(const std::string& device, int port,
                                          const std::string& serial) {
    // The line's own update comes first; the sensor's on another line after it.
    std::optional<StoredUpdate> onLine;
    std::optional<StoredUpdate> ofSensor;
    for (StoredUpdate& update : OpenUpdates()) {
        if (!MadeOnAnotherLine(update, device, port))
            onLine = std::move(update);
        else if (!serial.empty() && update.serial == serial)
            ofSensor = std::move(update);
    }
    // An update made on this line wins even over a newer one of the same sensor on another line.
    // With no serial given, only the line can match.
    return onLine ? onLine : ofSensor;
}

std::optional<StoredUpdate> OpenUpdateKeeping(const std::string& path) {
    std::optional<StoredUpdate> newest;
    for (StoredUpdate& update : OpenUpdates()) {
        if (SameFile(update.backupPath, path))
            newest = std::move(update);
    }
    return newest;
}

// Gives updates in every state, the newest first and without their files' bytes. The column name
// comes from the two fixed words here, while the value is bound, so no quoting is needed.
std::vector<StoredUpdate> UpdatesOf(const std::string& serial, const std::string& device) {
    const bool bySerial = !serial.empty();
    return QueryUpdates(std::string("WHERE ") + (bySerial ? "serial" : "device") +
                            " = ? ORDER BY began DESC, rowid DESC",
                        {bySerial ? serial : device});
}
