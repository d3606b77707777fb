// The command-line program as a script runs it: the real `tessmark` binary in a process of its
// own, without a display and without the resource file, against the simulated sensor on a
// pseudo-terminal in this process.
#include "tests/cli/cli_fixture.h"

// The port by its device path and by the number the "Ports" setting gives it, as the window
// numbers it: the output is the status-log text alone, nothing else goes to standard error.
TEST_F(CliTest, IdentifyByPathAndBySettingPrintsTheIdentification) {
    StartSensor();
    SetPortSetting(7);

    const Result ports = Run({"ports"});
    EXPECT_EQ(ports.exit, 0) << ports.err;
    EXPECT_TRUE(Contains(ports.out, "7\t" + SensorPath() + "\n")) << ports.out;

    for (const std::string& port : {SensorPath(), std::string("7")}) {
        SCOPED_TRACE(port);
        const Result r = Run({"identify", "--port", port});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, IdLine("2.10"));
        EXPECT_EQ(r.err, "");
    }
}

// The program these tests run keeps its time by the test's clock lease: while the simulated sensor
// is taken for starved, the program's wait for an identification does not run out; released, it
// does, and the silent sensor is a connection failure as ever.
TEST_F(CliTest, ProgramClockStandsWhileTheSensorIsStarved) {
    sim::Options silent;
    silent.fault.kind = sim::FaultKind::NoReply;
    silent.fault.command = sim::CMD_IDENTIFY;
    silent.fault.atFrame = -1;
    StartSensor(silent);
    HoldProgramClock(true);
    Start({"identify", "--port", SensorPath()});
    // Three times the program's whole wait, in real time.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(Running()) << OutputSoFar();
    HoldProgramClock(false);
    const Result r = Finish();
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_TRUE(Contains(r.out, kConnectionFailure)) << r.out;
}

// The read-out writes every cell of the sensor into the backup file, in the file's layout.
TEST_F(CliTest, ReadEepromWritesTheBackupFile) {
    StartSensor();
    const Cells cells = Distinct(11);
    sensor->setEeprom(cells);
    const Result r = Run({"read-eeprom", "--port", SensorPath(), "--backup", PathIn("b.dat")});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(r.out, IdLine("2.10") + kReadStart + std::string(512, '.') + kReadSuccess);
    EXPECT_EQ(ReadFile(PathIn("b.dat")), BackupText(cells));
    EXPECT_EQ(r.err, "");
}

// An existing backup file is replaced only with --overwrite; without it the command says so and
// fails, and the file keeps every byte.
TEST_F(CliTest, ExistingBackupIsReplacedOnlyWithOverwrite) {
    StartSensor();
    const Cells cells = Distinct(5);
    sensor->setEeprom(cells);
    static const struct {
        const char* what;
        bool overwrite;
        int wantExit;
        bool replaced;
    } rows[] = {
        {.what = "refused", .overwrite = false, .wantExit = 4, .replaced = false},
        {.what = "replaced", .overwrite = true, .wantExit = 0, .replaced = true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        WriteFile(PathIn("b.dat"), "old content\n");
        std::vector<std::string> args = {"read-eeprom", "--port", SensorPath(), "--backup",
                                         PathIn("b.dat")};
        if (row.overwrite)
            args.push_back("--overwrite");
        const Result r = Run(args);
        EXPECT_EQ(r.exit, row.wantExit) << r.out << r.err;
        EXPECT_EQ(ReadFile(PathIn("b.dat")), row.replaced ? BackupText(cells) : "old content\n");
        EXPECT_EQ(Contains(r.out, kReadRefused), !row.replaced) << r.out;
        EXPECT_EQ(Contains(r.err, "--overwrite"), !row.replaced) << r.err;
    }
}

// The restore writes the pages the job names from the backup file to their target pages.
TEST_F(CliTest, RestoreWritesTheJobsPages) {
    StartSensor();
    const Cells before = Distinct(1);
    const Cells backup = Distinct(2);
    sensor->setEeprom(before);
    WriteFile(PathIn("b.dat"), BackupText(backup));
    // Page 0 back to page 0, page 3 to page 7.
    const PageTable pages = {0, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::string job = WriteJob(0, 1, pages);

    const Result r =
        Run({"restore", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    Cells expected = before;
    std::copy(backup.begin(), backup.begin() + 256, expected.begin());
    std::copy(backup.begin() + 256 * 3, backup.begin() + 256 * 4, expected.begin() + 256 * 7);
    EXPECT_EQ(sensor->eeprom(), expected);
    EXPECT_TRUE(Contains(r.out, kFileReadOk)) << r.out;
    EXPECT_TRUE(
        EndsWith(r.out, kRestoreStart + std::string(2 * 32, '.') + kReadBack + kRestoreSuccess))
        << r.out;
}

// The example job of the repository, as the README runs it: program memory, backup, firmware,
// restore of every page but page 9, and the sensor's new identification at the end.
TEST_F(CliTest, UpdateRunsTheDemoJob) {
    StartSensor();
    const Cells before = Distinct(3);
    sensor->setEeprom(before);
    for (const char* name : {"IniFile.ini", "progmem.s19", "firmware.s19"})
        fs::copy_file(fs::path(TM_DEMO_DIR) / name, PathIn(name));

    const Result r = Run({"update", "--port", SensorPath(), "--job", PathIn("IniFile.ini"),
                          "--backup", PathIn("x.dat")});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    std::vector<std::string> demoFirmware;
    std::istringstream lines(ReadFile(fs::path(TM_DEMO_DIR) / "firmware.s19"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            demoFirmware.push_back(line);
    }
    EXPECT_EQ(sensor->lastFirmware(), demoFirmware);
    EXPECT_EQ(sensor->eeprom(), before);
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_PREPARE_PAGE), 15u);
    EXPECT_EQ(ReadFile(PathIn("x.dat")), BackupText(before));
    EXPECT_EQ(Count(r.out, kSuccessful), 2u) << r.out;  // program memory and firmware
    EXPECT_TRUE(EndsWith(r.out, kRestoreSuccess + "\n" + IdLine("2.20"))) << r.out;
}

// compare reads the sensor and writes nothing: the whole EEPROM page for page, or with --job the
// pages the job's restore would write, each against the backup page it would leave there. It ends
// in one verdict, with the exit status and the record's result to match.
TEST_F(CliTest, CompareTellsIdenticalDifferOrDamaged) {
    const Cells backup = Distinct(2);
    const Cells other = Distinct(1);
    // As a restore of page 3 to page 7 and page 5 to page 2 leaves the sensor, three cells of
    // page 2 changed since; the pages the job does not name all differ.
    Cells mapped = other;
    std::copy(backup.begin() + 256 * 3, backup.begin() + 256 * 4, mapped.begin() + 256 * 7);
    std::copy(backup.begin() + 256 * 5, backup.begin() + 256 * 6, mapped.begin() + 256 * 2);
    for (const int cell : {10, 11, 200})
        mapped[256 * 2 + cell] = static_cast<std::uint16_t>(backup[256 * 5 + cell] ^ 0x0101);
    const auto line = [&](const Cells& sensorCells, int page, int cell, int backupPage) {
        char address[8];
        std::snprintf(address, sizeof address, "0x%04X", 0x1000 + 256 * page + cell);
        return "sensor page " + std::to_string(page) + ", cell " + std::to_string(cell) +
               " (address " + address + "): sensor " +
               std::to_string(sensorCells[std::size_t(256 * page + cell)]) + ", backup " +
               std::to_string(backup[std::size_t(256 * backupPage + cell)]) + "\n";
    };
    const PageTable byJob = {-1, -1, -1, 7, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const PageTable none = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::string firstTen;
    for (int cell = 0; cell < 10; ++cell) firstTen += line(other, 0, cell, 0);

    const struct {
        const char* what;
        Cells sensorCells;
        std::string backupText;  // "" = no file there
        bool job;
        sim::Fault fault;
        std::string port;  // "" = the sensor's
        int exit;
        std::string outEnd;
        const char* record;  // the record's result
        std::size_t reads;   // read requests the sensor got
    } rows[] = {
        {.what = "identical",
         .sensorCells = backup,
         .backupText = BackupText(backup),
         .job = false,
         .fault = {},
         .port = "",
         .exit = 0,
         .outEnd = "\nidentical\n",
         .record = "success",
         .reads = 512},
        {.what = "by the job: identical where it writes",
         .sensorCells = mapped,
         .backupText = BackupText(backup),
         .job = true,
         .fault = {},
         .port = "",
         .exit = 1,
         .outEnd = "\n" + line(mapped, 2, 10, 5) + line(mapped, 2, 11, 5) +
                   line(mapped, 2, 200, 5) + "\n3 cells differ\n",
         .record = "failure",
         .reads = 64},
        {.what = "all differ, the first ten listed",
         .sensorCells = other,
         .backupText = BackupText(backup),
         .job = false,
         .fault = {},
         .port = "",
         .exit = 1,
         .outEnd = "\n" + firstTen + "\n4096 cells differ\n",
         .record = "failure",
         .reads = 512},
        {.what = "damaged backup",
         .sensorCells = backup,
         .backupText = "1 2 3\n",
         .job = false,
         .fault = {},
         .port = "",
         .exit = 1,
         .outEnd = " cannot be used: line 1 holds 3 values, 16 expected.\n\nbackup damaged\n",
         .record = "failure",
         .reads = 0},
        {.what = "no backup file",
         .sensorCells = backup,
         .backupText = "",
         .job = true,
         .fault = {},
         .port = "",
         .exit = 1,
         .outEnd = " cannot be used: the file does not exist.\n\nbackup damaged\n",
         .record = "failure",
         .reads = 0},
        {.what = "no reply",
         .sensorCells = backup,
         .backupText = BackupText(backup),
         .job = false,
         .fault = {.kind = sim::FaultKind::NoReply, .command = sim::CMD_READ_CELLS, .atFrame = 40},
         .port = "",
         .exit = 1,
         .outEnd = kLinkFailure,
         .record = "failure",
         .reads = 41},
        {.what = "port not opened",
         .sensorCells = backup,
         .backupText = BackupText(backup),
         .job = false,
         .fault = {},
         .port = PathIn("no-such-device"),
         .exit = 3,
         .outEnd = "No serial port found\n" + kConnectionFailure,
         .record = "failure",
         .reads = 0},
    };
    const fs::path record =
        fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sim::Options options;
        options.fault = row.fault;
        StartSensor(options);
        sensor->setEeprom(row.sensorCells);
        const std::string job = WriteJob(0, 1, row.job ? byJob : none);
        std::error_code ec;
        fs::remove(PathIn("b.dat"), ec);
        fs::remove(record, ec);
        if (!row.backupText.empty())
            WriteFile(PathIn("b.dat"), row.backupText);
        std::vector<std::string> args = {"compare", "--port",
                                         row.port.empty() ? SensorPath() : row.port, "--backup",
                                         PathIn("b.dat")};
        if (row.job)
            args.insert(args.end(), {"--job", job});
        const Result r = Run(args);

        EXPECT_EQ(r.exit, row.exit) << r.out << r.err;
        EXPECT_TRUE(EndsWith(r.out, row.outEnd)) << r.out;
        const std::string line = ReadFile(record);
        EXPECT_TRUE(Contains(line, "\"operation\":\"compare\"")) << line;
        EXPECT_TRUE(Contains(line, "\"result\":\"" + std::string(row.record) + "\"")) << line;
        EXPECT_EQ(Contains(line, "\"reason\":"), row.exit != 0) << line;
        // Nothing but the identification and read requests, and not even those for a damaged file.
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_READ_CELLS), row.reads);
        EXPECT_EQ(sensor->receivedFrames().size(),
                  row.reads + (row.reads > 0 ? FrameCount(*sensor, sim::CMD_IDENTIFY) : 0));
        EXPECT_EQ(sensor->eeprom(), row.sensorCells);
        EXPECT_EQ(sensor->restarts(), 0);
        sensor.reset();
    }
}

// check-job loads the job as the window does and prints the same texts; only a job whose every
// record file is present passes.
TEST_F(CliTest, CheckJobPassesOnlyAJobWithItsRecordFiles) {
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::string job = WriteJob(1, 1, pages);
    const Result good = Run({"check-job", job});
    EXPECT_EQ(good.exit, 0) << good.err;
    EXPECT_EQ(good.out, "\nFile loaded: \n" + job + "\n\ncli job\n" + kFileReadOk);

    fs::remove(PathIn("progmem.s19"));
    const Result missing = Run({"check-job", job});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_TRUE(Contains(missing.out, "\nATTENTION! \nCould not load File:\nprogmem.s19\n"))
        << missing.out;
    EXPECT_FALSE(Contains(missing.out, "File read OK!"));
}

// check-job also reads the record files the update would send and refuses a damaged one as ARM
// does, naming the file and the line; a program-memory file the job does not send is not read.
TEST_F(CliTest, CheckJobRefusesADamagedRecordFile) {
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::vector<std::string> damaged = firmware;
    damaged[3].back() = damaged[3].back() == '0' ? '1' : '0';  // a wrong checksum on line 4
    const struct {
        const char* what;
        int programMemoryFirst;
        bool firmwareDamaged;
        bool programMemoryDamaged;
        int exit;
        std::string refusal;  // "" = none
    } rows[] = {
        {.what = "damaged firmware",
         .programMemoryFirst = 0,
         .firmwareDamaged = true,
         .programMemoryDamaged = false,
         .exit = 1,
         .refusal = "\nATTENTION! \nRecord file " + PathIn("firmware.s19") +
                    " cannot be sent: \nline 4: "},
        {.what = "damaged program memory",
         .programMemoryFirst = 1,
         .firmwareDamaged = false,
         .programMemoryDamaged = true,
         .exit = 1,
         .refusal =
             "\nATTENTION! \nRecord file " + PathIn("progmem.s19") + " cannot be sent: \nline 4: "},
        {.what = "damaged program memory, not sent",
         .programMemoryFirst = 0,
         .firmwareDamaged = false,
         .programMemoryDamaged = true,
         .exit = 0,
         .refusal = ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string job = WriteJob(row.programMemoryFirst, 1, pages);
        if (row.firmwareDamaged)
            WriteFile(PathIn("firmware.s19"), srec::Text(damaged));
        if (row.programMemoryDamaged) {
            std::vector<std::string> pm = programMemory;
            pm[3].back() = pm[3].back() == '0' ? '1' : '0';
            WriteFile(PathIn("progmem.s19"), srec::Text(pm));
        }
        const Result r = Run({"check-job", job});
        EXPECT_EQ(r.exit, row.exit) << r.out;
        EXPECT_TRUE(Contains(r.out, kFileReadOk)) << r.out;  // the job itself loads
        if (row.refusal.empty())
            EXPECT_FALSE(Contains(r.out, "cannot be sent")) << r.out;
        else
            EXPECT_TRUE(Contains(r.out, row.refusal)) << r.out;
        EXPECT_FALSE(Contains(r.out, "Firmeware Update failed!")) << r.out;
    }
}

// identify leaves a connect record in the program's data folder; when that cannot be written (a
// file stands where the folder would be) the command still succeeds and its log says so.
TEST_F(CliTest, IdentifyLeavesARecordOrSaysWhyNot) {
    StartSensor();
    const fs::path record =
        fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl";
    const Result r = Run({"identify", "--port", SensorPath()});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, IdLine("2.10"));
    const std::string line = ReadFile(record);
    EXPECT_TRUE(Contains(line, "\"operation\":\"connect\"")) << line;
    EXPECT_TRUE(Contains(line, "\"result\":\"success\"")) << line;
    EXPECT_TRUE(Contains(line, "\"identificationAfter\":\"TESSMARK V4.0 SN:00012345 FW:2.10"))
        << line;
    EXPECT_TRUE(Contains(line, "\"device\":\"" + SensorPath() + "\"")) << line;
    EXPECT_EQ(Count(line, "\n"), 1u);

    WriteFile(PathIn("blocker"), "a file, not a folder");
    dataHome = PathIn("blocker");
    const Result blocked = Run({"identify", "--port", SensorPath()});
    EXPECT_EQ(blocked.exit, 0) << blocked.err;
    // Neither the store nor the record can be had there: one line says so of each.
    EXPECT_TRUE(Contains(blocked.out, IdLine("2.10") + "\nThe tool's store cannot be used: "))
        << blocked.out;
    EXPECT_EQ(Count(blocked.out, "Service record not written: "), 1u) << blocked.out;
}

// Each operation ends with one result: the log's last text, the service record's result and the
// exit status all tell the same, whatever the log says before (an unwritable record included).
TEST_F(CliTest, OneResultGivesLogEndRecordAndExitStatus) {
    using K = sim::FaultKind;
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    enum class Setup { None, ExistingBackup, RecordBlocked };
    const struct {
        const char* what;
        const char* command;
        sim::Fault fault;
        Setup setup;
        int createBackup;  // for restore and update
        int programMemoryFirst = 0;
        std::string logEnd;
        const char* record;  // the record's result; nullptr: no record can be written
        int exit;
    } rows[] = {
        {.what = "identify: success",
         .command = "identify",
         .fault = {},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = IdLine("2.10"),
         .record = "success",
         .exit = 0},
        {.what = "identify: no answer",
         .command = "identify",
         .fault = {.kind = K::NoReply, .command = sim::CMD_IDENTIFY, .atFrame = -1},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = kConnectionFailure,
         .record = "failure",
         .exit = 1},
        {.what = "identify: no answer, record not writable",
         .command = "identify",
         .fault = {.kind = K::NoReply, .command = sim::CMD_IDENTIFY, .atFrame = -1},
         .setup = Setup::RecordBlocked,
         .createBackup = 0,
         // The data folder cannot be made: neither the store nor the record can be had.
         .logEnd = kConnectionFailure + "\nThe tool's store cannot be used: ",
         .record = nullptr,
         .exit = 1},
        {.what = "update: store and record not writable, so nothing is sent",
         .command = "update",
         .fault = {},
         .setup = Setup::RecordBlocked,
         .createBackup = 0,
         .logEnd = "The tool's store cannot be written",
         .record = nullptr,
         .exit = 1},
        {.what = "identify: success, record not writable",
         .command = "identify",
         .fault = {},
         .setup = Setup::RecordBlocked,
         .createBackup = 0,
         .logEnd = IdLine("2.10") + "\nThe tool's store cannot be used: ",
         .record = nullptr,
         .exit = 0},
        {.what = "read-out: success",
         .command = "read-eeprom",
         .fault = {},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = kReadSuccess,
         .record = "success",
         .exit = 0},
        {.what = "read-out: no answer",
         .command = "read-eeprom",
         .fault = {.kind = K::NoReply, .command = sim::CMD_READ_CELLS, .atFrame = 100},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = kReadFailure,
         .record = "failure",
         .exit = 1},
        {.what = "read-out: line gone",
         .command = "read-eeprom",
         .fault = {.kind = K::LineGone, .command = sim::CMD_READ_CELLS, .atFrame = 100},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = kReadFailure,
         .record = "failure",
         .exit = 1},
        {.what = "read-out: cancelled, nothing sent",
         .command = "read-eeprom",
         .fault = {},
         .setup = Setup::ExistingBackup,
         .createBackup = 0,
         .logEnd = kReadRefused,
         .record = "cancelled",
         .exit = 4},
        {.what = "restore: success",
         .command = "restore",
         .fault = {},
         .setup = Setup::ExistingBackup,
         .createBackup = 1,
         .logEnd = kRestoreSuccess,
         .record = "success",
         .exit = 0},
        {.what = "restore: no answer",
         .command = "restore",
         .fault = {.kind = K::NoReply, .command = sim::CMD_WRITE_CELLS, .atFrame = 5},
         .setup = Setup::ExistingBackup,
         .createBackup = 1,
         .logEnd = kRestoreFailure,
         .record = "failure",
         .exit = 1},
        {.what = "update: success",
         .command = "update",
         .fault = {},
         .setup = Setup::None,
         .createBackup = 0,
         .logEnd = IdLine("3.01"),
         .record = "success",
         .exit = 0},
        {.what = "update: cancelled at the backup question, nothing sent",
         .command = "update",
         .fault = {},
         .setup = Setup::ExistingBackup,
         .createBackup = 1,
         .logEnd = kUpdateRefused,
         .record = "cancelled",
         .exit = 4},
        {.what = "update: line gone at the restore's restart, so no reconnect",
         .command = "update",
         .fault = {.kind = K::LineGone, .command = sim::CMD_RESTART, .atFrame = 1},
         .setup = Setup::None,
         .createBackup = 1,
         // The reason carries the system's words about the device that has gone.
         .logEnd = ": No such file or directory)\n",
         .record = "failure",
         .exit = 1},
        {.what = "update: line gone at the restart",
         .command = "update",
         .fault = {.kind = K::LineGone, .command = sim::CMD_RESTART, .atFrame = 0},
         .setup = Setup::None,
         .createBackup = 0,
         // The loader's mode cannot be set on the line that is gone; the text names the port.
         .logEnd = "for the boot loader: No serial port found (open " + SensorPath() +
                   ": No such file or directory)\n" + kFailed,
         .record = "failure",
         .exit = 1},
    };
    const fs::path record =
        fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl";
    WriteFile(PathIn("blocker"), "a file, not a folder");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        sim::Options options;
        options.fault = row.fault;
        StartSensor(options);
        const std::string job = WriteJob(row.programMemoryFirst, row.createBackup, pages);
        const std::string backup = PathIn("b.dat");
        std::error_code ec;
        fs::remove(backup, ec);
        // A bench of its own for each row: an update a row leaves open is not the next row's.
        fs::remove_all(fs::path(dataHome) / "TessmarkV40", ec);
        if (row.setup == Setup::ExistingBackup)
            WriteFile(backup, BackupText(Distinct(3)));
        const std::string kept = dataHome;
        if (row.setup == Setup::RecordBlocked)
            dataHome = PathIn("blocker");
        std::vector<std::string> args = {row.command, "--port", SensorPath()};
        const std::string command = row.command;
        if (command == "read-eeprom" || command == "update" || command == "restore")
            args.insert(args.end(), {"--backup", backup});
        if (command == "update" || command == "restore")
            args.insert(args.end(), {"--job", job});
        const Result r = Run(args);
        dataHome = kept;

        EXPECT_EQ(r.exit, row.exit) << r.out << r.err;
        if (row.record != nullptr) {
            EXPECT_TRUE(EndsWith(r.out, row.logEnd)) << r.out;
            // One closing line; an update that reached a restart wrote its progress lines
            // before it, with the same update id.
            std::vector<std::string> lines;
            std::istringstream text(ReadFile(record));
            for (std::string l; std::getline(text, l);) lines.push_back(l);
            ASSERT_FALSE(lines.empty());
            const std::string& line = lines.back();
            EXPECT_TRUE(Contains(line, "\"result\":\"" + std::string(row.record) + "\"")) << line;
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                EXPECT_EQ(command, "update");
                EXPECT_TRUE(Contains(lines[i], "\"result\":\"begun\"")) << lines[i];
                const std::size_t id = line.find("\"update\":\"");
                ASSERT_NE(id, std::string::npos) << line;
                EXPECT_TRUE(Contains(lines[i], line.substr(id, 28))) << lines[i];
            }
        } else {
            EXPECT_TRUE(Contains(r.out, row.logEnd)) << r.out;
            EXPECT_TRUE(Contains(r.err, "service record not written")) << r.err;
        }
        // An update refuses to begin where it could leave no trace.
        if (row.exit == 4 || (row.setup == Setup::RecordBlocked && command == "update")) {
            EXPECT_EQ(sensor->restarts(), 0);
            EXPECT_TRUE(sensor->loaderReceived().empty());
            EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), 0u);
        }
        sensor.reset();
    }
}

// A backup file that can never be stored, or that would take the place of a file of the job, is
// refused before the program-memory download: nothing is sent and no file changes.
TEST_F(CliTest, BackupThatCannotBeUsedIsRefusedBeforeAnythingIsSent) {
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const struct {
        const char* what;
        std::string backup;
    } rows[] = {
        {.what = "a folder", .backup = PathIn("folder.dat")},
        {.what = "the firmware file", .backup = PathIn("firmware.s19")},
        {.what = "the job file", .backup = PathIn("IniFile.ini")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartSensor();
        const std::string job = WriteJob(1, 1, pages);
        fs::create_directories(PathIn("folder.dat"));
        const std::string firmwareBefore = ReadFile(PathIn("firmware.s19"));
        const std::string jobBefore = ReadFile(job);
        const Result r = Run({"update", "--port", SensorPath(), "--job", job, "--backup",
                              row.backup, "--overwrite"});
        EXPECT_EQ(r.exit, 4) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "cannot be used: ")) << r.out;
        EXPECT_EQ(sensor->restarts(), 0);
        EXPECT_TRUE(sensor->loaderReceived().empty());
        EXPECT_EQ(ReadFile(PathIn("firmware.s19")), firmwareBefore);
        EXPECT_EQ(ReadFile(job), jobBefore);
        sensor.reset();
    }
}

// Exit statuses: 1 for a failed operation (the log says why), 2 for wrong usage (a message and
// the usage on standard error, nothing on standard output), 3 for a port that cannot be opened.
TEST_F(CliTest, ExitStatusesTellFailureUsageAndPort) {
    StartSensor();
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::string job = WriteJob(0, 1, pages);
    WriteFile(PathIn("bad.dat"), "1 2 3\n");
    const std::string sensorPath = SensorPath();
    const std::string noDevice = PathIn("no-such-device");
    WriteFile(PathIn("plain-file"), "not a terminal\n");
    const std::string dat = PathIn("b.dat");

    const struct {
        const char* what;
        std::vector<std::string> args;
        int wantExit;
        std::string wantOut;  // part of standard output (exit 1 and 3)
    } rows[] = {
        {.what = "no command", .args = {}, .wantExit = 2, .wantOut = ""},
        {.what = "unknown command", .args = {"flash"}, .wantExit = 2, .wantOut = ""},
        {.what = "no port", .args = {"identify"}, .wantExit = 2, .wantOut = ""},
        {.what = "port 0", .args = {"identify", "--port", "0"}, .wantExit = 2, .wantOut = ""},
        {.what = "port 256", .args = {"identify", "--port", "256"}, .wantExit = 2, .wantOut = ""},
        {.what = "odd baud rate",
         .args = {"identify", "--port", sensorPath, "--baud", "4800"},
         .wantExit = 2,
         .wantOut = ""},
        {.what = "read-out without backup",
         .args = {"read-eeprom", "--port", sensorPath},
         .wantExit = 2,
         .wantOut = ""},
        {.what = "restore without job",
         .args = {"restore", "--port", sensorPath, "--backup", dat},
         .wantExit = 2,
         .wantOut = ""},
        {.what = "option of another command",
         .args = {"identify", "--port", sensorPath, "--overwrite"},
         .wantExit = 2,
         .wantOut = ""},
        {.what = "check-job without job", .args = {"check-job"}, .wantExit = 2, .wantOut = ""},
        {.what = "compare without backup",
         .args = {"compare", "--port", sensorPath},
         .wantExit = 2,
         .wantOut = ""},
        {.what = "update of a backup job without --backup",
         .args = {"update", "--port", sensorPath, "--job", job},
         .wantExit = 2,
         .wantOut = kFileReadOk},
        {.what = "device that does not exist",
         .args = {"identify", "--port", noDevice},
         .wantExit = 3,
         .wantOut = "No serial port found\n"},
        {.what = "device that is no terminal",
         .args = {"identify", "--port", PathIn("plain-file")},
         .wantExit = 3,
         .wantOut = "RS-232 error!\n"},
        {.what = "number without a device",
         .args = {"read-eeprom", "--port", "200", "--backup", dat},
         .wantExit = 3,
         .wantOut = "No serial port found\n"},
        {.what = "sensor at another baud rate",
         .args = {"identify", "--port", sensorPath, "--baud", "38400"},
         .wantExit = 1,
         .wantOut = kConnectionFailure},
        {.what = "job that does not exist",
         .args = {"check-job", PathIn("none.ini")},
         .wantExit = 1,
         .wantOut = kNoIniFile},
        {.what = "damaged backup file",
         .args = {"restore", "--port", sensorPath, "--job", job, "--backup", PathIn("bad.dat")},
         .wantExit = 1,
         .wantOut = kRestoreFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Result r = Run(row.args);
        EXPECT_EQ(r.exit, row.wantExit) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, row.wantOut)) << r.out;
        if (row.wantExit == 2) {
            EXPECT_TRUE(Contains(r.err, "tessmark: ")) << r.err;
            EXPECT_TRUE(Contains(r.err, "usage: tessmark")) << r.err;
            if (row.wantOut.empty()) {
                EXPECT_EQ(r.out, "");
            }
        }
    }
    EXPECT_FALSE(fs::exists(dat));
    EXPECT_EQ(FrameCount(*sensor, sim::CMD_WRITE_CELLS), 0u);

    // A port that cannot be opened is told with the system's own reason, and so recorded.
    const Result missing = Run({"identify", "--port", noDevice});
    EXPECT_TRUE(Contains(missing.err, "open " + noDevice + ": No such file or directory"))
        << missing.err;
    const std::string record =
        ReadFile(fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    EXPECT_TRUE(Contains(record, "\"reason\":\"No serial port found (open " + noDevice)) << record;
}

// Ctrl-C during the download acts as the disarm button: the download stops between lines, the
// log says it was aborted, the sensor waits in its boot loader without a complete firmware, and
// the status is 130. A closed ssh session (SIGHUP) or a stopping service (SIGTERM) does the same.
TEST_F(CliTest, CtrlCDuringDownloadDisarms) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        sim::Options options;
        // The loader programs each record slowly (the download takes some 12 s), so the download
        // is still running at the signal however late a busy machine lets the test send it.
        options.flashSecondsPerRecord = 0.5;
        StartSensor(options);
        const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        const std::string job = WriteJob(0, 0, pages);
        const fs::path record =
            fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl";
        std::error_code ec;
        // A bench of its own for each round: the last round's update is left open.
        fs::remove_all(fs::path(dataHome) / "TessmarkV40", ec);
        fs::remove(PathIn("stdout"), ec);  // the last round's output is not this one's

        Start({"update", "--port", SensorPath(), "--job", job});
        ASSERT_TRUE(WaitWhileRunning(
            [&] { return Contains(OutputSoFar(), "Waiting for application S-Record."); }))
            << OutputSoFar();
        ASSERT_TRUE(WaitWhileRunning([&] { return !sensor->loaderReceived().empty(); }))
            << OutputSoFar();
        ASSERT_EQ(kill(Pid(), signal), 0);
        const Result r = Finish();

        EXPECT_EQ(r.exit, 130) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, kAborted)) << r.out;
        EXPECT_FALSE(Contains(r.out, kSuccessful)) << r.out;
        EXPECT_TRUE(Contains(r.err, "interrupted")) << r.err;
        EXPECT_TRUE(sensor->inLoader());
        EXPECT_TRUE(sensor->lastFirmware().empty());
        EXPECT_FALSE(sensor->loaderReceived().empty());
        const std::string line = ReadFile(record);
        EXPECT_TRUE(Contains(line, "\"result\":\"failure\"")) << line;
        sensor.reset();
    }
}

// A loader that holds the line with XOFF far longer than the write's time-out: Ctrl-C is answered
// at once, not when the held write gives up; the update ends as a failure with its record.
TEST_F(CliTest, CtrlCWhileTheLoaderHoldsTheLineEndsAtOnce) {
    sim::Options options;
    options.fault = {
        .kind = sim::FaultKind::XoffAtByte, .atFrame = 0, .delaySeconds = 600, .byte = 400};
    StartSensor(options);
    const std::string job =
        WriteJob(0, 0, {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1});
    Start({"update", "--port", SensorPath(), "--job", job});
    ASSERT_TRUE(WaitWhileRunning([&] { return sensor->xoffsSent() > 0; })) << OutputSoFar();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(Pid(), SIGINT), 0);
    const Result r = Finish(20);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_EQ(r.exit, 130) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kAborted)) << r.out;
    EXPECT_FALSE(Contains(r.out, kSuccessful)) << r.out;
    EXPECT_TRUE(Contains(r.err, "interrupted")) << r.err;
    const std::string record =
        ReadFile(fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    EXPECT_TRUE(Contains(record, "\"result\":\"failure\"")) << record;
}

// With standard output closed, the status log must not land on the serial line, which would take
// the closed stream's number: the read-out still goes through.
TEST_F(CliTest, ClosedStandardOutputDoesNotReachTheLine) {
    StartSensor();
    const Cells cells = Distinct(9);
    sensor->setEeprom(cells);
    Start({"read-eeprom", "--port", SensorPath(), "--backup", PathIn("b.dat")}, -1, kClosed);
    const Result r = Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(ReadFile(PathIn("b.dat")), BackupText(cells));
}

// A reader that goes away during the download (`tessmark update ... | grep -m1 ...`) does not end
// the update: it runs to its end, its record is written and the exit status is the update's.
TEST_F(CliTest, ClosedOutputDoesNotEndTheUpdate) {
    StartSensor();
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::string job = WriteJob(0, 1, pages);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Start({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")}, -1,
          fds[1]);
    close(fds[1]);
    std::string seen;
    char buffer[256];
    while (!Contains(seen, "Waiting for application S-Record")) {
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    ASSERT_TRUE(Contains(seen, "Waiting for application S-Record")) << seen;
    const Result r = Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_FALSE(sensor->inLoader());
    const std::string record =
        ReadFile(fs::path(dataHome) / "TessmarkV40" / "TessmarkV40" / "service-record.jsonl");
    EXPECT_TRUE(Contains(record, "\"operation\":\"update\"")) << record;
    EXPECT_TRUE(Contains(record, "\"result\":\"success\"")) << record;
}

// With standard error on a terminal, a progress line shows percent, rate and time left there;
// standard output still carries the log alone.
TEST_F(CliTest, ProgressLineOnATerminal) {
    StartSensor();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    Start({"read-eeprom", "--port", SensorPath(), "--backup", PathIn("b.dat")}, slave);
    close(slave);
    std::string terminal;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kHangGuardS);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0)
            terminal.append(chunk, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;  // EIO once the program has closed the terminal
    }
    close(master);
    const Result r = Finish();
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.out, IdLine("2.10") + kReadStart + std::string(512, '.') + kReadSuccess);
    // The window's progress text: "34 % · 11.5 kB/s · 0:42 left".
    EXPECT_TRUE(Contains(terminal, "100 % \xC2\xB7 ")) << terminal;
    EXPECT_TRUE(Contains(terminal, "B/s \xC2\xB7 ")) << terminal;
    EXPECT_TRUE(Contains(terminal, " left")) << terminal;
}

namespace {

struct Cut {
    const char* what;
    CutAt point;
    bool backupKept;  // the update had read out and kept its backup before the cut
};
void PrintTo(const Cut& cut, std::ostream* out) {
    *out << cut.what;
}

class ResumeAfterKillTest : public CliTest, public ::testing::WithParamInterface<Cut> {};

}  // namespace

// tessmark killed anywhere in an update (SIGKILL: no record of its end): `tessmark resume` on the
// port finishes it, through a power cycle where the sensor sits in its boot loader. The sensor
// ends with the new firmware and the parameters it had, and a kept backup never changes.
TEST_P(ResumeAfterKillTest, ResumeFinishesTheUpdate) {
    const Cut cut = GetParam();
    sim::Options options;
    options.fault = HoldAt(cut.point);
    StartSensor(options);
    const Cells before = Distinct(11);
    sensor->setEeprom(before);
    const std::string job = WriteJob(1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    Start({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("b.dat")});
    ASSERT_TRUE(WaitWhileRunning([&] { return Reached(*sensor, cut.point); })) << OutputSoFar();
    kill(Pid(), SIGKILL);
    const Result killed = Finish();
    ASSERT_EQ(killed.exit, 128 + SIGKILL);

    std::string kept;
    if (cut.backupKept) {
        kept = ReadFile(PathIn("b.dat"));
        ASSERT_EQ(kept, BackupText(before));
        // The new firmware starts with parameters of its own (before its restore ended).
        if (cut.point != CutAt::Reconnect)
            sensor->setEeprom(Distinct(99));
    }
    const int restartsBefore = sensor->restarts();
    // The technician power-cycles the sensor when the program asks for a hardware reset.
    std::vector<std::string> args = {"resume", "--port", SensorPath()};
    if (!cut.backupKept)
        args.insert(args.end(), {"--backup", PathIn("b2.dat")});
    Result r;
    {
        Technician technician(*this, *sensor);
        r = Run(args);
    }

    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(sensor->lastFirmware(), firmware);
    EXPECT_EQ(sensor->eeprom(), before);
    // A firmware download that ended well is not sent again.
    // (only the restore's closing restart, where the restore had not ended).
    if (FirmwareDoneBefore(cut.point))
        EXPECT_EQ(sensor->restarts(), restartsBefore + (cut.point == CutAt::Reconnect ? 0 : 1));
    EXPECT_TRUE(EndsWith(r.out, IdLine("3.01"))) << r.out;
    if (cut.point != CutAt::Reconnect)
        EXPECT_TRUE(Contains(r.out, kRestoreSuccess)) << r.out;
    if (cut.backupKept) {
        EXPECT_EQ(ReadFile(PathIn("b.dat")), kept);
    }
    // Finished: a second resume finds nothing to do.
    const Result again = Run({"resume", "--port", SensorPath()});
    EXPECT_EQ(again.exit, 1);
    EXPECT_TRUE(Contains(again.err, "no unfinished update")) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Cuts, ResumeAfterKillTest,
                         ::testing::Values(Cut{"ProgramMemory", CutAt::ProgramMemory, false},
                                           Cut{"ReadOut", CutAt::ReadOut, false},
                                           Cut{"FirmwareLines", CutAt::FirmwareLines, true},
                                           Cut{"RestorePage3", CutAt::RestorePage3, true},
                                           Cut{"Reconnect", CutAt::Reconnect, true}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                             return std::string(info.param.what);
                         });

// Two adapters given by their paths share a port number in tessmark (each run numbers them
// afresh): an update cut short on one is not the other's to finish or to end, its kept backup
// stays protected from a read-out through the other, and a pipe put in the backup's place is not
// waited on.
TEST_F(CliTest, UnfinishedUpdateBelongsToItsOwnLine) {
    StartSensor();
    const Cells cellsA = Distinct(21);
    sensor->setEeprom(cellsA);
    sim::Options optionsB;
    optionsB.linkPath = PathIn("sensorB");
    optionsB.serialNumber = "00022222";  // a sensor is known by its serial number
    sim::SimSensor sensorB(optionsB);
    const Cells cellsB = Distinct(22);
    sensorB.setEeprom(cellsB);
    const std::string job = WriteJob(1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

    Start({"update", "--port", SensorPath(), "--job", job, "--backup", PathIn("bA.dat")});
    ASSERT_TRUE(WaitWhileRunning([&] { return Reached(*sensor, CutAt::FirmwareLines); })) << OutputSoFar();
    kill(Pid(), SIGKILL);
    Finish();
    const std::string kept = ReadFile(PathIn("bA.dat"));

    const Result other = Run({"resume", "--port", PathIn("sensorB")});
    EXPECT_EQ(other.exit, 1) << other.out << other.err;
    EXPECT_TRUE(Contains(other.err, "no unfinished update")) << other.err;
    EXPECT_EQ(sensorB.restarts(), 0);
    EXPECT_EQ(sensorB.eeprom(), cellsB);

    // A successful update of B does not end A's; A's backup stays A's.
    const Result updateB =
        Run({"update", "--port", PathIn("sensorB"), "--job", job, "--backup", PathIn("bB.dat")});
    ASSERT_EQ(updateB.exit, 0) << updateB.out << updateB.err;
    const Result readInto = Run(
        {"read-eeprom", "--port", PathIn("sensorB"), "--backup", PathIn("bA.dat"), "--overwrite"});
    EXPECT_EQ(readInto.exit, 4) << readInto.out;
    EXPECT_TRUE(Contains(readInto.out, "is kept by the unfinished firmware update"))
        << readInto.out;
    EXPECT_EQ(ReadFile(PathIn("bA.dat")), kept);

    // A pipe in the kept backup's place is not waited on: the resume goes on from the store.
    fs::rename(PathIn("bA.dat"), PathIn("bA.keep"));
    ASSERT_EQ(mkfifo(PathIn("bA.dat").c_str(), 0600), 0);
    sensor->setEeprom(Distinct(98));
    Result piped;
    {
        Technician technician(*this, *sensor);
        piped = Run({"resume", "--port", SensorPath()});
    }
    EXPECT_EQ(piped.exit, 0) << piped.out << piped.err;
    EXPECT_TRUE(Contains(piped.out, "has changed since the read-out")) << piped.out;
    EXPECT_EQ(sensor->eeprom(), cellsA);
}

// The line a resume is given leads to another sensor than the one the update was cut short on (the
// sensor was swapped, or the adapter came back under the same name): nothing is sent to it.
TEST_F(CliTest, ResumeRefusesAnotherSensorOnTheLine) {
    StartSensor();
    sim::Options optionsB;
    optionsB.linkPath = PathIn("sensorB");
    optionsB.serialNumber = "00099999";
    sim::SimSensor sensorB(optionsB);
    const Cells cellsB = Distinct(23);
    sensorB.setEeprom(cellsB);
    fs::create_symlink(SensorPath(), PathIn("line"));
    const std::string job = WriteJob(1, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

    Start({"update", "--port", PathIn("line"), "--job", job, "--backup", PathIn("bA.dat")});
    ASSERT_TRUE(WaitWhileRunning([&] { return Reached(*sensor, CutAt::RestorePage3); }))
        << OutputSoFar();
    kill(Pid(), SIGKILL);
    Finish();

    fs::remove(PathIn("line"));
    fs::create_symlink(PathIn("sensorB"), PathIn("line"));
    const Result r = Run({"resume", "--port", PathIn("line")});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out,
                         "The sensor on the line has serial number 00099999; the update is for "
                         "serial number 00012345"))
        << r.out;
    EXPECT_EQ(sensorB.restarts(), 0);
    EXPECT_EQ(FrameCount(sensorB, sim::CMD_WRITE_CELLS), 0u);
    EXPECT_EQ(sensorB.eeprom(), cellsB);
}

// A job pinned to its sensors: check-job --port tells whether it fits the sensor on the line and
// sends nothing but the identification; update refuses a sensor it is not for, and a silent one
// without --sensor-in-loader, with exit 4 and nothing sent.
TEST_F(CliTest, PinnedJobAndTheSensorOnTheLine) {
    using K = sim::FaultKind;
    const sim::Fault silent = {.kind = K::NoReply, .command = sim::CMD_IDENTIFY, .atFrame = -1};
    const PageTable pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const std::string notFor =
        "\nATTENTION! \nThis job is for sensors \"TESSMARK V5*\";\nthe sensor on the line is "
        "\"TESSMARK V4.0 SN:00012345 FW:2.10\".\nNothing was sent to the sensor.\n";
    const struct {
        const char* what;
        std::vector<std::string> args;  // after the command; the job and port are added
        const char* pattern;
        sim::Fault fault;
        int exit;
        std::string outEnd;
        std::string err;  // in standard error; "" = anything
    } rows[] = {
        {.what = "check-job, fits",
         .args = {"check-job"},
         .pattern = "TESSMARK V4.0 SN:*",
         .fault = {},
         .exit = 0,
         .outEnd = "\nThe job is pinned:\nFor sensors: \"TESSMARK V4.0 SN:*\"\n" + IdLine("2.10") +
                   "\nThe job is for the sensor on the line (\"TESSMARK V4.0 SN:*\").\n",
         .err = ""},
        {.what = "check-job, not for it",
         .args = {"check-job"},
         .pattern = "TESSMARK V5*",
         .fault = {},
         .exit = 1,
         .outEnd = IdLine("2.10") + notFor,
         .err = ""},
        {.what = "check-job, silent",
         .args = {"check-job"},
         .pattern = "TESSMARK V4.0 SN:*",
         .fault = silent,
         .exit = 1,
         .outEnd = "\nThe sensor does not answer: whether the job is for it cannot be told.\n",
         .err = ""},
        {.what = "update, not for it",
         .args = {"update"},
         .pattern = "TESSMARK V5*",
         .fault = {},
         .exit = 4,
         .outEnd = notFor,
         .err = ""},
        {.what = "update, silent, no option",
         .args = {"update"},
         .pattern = "TESSMARK V4.0 SN:*",
         .fault = silent,
         .exit = 4,
         .outEnd = "\nNothing was sent to the sensor.\n",
         .err = "--sensor-in-loader takes it for one the job is for"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        StartSensor({.fault = row.fault});
        const std::string job = WriteJob(0, 0, pages);
        WriteFile(job, ReadFile(job) + "[Pinned]\r\nSensor Identification = \"" + row.pattern +
                           "\"\r\n\r\n");
        std::vector<std::string> args = row.args;
        if (args[0] == "check-job")
            args.insert(args.end(), {job, "--port", SensorPath()});
        else
            args.insert(args.end(), {"--port", SensorPath(), "--job", job});
        const Result r = Run(args);
        EXPECT_EQ(r.exit, row.exit) << r.out << r.err;
        EXPECT_TRUE(EndsWith(r.out, row.outEnd)) << r.out;
        EXPECT_TRUE(Contains(r.err, row.err)) << r.err;
        // Nothing but identification requests reached the sensor.
        EXPECT_EQ(FrameCount(*sensor, sim::CMD_IDENTIFY), sensor->receivedFrames().size());
        EXPECT_EQ(sensor->restarts(), 0);
        sensor.reset();
    }
    // The option belongs to the commands that send firmware.
    EXPECT_EQ(Run({"identify", "--port", SensorPath(), "--sensor-in-loader"}).exit, 2);
}
