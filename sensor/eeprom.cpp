#include "sensor/eeprom.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "com232/com232.h"
#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/appdata.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/timer.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "sensor/operator.h"
#include "sensor/record.h"
#include "sensor/store.h"
#include "sensor/unfinished.h"

namespace {

constexpr char READ_START_TEXT[] = "\nEEPROM data will be read from sensor.\n";
constexpr char READ_SUCCESS_TEXT[] = " \nSuccess! \nBackup File has been created! \n";
constexpr char READ_FAILURE_TEXT[] = " \nFailure! \nNo Backup File has been created! \n";
constexpr char READ_NO_FILE_TEXT[] =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nEEPROM Backup will not be done! \n";
constexpr char READ_REFUSED_TEXT[] =
    " \nFailure! \nNo Backup File has been created! \nEEPROM Backup will not be done! \n";
constexpr char RESTORE_START_TEXT[] = "\nEEPROM data will be send to sensor.\n";
constexpr char RESTORE_SUCCESS_TEXT[] = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
constexpr char EXPORT_NO_FILE_TEXT[] =
    "\nATTENTION! \nNo EEPROM Backup file was choosen! \nNothing has been written! \n";
constexpr char EXPORT_REFUSED_TEXT[] =
    " \nThe existing Backup File was not replaced. \nNothing has been written! \n";
constexpr char READ_BACK_TEXT[] = "\nReading back the written pages.\n";
constexpr char COMPARE_IDENTICAL_TEXT[] = "\nidentical\n";
constexpr char COMPARE_DAMAGED_TEXT[] = "\nbackup damaged\n";
constexpr char RESTORE_NO_FILE_TEXT[] =
    "\nATTENTION! \nNo existing EEPROM Backup file was choosen! \nEEPROM Saving will not be done! "
    "\n";

}  // namespace

std::string BackupSha256;

namespace {

int Port() {
    return SensorLink.portNumber;
}

void ShowBackupPath() {
    Op().BackupPathShown(BackupPath);
}

// What the operator reads when a backup file cannot be written or loaded.
void ReportBackupProblem(const std::string& action, const std::string& why) {
    AppendStatusLog("\nBackup File " + BackupPath + " " + action + ": " + why + ".\n");
}

Outcome ReportLoadFailure(const std::string& why) {
    ReportBackupProblem("cannot be used", why);
    LinkOk = 0;
    UpdateGo = 0;
    AppendStatusLog(RESTORE_FAILURE_TEXT);
    return Outcome::Failure("the backup file cannot be used: " + why);
}

// Reads one frame's reply for the read-out: waits, processing events, until 36 bytes are waiting
// or the time-out has passed, then takes every waiting byte. True when the reply is good.
bool ReadChunkReply() {
    const int got = AwaitReply(READ_REPLY_TIMEOUT_S, [] { ProcessEvents(); });
    DecodeReply();
    return BytesWaiting == static_cast<std::int32_t>(FRAME_BYTES) &&
           got == static_cast<int>(FRAME_BYTES) && ReplyAnswersRead();
}

// The read request for the chunk at `address` and its reply; true when the reply is good, with the
// chunk's cells in ReplyWords 4 .. 11.
bool ReadChunk(std::uint16_t address) {
    BuildCommandFrame(CMD_READ_CELLS, 0, 0, address, CHUNK_CELLS);
    SendFrame();  // a failed write shows as no reply
    return ReadChunkReply();
}

// What reading pages back and comparing them found.
struct Comparison {
    std::vector<CellDifference> listed;  // the first differences, in address order
    std::size_t differing = 0;           // all of them
    std::string failedAt;                // where a link failure stopped it; "" when none did
};

std::size_t PagesNamed(const PageSources& sources) {
    std::size_t pages = 0;
    for (int source : sources) pages += source >= 0 ? 1 : 0;
    return pages;
}

// Reads each sensor page that `sources` names, chunk by chunk in ascending address order, and
// compares it with its backup page in `backup`, listing up to `listLimit` differences. A bad reply
// stops it after ReportLinkFailure. Each good chunk advances the progress (`done` of `total`).
Comparison ReadAndCompare(const PageSources& sources, const EepromCells& backup,
                          std::size_t listLimit, int& done, int total) {
    Comparison found;
    CurrentCommand = CMD_READ_CELLS;
    for (std::size_t page = 0; page < EEPROM_PAGES; ++page) {
        if (sources[page] < 0)
            continue;
        const std::size_t source = PAGE_CELLS * static_cast<std::size_t>(sources[page]);
        for (std::size_t chunk = 0; chunk < PAGE_CHUNKS; ++chunk) {
            const std::size_t first = CHUNK_CELLS * chunk;
            if (!ReadChunk(
                    static_cast<std::uint16_t>(EEPROM_BASE_ADDRESS + PAGE_CELLS * page + first))) {
                ReportLinkFailure();
                found.failedAt = "no good reply to the read request for sensor page " +
                                 std::to_string(page) + ", chunk " + std::to_string(chunk);
                return found;
            }
            for (std::size_t k = 0; k < CHUNK_CELLS; ++k) {
                const std::uint16_t held = ReplyWords[4 + k];
                const std::uint16_t wanted = backup[source + first + k];
                if (held == wanted)
                    continue;
                if (found.differing++ < listLimit)
                    found.listed.push_back({page, first + k, held, wanted});
            }
            ShowProgress(++done, total);
        }
    }
    return found;
}

bool ReadBackWanted() {
    return GetSetting(READ_BACK_SETTING, "1") != "0";
}

// Sends the frame in the transmit buffer and checks its echo; true when it was good.
bool SendWriteFrame() {
    const int written = SendFrame();
    if (written != 2 * FrameWords) {
        // The sensor did not get the whole frame, so whatever it answers cannot count; waiting for
        // that answer would only add a second failure report.
        ReportLinkFailure();
        return false;
    }
    AwaitEchoReply(12);
    return LinkOk == 1;
}

void WaitProcessingEvents(double seconds) {
    const double start = Timer();
    for (double elapsed = 0; elapsed < seconds; elapsed = Timer() - start) {
        ProcessEvents();
        NapBriefly(seconds - elapsed);
    }
}

// Whether BackupPath named no file when it was chosen (a new name).
bool BackupChosenNew = false;

// Why the file at BackupPath must not be replaced now, though it could be when it was chosen: an
// open update keeps it since, a link put in its place leads to the tool's own files, or a file
// came to lie under a name chosen as new (another program, another update). "" when it may be
// written.
std::string WhyBackupWasTaken() {
    if (std::string own = WhyToolsOwnFile(BackupPath); !own.empty())
        return own;
    if (const std::optional<StoredUpdate> keeper = OpenUpdateKeeping(BackupPath))
        return "it is kept by " + UnfinishedUpdateName(*keeper);
    std::error_code ec;
    if (BackupChosenNew && std::filesystem::exists(PathFromText(BackupPath), ec))
        return "a file of that name was made by someone else since it was chosen";
    return "";
}

// Keeps the cells just read (EepromImage) in the store; false with the reason.
bool KeepReadOut(ReadOutKeeping& keep, std::string& why) {
    StoredImage image;
    image.time = UtcTimestamp();
    image.device = DeviceOfPort(Port());
    image.port = Port();
    image.operation = keep.operation;
    image.identification = IdentificationSeenOn(Port());
    image.serial = SerialInIdentification(image.identification);
    image.backupPath = BackupPath;
    image.updateId = keep.updateId;
    image.cells = EepromImage;
    keep.image = KeepImage(image, why);
    return keep.image != 0;
}

// Why BackupPath cannot take a new backup: the tool's own store or service record (or a link to
// them), a folder of that name, a folder that cannot be written, or a file of the loaded job (its
// job file or a record file). "" when it can.
std::string WhyBackupCannotGoThere() {
    namespace fs = std::filesystem;
    if (std::string own = WhyToolsOwnFile(BackupPath); !own.empty())
        return own;
    const fs::path target = PathFromText(BackupPath);
    std::error_code ec;
    if (fs::is_directory(target, ec))
        return "a folder of that name is in the way";
    if (!FolderWritable(target.parent_path().string()))
        return "its folder cannot be written";
    for (const std::string& own : {LoadedJob().path, ProgramMemoryRecordPath, FirmwareRecordPath}) {
        if (!own.empty() && fs::equivalent(target, PathFromText(own), ec))
            return "it is a file of the loaded job";
    }
    return "";
}

}  // namespace

std::string DifferenceText(const CellDifference& d) {
    char address[8];
    std::snprintf(address, sizeof address, "0x%04X",
                  static_cast<unsigned>(EEPROM_BASE_ADDRESS + PAGE_CELLS * d.page + d.cell));
    return "sensor page " + std::to_string(d.page) + ", cell " + std::to_string(d.cell) +
           " (address " + address + "): sensor " + std::to_string(d.sensor) + ", backup " +
           std::to_string(d.backup);
}

PageSources SourcesByTable(const std::array<std::int32_t, EEPROM_PAGES>& table) {
    PageSources sources;
    sources.fill(-1);
    for (std::size_t i = 0; i < EEPROM_PAGES; ++i) {
        // As the restore takes an entry: its low 16 bits, past page 15 meaning "not restored".
        const std::uint16_t target = static_cast<std::uint16_t>(table[i]);
        if (target < EEPROM_PAGES)
            sources[target] = static_cast<int>(i);
    }
    return sources;
}

int SelectBackupFile() {
    const FileChoice choice = Op().ChooseFile(FileKind::Backup);
    if (choice.result == FILE_PATH_TOO_LONG) {
        ReportPathTooLong(choice.path);
    } else if (choice.result > 0) {
        BackupPath = choice.path;
        Op().BackupPathShown(BackupPath);
    }
    return choice.result;
}

Outcome ReadEEPROM(std::string* writtenOut, ReadOutKeeping* keeping) {
    ReadOutKeeping plain;
    ReadOutKeeping& keep = keeping != nullptr ? *keeping : plain;
    keep.image = 0;
    BackupSha256.clear();
    ShowBackupPath();
    AppendStatusLog(READ_START_TEXT);
    FlushSensorPort();
    LinkOk = 1;
    CurrentCommand = CMD_READ_CELLS;
    int chunksDone = 0;
    std::string failedAt;
    ShowProgress(0, static_cast<int>(READ_CHUNKS));
    for (std::size_t page = 0; page < EEPROM_PAGES && LinkOk == 1; ++page) {
        for (std::size_t chunk = 0; chunk < PAGE_CHUNKS; ++chunk) {
            const std::size_t first = PAGE_CELLS * page + CHUNK_CELLS * chunk;
            if (!ReadChunk(static_cast<std::uint16_t>(EEPROM_BASE_ADDRESS + first))) {
                ReportLinkFailure();
                failedAt = "no good reply to the read request for page " + std::to_string(page) +
                           ", chunk " + std::to_string(chunk);
                break;
            }
            for (std::size_t k = 0; k < CHUNK_CELLS; ++k)
                EepromImage[first + k] = ReplyWords[4 + k];
            AppendStatusLog(".");
            ShowProgress(++chunksDone, static_cast<int>(READ_CHUNKS));
            // Events run in the next chunk's reply wait, once its frame is on the line: run here,
            // they would hold the frame back.
        }
    }
    Outcome outcome = Outcome::Success();
    std::string why;
    if (LinkOk == 1 && !KeepReadOut(keep, why)) {
        if (keep.storeRequired) {
            // Without the image in the store an update cut short later could not be finished.
            AppendStatusLog(std::string(STORE_NOT_USABLE) + why + "\n");
            LinkOk = 0;
            UpdateGo = 0;
            outcome = Outcome::Failure("the tool's store cannot keep the read-out: " + why);
        } else {
            AppendStatusLog(std::string(STORE_NOT_USABLE) + why +
                            "\nThe read-out is written into the backup file only.\n");
        }
    }
    if (LinkOk == 1 && !(why = WhyBackupWasTaken()).empty()) {
        ReportBackupProblem("was not replaced", why);
        LinkOk = 0;
        UpdateGo = 0;
        outcome = Outcome::Failure("the backup file was not replaced: " + why);
    }
    if (!outcome.ok()) {
        // said above
    } else if (LinkOk == 1) {
        std::string written;
        if (StoreBackupFile(why, &written)) {
            BackupSha256 = Sha256Hex(written);
            if (writtenOut != nullptr)
                *writtenOut = std::move(written);
        } else {
            // Without a backup on disk an update must not go on to replace the firmware.
            ReportBackupProblem("could not be written", why);
            LinkOk = 0;
            UpdateGo = 0;
            outcome = Outcome::Failure("the backup file could not be written: " + why);
        }
    } else {
        outcome = Outcome::Failure(failedAt);
    }
    AppendStatusLog(outcome.ok() ? READ_SUCCESS_TEXT : READ_FAILURE_TEXT);
    ProgressIdle();
    return outcome;
}

Outcome SaveEEPROM(const std::string* readOut) {
    BackupSha256.clear();
    ShowBackupPath();
    // The sensor must never get cells that came neither from the file nor from the sensor: a file
    // that is not complete changes nothing in the image and sends nothing.
    if (readOut != nullptr) {
        if (std::string why; !ParseBackupText(*readOut, EepromImage, why))
            return ReportLoadFailure(why);
        BackupSha256 = Sha256Hex(*readOut);
        if (FileSha256Hex(BackupPath) != BackupSha256) {
            AppendStatusLog("\nBackup File " + BackupPath +
                            " has changed since the read-out: the values read from the sensor are "
                            "written back.\n");
        }
    } else {
        std::string loaded;
        if (std::string why; !LoadBackupFile(why, &loaded))
            return ReportLoadFailure(why);
        BackupSha256 = Sha256Hex(loaded);
    }
    AppendStatusLog(RESTORE_START_TEXT);
    FlushSensorPort();
    LinkOk = 1;

    int framesTotal = 0;
    for (std::int32_t entry : FirmwareJob.PageTable) {
        if (static_cast<std::uint16_t>(entry) < EEPROM_PAGES)
            framesTotal += 1 + static_cast<int>(PAGE_CHUNKS);
    }
    // The pages written, each with the backup page that was written last into it: what it must
    // hold.
    const PageSources written = SourcesByTable(FirmwareJob.PageTable);
    const bool readBack = ReadBackWanted() && PagesNamed(written) > 0;
    if (readBack)
        framesTotal += static_cast<int>(PagesNamed(written) * PAGE_CHUNKS);
    int framesDone = 0;
    ShowProgress(0, framesTotal);

    bool failed = false;
    std::string failedAt;
    for (std::size_t i = 0; i < EEPROM_PAGES && !failed; ++i) {
        // The entry's low 16 bits name the target page; anything past page 15 means "not restored".
        const std::uint16_t target = static_cast<std::uint16_t>(FirmwareJob.PageTable[i]);
        if (target >= EEPROM_PAGES)
            continue;
        const std::uint16_t base =
            static_cast<std::uint16_t>(EEPROM_BASE_ADDRESS + PAGE_CELLS * target);

        CurrentCommand = CMD_PREPARE_PAGE;
        BuildCommandFrame(CurrentCommand, 0, 0, base, 0);
        SendFrame();
        AwaitEchoReply(2);
        if (LinkOk == 0) {
            failed = true;
            failedAt = "sensor page " + std::to_string(target) + " could not be prepared";
            break;
        }
        ShowProgress(++framesDone, framesTotal);
        Delay(PAGE_PREPARE_PAUSE_S);

        CurrentCommand = CMD_WRITE_CELLS;
        for (std::size_t chunk = 0; chunk < PAGE_CHUNKS; ++chunk) {
            const std::uint16_t start = static_cast<std::uint16_t>(CHUNK_CELLS * chunk);
            BuildCommandFrame(CurrentCommand, static_cast<std::uint16_t>(i), start,
                              static_cast<std::uint16_t>(base + start), CHUNK_CELLS);
            if (!SendWriteFrame()) {
                failed = true;
                failedAt = "write " + std::to_string(chunk) + " of sensor page " +
                           std::to_string(target) + " was not confirmed";
                break;
            }
            AppendStatusLog(".");
            ShowProgress(++framesDone, framesTotal);
        }
    }
    // An echo shows only that the frame arrived; whether its cells were stored shows only in what
    // the sensor gives back.
    if (!failed && readBack) {
        AppendStatusLog(READ_BACK_TEXT);
        const Comparison found = ReadAndCompare(written, EepromImage, 1, framesDone, framesTotal);
        if (!found.failedAt.empty()) {
            failed = true;
            failedAt = found.failedAt + " while reading back";
        } else if (found.differing > 0) {
            const std::string first = DifferenceText(found.listed.front());
            const std::string count = std::to_string(found.differing);
            AppendStatusLog("\nThe sensor does not hold what was written: " + first + "; " + count +
                            " cells differ in all.\n");
            LinkOk = 0;
            UpdateGo = 0;
            failed = true;
            failedAt =
                "read back, " + count + " cells differ from the backup, the first at " + first;
        }
    }
    Outcome outcome = Outcome::Success();
    if (failed) {
        outcome = Outcome::Failure(failedAt);
    } else {
        RestartSensor();
        if (LinkOk == 1)
            WaitProcessingEvents(RESTORE_SETTLE_S);
        else
            outcome = Outcome::Failure("the sensor refused the restart after the restore");
    }
    AppendStatusLog(outcome.ok() ? RESTORE_SUCCESS_TEXT : RESTORE_FAILURE_TEXT);
    ProgressIdle();
    return outcome;
}

Outcome ChooseBackupToWrite(const char* noFileText, const char* refusedText) {
    const int chosen = SelectBackupFile();
    if (chosen <= 0) {
        // A path too long has said so already.
        if (chosen != FILE_PATH_TOO_LONG)
            AppendStatusLog(noFileText);
        return Outcome::Cancelled(chosen == FILE_PATH_TOO_LONG ? "the backup path is too long"
                                                               : "no backup file was chosen");
    }
    // A backup that can never be stored, or that would take the place of a file of the job, is
    // refused before anything is read or sent.
    if (const std::string why = WhyBackupCannotGoThere(); !why.empty()) {
        AppendStatusLog("\nATTENTION! \nBackup File " + BackupPath + " cannot be used: " + why +
                        ".\n");
        return Outcome::Cancelled("the backup file cannot be used: " + why);
    }
    // The backup an unfinished update keeps holds the only copy of that sensor's parameters: a
    // read-out of the half-updated sensor must not take its place.
    if (const std::optional<StoredUpdate> keeper = OpenUpdateKeeping(BackupPath)) {
        AppendStatusLog("\nATTENTION! \nBackup File " + BackupPath + " is kept by " +
                        UnfinishedUpdateName(*keeper) + ".\n" + HowToFinish(*keeper) +
                        "\nChoose another file for a new backup.\n");
        return Outcome::Cancelled("the backup file is kept by an unfinished update");
    }
    BackupChosenNew = chosen == 2;
    if (chosen == 1 && !Op().ConfirmExistingFile()) {
        AppendStatusLog(refusedText);
        return Outcome::Cancelled("the existing backup file was not to be replaced");
    }
    return Outcome::Success();
}

Outcome ReadOutToChosenFile() {
    ServiceRecord record(OPERATION_READ_OUT, Port(), SensorLink.baudIndex);
    Outcome outcome = ChooseBackupToWrite(READ_NO_FILE_TEXT, READ_REFUSED_TEXT);
    if (outcome.ok()) {
        ReadOutKeeping keeping;
        outcome = ReadEEPROM(nullptr, &keeping);
        record.UseBackup({BackupPath, BackupSha256});
        record.UseImage(keeping.image);
    }
    record.Finish(outcome);
    return outcome;
}

Outcome RestoreFromChosenFile() {
    ServiceRecord record(OPERATION_RESTORE, Port(), SensorLink.baudIndex);
    if (JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        const Outcome outcome = Outcome::Cancelled("no job is loaded");
        record.Finish(outcome);
        return outcome;
    }
    // The pages written are those in force, whichever file they came from.
    record.UseJob(JobInForce(), {}, {});
    record.UseJobLine(JobSummary());
    Outcome outcome = Outcome::Cancelled("no existing backup file was chosen");
    if (const int chosen = SelectBackupFile(); chosen == 1) {
        outcome = SaveEEPROM();
        record.UseBackup({BackupPath, BackupSha256});
    } else if (chosen != FILE_PATH_TOO_LONG) {
        AppendStatusLog(RESTORE_NO_FILE_TEXT);
    }
    record.Finish(outcome);
    return outcome;
}

Outcome CompareWithChosenFile(bool byJob) {
    ServiceRecord record(OPERATION_COMPARE, Port(), SensorLink.baudIndex);
    if (byJob && JobReady != 1) {
        AppendStatusLog(NO_JOB_TEXT);
        const Outcome outcome = Outcome::Cancelled("no job is loaded");
        record.Finish(outcome);
        return outcome;
    }
    PageSources sources;
    if (byJob) {
        record.UseJob(JobInForce(), {}, {});
        sources = SourcesByTable(FirmwareJob.PageTable);
    } else {
        for (std::size_t page = 0; page < EEPROM_PAGES; ++page)
            sources[page] = static_cast<int>(page);
    }

    // The file is judged before the line is touched: a damaged one is compared with nothing.
    EepromCells backup{};
    std::string why;
    std::string loaded;
    const int chosen = SelectBackupFile();
    if (chosen == FILE_PATH_TOO_LONG)
        why = "the path is too long";  // the log has said so
    else if (chosen != 1)
        why = "the file does not exist";
    else
        LoadBackupFileInto(backup, why, &loaded);
    if (!why.empty()) {
        // Without a path chosen (0, or the dialog failed) there is no file to name.
        if (chosen > 0)
            ReportBackupProblem("cannot be used", why);
        AppendStatusLog(COMPARE_DAMAGED_TEXT);
        if (chosen > 0)
            record.UseBackup({BackupPath, ""});
        const Outcome outcome = Outcome::Failure("the backup file cannot be used: " + why);
        record.Finish(outcome);
        return outcome;
    }
    record.UseBackup({BackupPath, Sha256Hex(loaded)});

    Outcome outcome = ConnectSensor();
    record.IdentifiedAfter(LastIdentification);
    if (outcome.result == Result::NoPort) {
        record.Finish(outcome);
        return outcome;
    }
    const std::size_t pages = PagesNamed(sources);
    AppendStatusLog("\nComparing " + std::to_string(pages) + " sensor pages with Backup File " +
                    BackupPath + ".\n");
    FlushSensorPort();
    LinkOk = 1;
    int done = 0;
    const int total = static_cast<int>(pages * PAGE_CHUNKS);
    ShowProgress(0, total);
    const Comparison found = ReadAndCompare(sources, backup, COMPARE_LISTED, done, total);
    ProgressIdle();
    if (!found.failedAt.empty()) {
        outcome = Outcome::Failure(found.failedAt);
    } else if (found.differing > 0) {
        std::string list;
        for (const CellDifference& d : found.listed) list += DifferenceText(d) + "\n";
        const std::string count = std::to_string(found.differing) + " cells differ";
        AppendStatusLog("\n" + list + "\n" + count + "\n");
        outcome = Outcome::Failure(count + " from the backup, the first at " +
                                   DifferenceText(found.listed.front()));
    } else {
        AppendStatusLog(COMPARE_IDENTICAL_TEXT);
        outcome = Outcome::Success();
    }
    record.Finish(outcome);
    return outcome;
}

Outcome ExportImageToChosenFile(std::int64_t id) {
    ServiceRecord record(OPERATION_EXPORT, Port(), SensorLink.baudIndex);
    record.UseImage(id);
    StoredImage image;
    std::string why;
    Outcome outcome = Outcome::Success();
    if (!LoadStoredImage(id, image, why)) {
        AppendStatusLog("\nATTENTION! \nImage " + std::to_string(id) +
                        " cannot be written into a backup file: " + why + ".\n");
        outcome = Outcome::Failure("the image cannot be had: " + why);
    } else {
        outcome = ChooseBackupToWrite(EXPORT_NO_FILE_TEXT, EXPORT_REFUSED_TEXT);
    }
    if (outcome.ok()) {
        const std::string text = FormatBackupText(image.cells);
        int error = 0;
        if (ReplaceFileContent(PathFromText(BackupPath), text, TempNaming::Unpredictable, &error) !=
            kIniOk) {
            why = error != 0 ? std::generic_category().message(error) : "it cannot be written";
            ReportBackupProblem("could not be written", why);
            outcome = Outcome::Failure("the backup file could not be written: " + why);
        } else {
            record.UseBackup({BackupPath, Sha256Hex(text)});
            AppendStatusLog("\nImage " + std::to_string(id) + " (" + image.operation + " of " +
                            image.time + (image.serial.empty() ? "" : ", SN " + image.serial) +
                            ") has been written to Backup File " + BackupPath + ".\n");
        }
    }
    record.Finish(outcome);
    return outcome;
}
