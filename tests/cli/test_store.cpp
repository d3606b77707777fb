// The tool's own store as a shell sees it: an update cut short is finished from what the store
// kept, whatever became of the files, the record or the sensor on the line; a sensor's parameters
// never go into another sensor; a store or record that cannot be used stops an update before
// anything is sent.
#include <sqlite3.h>
#include <sys/file.h>

#include "tests/cli/cli_fixture.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitCancelled = 4;

const PageTable kAllPages = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// A job that moves pages: backup page 1 goes to sensor page 0 and page 0 to page 1.
const PageTable kSwapped = {1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// What a restore by `table` of `backup` leaves in a sensor that held `held`.
Cells Restored(const Cells& backup, const Cells& held, const PageTable& table) {
    Cells cells = held;
    for (int i = 0; i < 16; ++i) {
        if (table[i] < 0 || table[i] > 15)
            continue;
        for (int k = 0; k < 256; ++k)
            cells[std::size_t(256 * table[i] + k)] = backup[std::size_t(256 * i + k)];
    }
    return cells;
}

class CliStoreTest : public CliTest {
  protected:
    std::string DataFolder() const { return dataHome + "/TessmarkV40/TessmarkV40"; }
    std::string StoreFile() const { return DataFolder() + "/store.sqlite3"; }
    std::string RecordFile() const { return DataFolder() + "/service-record.jsonl"; }

    // An update of the sensor on the link, cut short by the loader's error in its firmware
    // download: the store holds it open, with the sensor's parameters read before.
    void CutAnUpdate(const std::string& job, const std::string& backup,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"update", "--port",   SensorPath(), "--job",
                                         job,      "--backup", backup};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = Run(args);
        ASSERT_EQ(r.exit, kExitFailed) << r.out << r.err;
        ASSERT_TRUE(Contains(r.out, kFailed)) << r.out;
    }
    sim::Options LoaderRefusesFirstDownload() const {
        sim::Options options;
        options.fault = {.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 5};
        return options;
    }
    // The same sensor (parameters, firmware state) behind the link, as after a reconnect of the
    // adapter, with `options` (no fault by default).
    void PlugBack(sim::Options options = {}) {
        const Cells cells = sensor->eeprom();
        options.firmwareIncomplete = !sensor->firmwareComplete();
        sensor.reset();
        StartSensor(options);
        sensor->setEeprom(cells);
    }
    // Another sensor behind the link: serial number 00099999, its own parameters.
    void SwapInAnotherSensor(bool inItsLoader) {
        sensor.reset();
        sim::Options options;
        options.serialNumber = "00099999";
        options.firmwareIncomplete = inItsLoader;
        StartSensor(options);
        sensor->setEeprom(Distinct(777));
    }
    // Nothing that changes the sensor reached it since `restarts` / `frames` were taken.
    void ExpectNothingSent(int restarts, std::size_t writes) {
        EXPECT_EQ(sensor->restarts(), restarts);
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), writes);
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_PREPARE_PAGE), 0u);
    }
};

}  // namespace

// A retried `tessmark update` on a line whose update is open is refused before anything is sent
// (the half-updated sensor must not be read out as the new backup); the resume then writes the
// original pages where the job moves them.
TEST_F(CliStoreTest, RetriedUpdateOnAnOpenOneSendsNothing) {
    StartSensor(LoaderRefusesFirstDownload());
    const Cells before = Distinct(3);
    sensor->setEeprom(before);
    const std::string job = WriteJob(0, 1, kSwapped);
    CutAnUpdate(job, PathIn("b.dat"));
    // The new firmware's parameters are not the sensor's.
    PlugBack();
    const Cells fresh = Distinct(55);
    sensor->setEeprom(fresh);
    const std::size_t reads = FrameCount(*sensor, sim::CMD_READ_CELLS);

    const Result retry = Run({"update", "--port", SensorPath(), "--job", job, "--backup",
                              PathIn("b2.dat"), "--overwrite"});
    EXPECT_EQ(retry.exit, kExitCancelled) << retry.out << retry.err;
    EXPECT_TRUE(Contains(retry.out, "did not end")) << retry.out;
    EXPECT_TRUE(Contains(retry.err, "tessmark resume finishes it")) << retry.err;
    ExpectNothingSent(0, 0);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), reads);
    EXPECT_FALSE(fs::exists(PathIn("b2.dat")));

    const Result resume = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_EQ(sensor->eeprom(), Restored(before, fresh, kSwapped));
    EXPECT_EQ(sensor->lastFirmware(), firmware);
}

// Two updates named the same backup file: the second is refused while the first is open, even with
// --overwrite; and the first is finished from the store after the file was overwritten by hand.
TEST_F(CliStoreTest, TwoUpdatesOnOneBackupPath) {
    StartSensor(LoaderRefusesFirstDownload());
    const Cells before = Distinct(4);
    sensor->setEeprom(before);
    const std::string job = WriteJob(0, 1, kAllPages);
    CutAnUpdate(job, PathIn("b.dat"));
    const std::string kept = ReadFile(PathIn("b.dat"));

    sim::Options other;
    other.linkPath = PathIn("other");
    other.serialNumber = "00088888";
    sim::SimSensor second(other);
    const Result r = Run({"update", "--port", PathIn("other"), "--job", job, "--backup",
                          PathIn("b.dat"), "--overwrite"});
    EXPECT_EQ(r.exit, kExitCancelled) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "is kept by the unfinished firmware update")) << r.out;
    EXPECT_EQ(second.restarts(), 0);
    EXPECT_EQ(FrameCount(second, sim::CMD_READ_CELLS), 0u);
    EXPECT_EQ(ReadFile(PathIn("b.dat")), kept);

    // The copy is the technician's to lose: the store is not.
    WriteFile(PathIn("b.dat"), "scribbled over\n");
    PlugBack();
    sensor->setEeprom(Distinct(66));
    const Result resume = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_TRUE(Contains(resume.out, "has changed since the read-out")) << resume.out;
}

// The tool's own store (with the files SQLite keeps beside it) and its service record never take
// a backup, by their own names or through a link: a read-out, an update or an export into them is
// refused before anything is read from the sensor or written, and every kept image stays.
TEST_F(CliStoreTest, OwnFilesNeverTakeABackup) {
    StartSensor();
    const Cells cells = Distinct(12);
    sensor->setEeprom(cells);
    ASSERT_EQ(Run({"read-eeprom", "--port", SensorPath(), "--backup", PathIn("r.dat")}).exit, 0);
    const std::string job = WriteJob(0, 1, kAllPages);
    fs::create_symlink(StoreFile(), PathIn("store-link.dat"));
    // SQLite would take such a file for the changes of a transaction cut short.
    const std::string journal = StoreFile() + "-journal";
    fs::create_symlink(journal, PathIn("journal-link.dat"));
    const std::vector<std::string> readOut = {"read-eeprom", "--port", SensorPath()};
    const std::vector<std::string> exportImage = {"export", "1"};

    const struct {
        const char* what;
        std::vector<std::string> command;
        std::string backup;
        std::string told;
    } rows[] = {
        {.what = "read-out into the store",
         .command = readOut,
         .backup = StoreFile(),
         .told = "it is the tool's own store (" + StoreFile() + ")"},
        {.what = "export through a link to the store",
         .command = exportImage,
         .backup = PathIn("store-link.dat"),
         .told = "it leads to the tool's own store (" + StoreFile() + ")"},
        {.what = "update into the service record",
         .command = {"update", "--port", SensorPath(), "--job", job},
         .backup = RecordFile(),
         .told = "it is the tool's service record (" + RecordFile() + ")"},
        {.what = "read-out into the write-ahead log",
         .command = readOut,
         .backup = StoreFile() + "-wal",
         .told = "it is a file of the tool's own store (" + StoreFile() + "-wal)"},
        {.what = "export through a link to a journal not there (yet)",
         .command = exportImage,
         .backup = PathIn("journal-link.dat"),
         .told = "it leads to a file of the tool's own store (" + journal + ")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string record = ReadFile(RecordFile());
        const std::size_t reads = FrameCount(*sensor, sim::CMD_READ_CELLS);
        std::vector<std::string> args = row.command;
        args.insert(args.end(), {"--backup", row.backup, "--overwrite"});
        const Result r = Run(args);
        EXPECT_EQ(r.exit, kExitCancelled) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "Backup File " + row.backup + " cannot be used: " + row.told))
            << r.out;
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), reads);
        ExpectNothingSent(0, 0);
        EXPECT_FALSE(fs::exists(journal));
        // The record only grew by the refusal's line.
        EXPECT_TRUE(StartsWith(ReadFile(RecordFile()), record));
        // The store still opens, and its image is the sensor's read-out.
        const Result kept = Run({"export", "1", "--backup", PathIn("kept.dat"), "--overwrite"});
        EXPECT_EQ(kept.exit, 0) << kept.out << kept.err;
        EXPECT_EQ(ReadFile(PathIn("kept.dat")), BackupText(cells));
    }
}

// history says what it looked for and found nothing of: the serial number asked for, else the
// port (port 1 where none is given).
TEST_F(CliStoreTest, HistoryNamesWhatItLookedFor) {
    const Result emptySerial = Run({"history", "--serial", ""});
    EXPECT_EQ(emptySerial.exit, 2);
    EXPECT_TRUE(Contains(emptySerial.err, "tessmark: --serial needs a serial number\n"))
        << emptySerial.err;
    const Result none = Run({"history"});
    EXPECT_EQ(none.exit, 0) << none.out << none.err;
    EXPECT_TRUE(Contains(none.err, "the store holds nothing for port 1 (no --port given)\n"))
        << none.err;
    const Result serial = Run({"history", "--serial", "00099999"});
    EXPECT_TRUE(Contains(serial.err, "the store holds nothing for serial number 00099999\n"))
        << serial.err;
}

namespace {

struct SwapCase {
    const char* what;
    bool inItsLoader;  // the sensor swapped in sits in its boot loader (silent)
};

class SwappedSensorTest : public CliStoreTest, public ::testing::WithParamInterface<SwapCase> {};

}  // namespace

// The first resume is stopped while the sensor sits in its boot loader; then another sensor is on
// the line. Answering, it is refused before anything is sent; silent in its loader, it may get the
// firmware, but never the first sensor's parameters: the check before the restore refuses it.
TEST_P(SwappedSensorTest, ResumeNeverWritesOneSensorsParametersIntoAnother) {
    const SwapCase row = GetParam();
    sim::Options options;
    options.fault = HoldAt(CutAt::FirmwareLines);
    StartSensor(options);
    sensor->setEeprom(Distinct(5));
    // Program memory first: the cuts are told for such a job.
    const std::string job = WriteJob(1, 1, kAllPages);
    Start({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")});
    ASSERT_TRUE(WaitWhileRunning([&] { return Reached(*sensor, CutAt::FirmwareLines); })) << OutputSoFar();
    kill(Pid(), SIGKILL);
    Finish();
    ASSERT_FALSE(sensor->firmwareComplete());

    // A first resume, stopped while it waits for the hardware reset of the sensor in its loader.
    Start({"resume", "--port", SensorPath()});
    ASSERT_TRUE(
        WaitWhileRunning([&] { return Contains(OutputSoFar(), "Waiting for HARDWARE RESET!"); }))
        << OutputSoFar();
    kill(Pid(), SIGKILL);
    Finish();

    SwapInAnotherSensor(row.inItsLoader);
    const Cells theirs = sensor->eeprom();
    Result r;
    {
        Technician technician(*this, *sensor);
        Start({"resume", "--port", SensorPath()});
        r = Finish();
    }
    EXPECT_EQ(r.exit, kExitFailed) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "has serial number 00099999; the update is for serial number "
                         "00012345"))
        << r.out;
    EXPECT_EQ(sensor->eeprom(), theirs);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), 0u);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_PREPARE_PAGE), 0u);
    if (!row.inItsLoader)
        EXPECT_EQ(sensor->restarts(), 0);
    // Still open from its firmware on, whatever the other sensor got: the first sensor, back on
    // the line in its boot loader, is finished with its own parameters.
    const Result history = Run({"history", "--serial", "00012345"});
    EXPECT_TRUE(Contains(history.out, "open (firmware)")) << history.out;
    sensor.reset();
    sim::Options first;
    first.firmwareIncomplete = true;
    StartSensor(first);
    sensor->setEeprom(Distinct(70));
    Result finished;
    {
        Technician technician(*this, *sensor);
        Start({"resume", "--port", SensorPath()});
        finished = Finish();
    }
    EXPECT_EQ(finished.exit, 0) << finished.out << finished.err;
    EXPECT_EQ(sensor->eeprom(), Distinct(5));
    EXPECT_EQ(sensor->lastFirmware(), firmware);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedSensorTest,
                         ::testing::Values(SwapCase{"Answering", false},
                                           SwapCase{"InItsLoader", true}),
                         [](const ::testing::TestParamInfo<SwapCase>& info) {
                             return std::string(info.param.what);
                         });

// An identification in which the pattern finds no serial number: nothing tells two sensors apart,
// so tessmark refuses to write parameters unless told --same-sensor, at the start and at a resume.
TEST_F(CliStoreTest, IdentificationWithoutASerialNumberNeedsTheTechniciansWord) {
    fs::create_directories(PathIn("config/TessmarkV40"));
    WriteFile(PathIn("config/TessmarkV40/TessmarkV40.conf"),
              "[General]\nSerialNumberPattern=S/N=([0-9]+)\n");
    StartSensor(LoaderRefusesFirstDownload());
    const Cells before = Distinct(6);
    sensor->setEeprom(before);
    const std::string job = WriteJob(0, 1, kAllPages);

    const Result refused =
        Run({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")});
    EXPECT_EQ(refused.exit, kExitCancelled) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--same-sensor")) << refused.err;
    ExpectNothingSent(0, 0);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), 0u);

    CutAnUpdate(job, PathIn("b.dat"), {"--same-sensor"});
    SwapInAnotherSensor(false);
    const Cells theirs = sensor->eeprom();
    const Result other = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(other.exit, kExitFailed) << other.out << other.err;
    EXPECT_TRUE(Contains(other.err, "--same-sensor")) << other.err;
    EXPECT_EQ(sensor->eeprom(), theirs);
    ExpectNothingSent(0, 0);

    // The technician puts the first sensor back and vouches for it.
    sensor.reset();
    StartSensor();
    sensor->setEeprom(Distinct(67));
    const Result resume = Run({"resume", "--port", SensorPath(), "--same-sensor"});
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_EQ(sensor->eeprom(), before);
}

// What a crash or a technician does to files around an open update does not stop its finish: a
// half last line in the record, a backup path that is not UTF-8, the job's folder moved away.
TEST_F(CliStoreTest, FilesAroundAnOpenUpdateDoNotMatter) {
    StartSensor(LoaderRefusesFirstDownload());
    const Cells before = Distinct(7);
    sensor->setEeprom(before);
    fs::create_directories(PathIn("jobs"));
    WriteFile(PathIn("jobs/progmem.s19"), srec::Text(programMemory));
    WriteFile(PathIn("jobs/firmware.s19"), srec::Text(firmware));
    WriteFile(PathIn("jobs/IniFile.ini"), JobText(0, 1, kAllPages));
    // A record whose last line a crash cut in half.
    fs::create_directories(DataFolder());
    const std::string half = "{\"time\":\"2026-12-01T08:00:00.000Z\",\"operation\":\"conn";
    WriteFile(RecordFile(), half);
    const std::string backup = PathIn("b\xff\xfe.dat");
    CutAnUpdate(PathIn("jobs/IniFile.ini"), backup);
    const std::string record = ReadFile(RecordFile());
    EXPECT_TRUE(StartsWith(record, half + "\n{\"time\":")) << record.substr(0, 200);

    // The kept copy under its odd name is not read into.
    PlugBack();
    sensor->setEeprom(Distinct(68));
    const Result readOut =
        Run({"read-eeprom", "--port", SensorPath(), "--backup", backup, "--overwrite"});
    EXPECT_EQ(readOut.exit, kExitCancelled) << readOut.out << readOut.err;
    EXPECT_TRUE(Contains(readOut.out, "is kept by")) << readOut.out;

    fs::rename(PathIn("jobs"), PathIn("moved"));
    const Result resume = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_TRUE(Contains(resume.out, "The job file " + PathIn("jobs/IniFile.ini") + " is gone"))
        << resume.out;
    // The copy under its odd name is found as it is: unchanged.
    EXPECT_FALSE(Contains(resume.out, "has changed since the read-out")) << resume.out;
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_EQ(sensor->lastFirmware(), firmware);
}

namespace {

enum class Damage { RecordFifo, RecordLocked, StoreGarbage, StoreFolder, StoreBusy };

struct FaultCase {
    const char* what;
    Damage damage;
    std::string warning;  // the one line identify and read-eeprom go on with ("" none)
    std::string refusal;  // what the update says as it refuses
};

class StoreFaultTest : public CliStoreTest, public ::testing::WithParamInterface<FaultCase> {};

// Holds the store's write lock from this process, as another instance of the program would.
struct StoreHolder {
    explicit StoreHolder(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK)
            sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    }
    ~StoreHolder() {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    sqlite3* db = nullptr;
};

}  // namespace

// A store or a record that cannot be used: identify and read-eeprom go on (with a word where the
// store is concerned), an update refuses before anything is sent, and nothing waits for ever.
TEST_P(StoreFaultTest, UpdateRefusesBeforeAnythingIsSent) {
    const FaultCase row = GetParam();
    StartSensor();
    const std::string job = WriteJob(0, 1, kAllPages);
    // A first connect makes the data folder and the store.
    ASSERT_EQ(Run({"identify", "--port", SensorPath()}).exit, 0);
    int lockFd = -1;
    std::unique_ptr<StoreHolder> holder;
    switch (row.damage) {
        case Damage::RecordFifo:
            fs::remove(RecordFile());
            ASSERT_EQ(mkfifo(RecordFile().c_str(), 0600), 0);
            break;
        case Damage::RecordLocked:
            lockFd = open(RecordFile().c_str(), O_RDWR);
            ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
            break;
        case Damage::StoreGarbage:
            WriteFile(StoreFile(), std::string(8192, '\x5a'));
            fs::remove(StoreFile() + "-wal");
            fs::remove(StoreFile() + "-shm");
            break;
        case Damage::StoreFolder:
            fs::remove(StoreFile());
            fs::create_directories(StoreFile());
            break;
        case Damage::StoreBusy:
            holder = std::make_unique<StoreHolder>(StoreFile());
            break;
    }
    const int restarts = sensor->restarts();

    const Result id = Run({"identify", "--port", SensorPath()});
    EXPECT_EQ(id.exit, 0) << id.out << id.err;
    if (!row.warning.empty())
        EXPECT_EQ(Count(id.out, row.warning), 1u) << id.out;
    const Result readOut =
        Run({"read-eeprom", "--port", SensorPath(), "--backup", PathIn("r.dat")});
    EXPECT_EQ(readOut.exit, 0) << readOut.out << readOut.err;
    EXPECT_EQ(ReadFile(PathIn("r.dat")), BackupText(sensor->eeprom()));

    const std::size_t reads = FrameCount(*sensor, sim::CMD_READ_CELLS);
    const Result update =
        Run({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")});
    EXPECT_EQ(update.exit, kExitFailed) << update.out << update.err;
    EXPECT_TRUE(Contains(update.out, row.refusal)) << update.out;
    ExpectNothingSent(restarts, 0);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), reads);
    EXPECT_FALSE(fs::exists(PathIn("b.dat")));
    if (lockFd >= 0)
        close(lockFd);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaultTest,
    ::testing::Values(FaultCase{.what = "RecordIsAPipe",
                                .damage = Damage::RecordFifo,
                                .warning = "",
                                .refusal = "is not a regular file"},
                      FaultCase{.what = "RecordIsLocked",
                                .damage = Damage::RecordLocked,
                                .warning = "",
                                .refusal = "locked by another program"},
                      FaultCase{.what = "StoreIsDamaged",
                                .damage = Damage::StoreGarbage,
                                .warning = "The tool's store cannot be used: ",
                                .refusal = "The tool's store cannot be written"},
                      FaultCase{.what = "StoreIsAFolder",
                                .damage = Damage::StoreFolder,
                                .warning = "The tool's store cannot be used: ",
                                .refusal = "is not a regular file"},
                      FaultCase{.what = "StoreIsHeld",
                                .damage = Damage::StoreBusy,
                                .warning = "",
                                .refusal = "in use by another instance of the program"}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.what); });

// A record with a zero tail of 2 GB (what a crash can leave) is never read: the connect stays
// quick and small, and the next line starts on a line of its own.
TEST_F(CliStoreTest, ZeroTailOfTheRecordIsNeverRead) {
    StartSensor();
    ASSERT_EQ(Run({"identify", "--port", SensorPath()}).exit, 0);
    const std::uintmax_t size = fs::file_size(RecordFile());
    fs::resize_file(RecordFile(), size + (std::uintmax_t(2) << 30));
    Start({"identify", "--port", SensorPath()});
    struct rusage usage {};
    const Result r = Finish(kHangGuardS, &usage);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    // Reading the record whole would take over 2 GB.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "kB";
    std::ifstream record(RecordFile(), std::ios::binary);
    record.seekg(static_cast<std::streamoff>(size + (std::uintmax_t(2) << 30)));
    std::string tail((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(StartsWith(tail, "\n{\"time\":")) << tail.substr(0, 80);
    fs::resize_file(RecordFile(), 0);
}

namespace {

std::string Sha256Of(const std::string& path) {
    const std::string command = "sha256sum '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char hex[65] = {};
    if (!pipe || std::fread(hex, 1, 64, pipe.get()) != 64)
        return "";
    return hex;
}

// A progress line as the previous version wrote it before each download.
std::string OldProgressLine(const std::string& id, const std::string& device,
                            const std::string& job, const std::string& firmware,
                            const std::string& backup) {
    const auto file = [](const std::string& path) {
        return "{\"path\":\"" + path + "\",\"sha256\":\"" + Sha256Of(path) + "\"}";
    };
    return "{\"time\":\"2026-12-01T08:00:00.000Z\",\"computer\":\"bench-7\",\"operation\":"
           "\"update\",\"port\":1,\"device\":\"" +
           device +
           "\",\"baud\":19200,\"identificationBefore\":\"TESSMARK V4.0 SN:00012345 FW:2.10 "
           "\\r\\n\",\"job\":" +
           file(job) + ",\"programMemoryFile\":null,\"firmwareFile\":" + file(firmware) +
           ",\"backupFile\":" + file(backup) + ",\"update\":\"" + id +
           "\",\"stage\":\"firmware\",\"result\":\"begun\",\"durationSeconds\":20.5,\"log\":\"\"}"
           "\n";
}

}  // namespace

// An update the previous version left unfinished (only its progress line in the record tells of
// it) is taken into the store at the first start and finished by a resume; one whose firmware file
// has changed since is taken in without those bytes, and its resume sends nothing.
TEST_F(CliStoreTest, UnfinishedUpdateOfThePreviousVersionIsTakenIn) {
    StartSensor();
    const Cells before = Distinct(8);
    const std::string job = WriteJob(0, 1, kAllPages);
    WriteFile(PathIn("b.dat"), BackupText(before));
    sensor->setEeprom(Distinct(71));  // the new firmware's own parameters
    fs::create_directories(PathIn("other-job"));
    WriteFile(PathIn("other-job/IniFile.ini"), JobText(0, 1, kAllPages));
    WriteFile(PathIn("other-job/firmware.s19"), srec::Text(firmware));
    WriteFile(PathIn("b-other.dat"), BackupText(Distinct(9)));
    fs::create_directories(DataFolder());
    WriteFile(
        RecordFile(),
        OldProgressLine("00aa11bb22cc33dd", SensorPath(), job, PathIn("firmware.s19"),
                        PathIn("b.dat")) +
            OldProgressLine("77ee66ff55aa44bb", PathIn("other"), PathIn("other-job/IniFile.ini"),
                            PathIn("other-job/firmware.s19"), PathIn("b-other.dat")));
    // Changed since: its bytes are not the ones the update began to send.
    WriteFile(PathIn("other-job/firmware.s19"), srec::Text(programMemory));

    const Result history = Run({"history", "--serial", "00012345"});
    EXPECT_TRUE(Contains(history.out, "update 00aa11bb22cc33dd\tupdate\topen (firmware)"))
        << history.out << history.err;
    EXPECT_TRUE(Contains(history.out, "update 77ee66ff55aa44bb\tupdate\topen (firmware)"))
        << history.out;

    sim::Options otherOptions;
    otherOptions.linkPath = PathIn("other");
    sim::SimSensor other(otherOptions);
    const Cells theirs = other.eeprom();
    const Result refused = Run({"resume", "--port", PathIn("other")});
    EXPECT_EQ(refused.exit, kExitFailed) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.out, "does not hold its bytes")) << refused.out;
    EXPECT_EQ(other.restarts(), 0);
    EXPECT_EQ(other.eeprom(), theirs);

    const Result resume = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_EQ(sensor->lastFirmware(), firmware);
}

// Sensor 00012345's update is cut short by its loader on one line; its parameters are in the
// store, the sensor sits in its boot loader. Carried to another line, it is silent at the start
// of a new update (so the check for an open update finds nothing by serial number); the job sends
// the program memory first, after which the sensor answers with its serial number. That answer
// must meet the open update: the half-updated sensor's cells must not become a new backup that
// is then restored and called a success.
TEST_F(CliStoreTest, SilentSensorOfAnOpenUpdateIsNotUpdatedAnewOnAnotherLine) {
    sim::Options cut;
    cut.fault = {.kind = sim::FaultKind::LoaderErrorAtRecord, .atFrame = 0, .record = 5};
    StartSensor(cut);
    const Cells before = Distinct(3);
    sensor->setEeprom(before);
    const std::string job = WriteJob(0, 1, kAllPages);
    const Result first =
        Run({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b1.dat")});
    ASSERT_EQ(first.exit, 1) << first.out << first.err;
    ASSERT_FALSE(sensor->firmwareComplete());
    sensor.reset();

    // The same sensor on another line, in its loader, its cells no longer its parameters.
    sim::Options moved;
    moved.linkPath = PathIn("other");
    moved.firmwareIncomplete = true;
    sim::SimSensor other(moved);
    const Cells lost = Distinct(55);
    other.setEeprom(lost);
    const std::string job2 = WriteJob(1, 1, kAllPages);
    Result second;
    {
        Technician technician(*this, other);
        Start({"update", "--port", PathIn("other"), "--job", job2, "--backup", PathIn("b2.dat")});
        second = Finish();
    }
    EXPECT_EQ(second.exit, kExitFailed) << second.out << second.err;
    EXPECT_TRUE(Contains(second.out, "did not end")) << second.out;
    EXPECT_EQ(FrameCount(other, sim::CMD_READ_CELLS), 0u) << second.out;
    const Result history = Run({"history", "--serial", "00012345"});
    EXPECT_FALSE(Contains(history.out, "\tupdate\tfinished")) << history.out;

    // Made on another line, the update is not finished here until the technician says that this
    // is that sensor, moved: a second sensor giving the same serial number must not get its
    // parameters.
    const int restartsBefore = other.restarts();
    const Result refused = Run({"resume", "--port", PathIn("other")});
    EXPECT_EQ(refused.exit, 4) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "was made on another line")) << refused.err;
    EXPECT_EQ(other.restarts(), restartsBefore);

    // The sensor's own update is finished on this line, from its parameters in the store.
    Result resume;
    {
        Technician technician(*this, other);
        Start({"resume", "--port", PathIn("other"), "--same-sensor"});
        resume = Finish();
    }
    EXPECT_EQ(resume.exit, 0) << resume.out << resume.err;
    EXPECT_EQ(other.eeprom(), before);
    EXPECT_EQ(other.lastFirmware(), firmware);
}

// --abandon-unfinished gives the open update up (its image stays listed) and starts anew; a
// store made anew later (the old one deleted) does not bring the given-up update back from the
// record.
TEST_F(CliStoreTest, AbandonedUpdateStaysGivenUp) {
    StartSensor(LoaderRefusesFirstDownload());
    sensor->setEeprom(Distinct(10));
    const std::string job = WriteJob(0, 1, kAllPages);
    CutAnUpdate(job, PathIn("b.dat"));
    // Recovered by other means: the sensor runs its application again.
    sensor.reset();
    StartSensor();
    const Result anew = Run({"update", "--port", SensorPath(), "--job", job, "--backup",
                             PathIn("b2.dat"), "--abandon-unfinished"});
    EXPECT_EQ(anew.exit, 0) << anew.out << anew.err;
    EXPECT_TRUE(Contains(anew.out,
                         "has been given up; its parameters stay in the tool's store as "
                         "image 1"))
        << anew.out;
    const Result history = Run({"history", "--serial", "00012345"});
    EXPECT_TRUE(Contains(history.out, "\tupdate\tabandoned\timage 1\t")) << history.out;
    EXPECT_TRUE(Contains(history.out, "\tupdate\tfinished\timage 2\t")) << history.out;
    EXPECT_TRUE(Contains(history.out, "\timage 1\tupdate\tkept\t")) << history.out;

    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(StoreFile() + suffix);
    const Result afresh = Run({"history", "--serial", "00012345"});
    EXPECT_FALSE(Contains(afresh.out, "open")) << afresh.out;
    const Result again =
        Run({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b3.dat")});
    EXPECT_EQ(again.exit, 0) << again.out << again.err;
}
