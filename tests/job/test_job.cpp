// Job files: loading a job on FWUDP with the check of its record files, the job editor's load and
// save, and the rules for record names and paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/panels.h"
#include "inifile/inifile.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/ui.h"
#include "sensor/job.h"
#include "sensor/jobfile.h"
#include "sensor/record.h"
#include "tests/example_job.h"
#include "tests/support/app_fixture.h"
#include "tests/support/fifo_guard.h"

namespace fs = std::filesystem;

namespace {

// The leading newline matters: Ok() puts this after the comment and its line end, so the comment
// stands between two blank lines in the log. Logs are compared whole, so each blank and newline
// here counts.
constexpr char FILE_READ_OK[] = "\nFile read OK! \nPress ARM TESSMARK to start firmware update.\n";
// Expected for every answer that gives no existing file, be it a cancelled pop-up or a new name
// typed. It must equal the program's log letter for letter.
constexpr char NOT_CHOSEN[] = "\nATTENTION! \nNo IniFile was choosen!\n";

// A job file in the layout the editor writes, built here by hand from its fields.
struct JobText {
    std::string comment = "Sensor update";  // as it stands between the quotes (escaped)
    // The index is the number in the key "Page i", the value is the page written for it, and -1
    // leaves the page out. The default thus gives "Page 0 = 0", "Page 1 = 3" and fourteen pages of
    // -1; the job line would print the first two as 0→0 and 1→3.
    std::array<int, 16> pages = {0, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    // A plain int and not a bool, so that tests can write values such as 5 and see how a value
    // other than 0 and 1 is treated.
    int programMemoryFirst = 0;
    int createEepromBackup = 1;
    std::string programMemoryName = "progmem.s19";  // escaped
    std::string firmwareName = "firmware.s19";      // escaped

    // Builds the file with CRLF line ends and a blank line after each section, the last one
    // included. The saving tests compare against this byte for byte, and the pin tests append a
    // "[Pinned]" section straight to it, so the closing blank line must stay.
    std::string Text() const {
        std::string t = "[Comment]\r\nComment = \"" + comment + "\"\r\n\r\n[Page]\r\n";
        for (int i = 0; i < 16; ++i)
            t += "Page " + std::to_string(i) + " = " + std::to_string(pages[i]) + "\r\n";
        // Numbers stand bare and names stand in quotes. The names go in as they are, so a caller
        // must already have escaped any backslash or quote in them.
        t +=
            "\r\n[Program Memory]\r\nProgram Memory First = " + std::to_string(programMemoryFirst) +
            "\r\n\r\n[EEPROM]\r\nCreate EEPROM Backup = " + std::to_string(createEepromBackup) +
            "\r\n\r\n[File Names]\r\nP.S Record File = \"" + programMemoryName +
            "\"\r\nS Record File = \"" + firmwareName + "\"\r\n\r\n";
        return t;
    }
};

// Changes the first place where `from` occurs. When it occurs nowhere the test fails and the text
// comes back unchanged; without that check a row meant to test a damaged job would quietly load a
// good one.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Takes the record name as the job gives it, not a path: a name that is refused has no path to
// show.
std::string MissingRecord(const std::string& name) {
    return "\nATTENTION! \nCould not load File:\n" + name +
           "\nFile does not exist or is damaged!\nFirmware update can not be done!\nMake sure "
           "that the s record file is in the same directory like the IniFile.\n";
}

// Unlike MissingRecord() this takes the full path, because here the job file itself is at fault
// and not a record file it names.
std::string Incomplete(const std::string& path) {
    return "\nATTENTION! \nCould not load File:\n" + path +
           "\nFile is not complete or damaged!\nFirmware update can not be done!\n";
}

// Logged once the job file was read completely, before its record files are looked at. A complaint
// about a record file therefore follows this text, while Incomplete() stands without it.
std::string Loaded(const std::string& path) {
    return "\nFile loaded: \n" + path + "\n";
}

// The whole log of a good load. `comment` is the text after unescaping, so a job that holds
// two\nlines as an escape is expected here with a real line break.
std::string Ok(const std::string& path, const std::string& comment) {
    return Loaded(path) + "\n" + comment + "\n" + FILE_READ_OK;
}

// Columns count from 1, so page n is in column n + 1: Cell(1) is page 0 and Cell(4) is page 3. The
// start value -99 is neither a page nor the -1 for "none", so a read that sets nothing shows up as
// a failure.
int Cell(int column) {
    int value = -99;
    GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2), value);
    return value;
}

std::string Text(int control) {
    std::string text;
    GetCtrlVal(INIFILEP, control, text);
    return text;
}

// Starts at -99 for the same reason as Cell(): a switch gives 0 or 1, and a read that sets nothing
// must not pass for "off".
int Switch(int control) {
    int value = -99;
    GetCtrlVal(INIFILEP, control, value);
    return value;
}

// True when a name directly in `dir` begins with "ini$$"; rfind with position 0 can match at the
// very start and nowhere else. "job.ini" does not count, and subfolders are not searched.
bool HasTemporaryFile(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("ini$$", 0) == 0)
            return true;
    }
    return false;
}

// Runs the program without a sensor and drives it through its panels: an answer is queued for the
// next pop-up, a button is committed, then the log, the pop-ups, the controls and the global job
// variables are compared. Those globals are shared by all tests here, so SetUp() puts them back.
class JobTest : public AppTest {
  protected:
    // The job record and the paths are globals that outlast one start of the program, so they are
    // emptied by hand. JobReady is not among them: a test that needs a known value sets it or
    // brings it about by a load.
    void SetUp() override {
        StartApp({}, 10.0, /*withSensor=*/false);
        FirmwareJob = FirmwareJobRecord{};
        JobPath.clear();
        ProgramMemoryRecordPath.clear();
        FirmwareRecordPath.clear();
        testseam::KeepNoDirHistory(false);
        // Throws away pop-ups recorded so far, so that a test that counts them sees its own.
        testseam::TakePopups();
    }
    // The history switch is set back here as well, so that a test that turned the history off and
    // stopped at an ASSERT does not pass that on to the next one.
    void TearDown() override {
        testseam::KeepNoDirHistory(false);
        AppTest::TearDown();
    }

    // The job-load button with the file pop-up answering `result`, `path`; returns what it logged.
    std::string LoadJobFrom(int result, const std::string& path) {
        // The answer has to be queued before the button is committed, because the pop-up is shown
        // and answered inside Commit(). The log is marked just before it, so NewLog() returns the
        // text of this one load.
        testseam::QueueFileSelect(result, path);
        MarkLog();
        Commit(FWUDP, FWUDP_LOADJOB);
        return NewLog();
    }

    // A directory of its own for one case, with the job file and the named files in it.
    fs::path Folder(const std::string& name, const std::string& job,
                    const std::vector<std::string>& files) {
        // Each case needs a name of its own. In a folder used twice, a record file left from an
        // earlier case would make a file that should be missing turn up.
        const fs::path dir = Dir() / name;
        fs::create_directories(dir);
        // Written even when `job` is empty; a case that needs the file absent removes it
        // afterwards.
        WriteFile(dir / "job.ini", job);
        for (const std::string& file : files) {
            fs::create_directories((dir / file).parent_path());
            // All record files get the same bytes. PinnedRecordFilesAreCheckedAtTheLoad hashes its
            // own copy of this text, so the two must be changed together.
            WriteFile(dir / file, "S00600004844521B\r\n");
        }
        return dir;
    }
};

}  // namespace

// The rows follow the order in which a load can stop: nothing chosen, job file incomplete, no
// directory to look in, record file missing. Each later stop leaves more behind in the log and in
// the record paths, and each row checks the log, the readiness and both paths together.
TEST_F(JobTest, LoadJobOutcomes) {
    const JobText good;
    JobText pmOn;
    pmOn.programMemoryFirst = 1;
    JobText pmFive;  // any value but 1 is off
    pmFive.programMemoryFirst = 5;

    // Stands in the record paths before each load. Finding it again afterwards shows that the load
    // stopped before it formed any path; an empty text could also mean that the path was cleared.
    static const char* const kUnchanged = "path of the previous load";
    // Follows Loaded() in the log: the job file was read well, but without a directory history the
    // load does not know in which folder the record files lie.
    const std::string noHistory =
        "Could not load firmware file (s record file).\nMake sure that the s record file is in "
        "the same directory like the IniFile.\n";
    struct Row {
        std::string what;
        std::string job;
        std::vector<std::string> files;  // record files beside the job file
        // 0 is cancel, 1 an existing file chosen, 2 a name for a file that is not there yet. For a
        // load, 2 counts like 0.
        int popup;                       // answer of the file pop-up
        bool history;                    // the pop-up keeps a directory history
        int ready;
        std::string log;   // "@" stands for the job file's path
        bool pathsFormed;  // else the record paths keep those of the previous load
    } rows[] = {
        {.what = "cancelled",
         .job = good.Text(),
         .files = {},
         .popup = 0,
         .history = true,
         .ready = 0,
         .log = NOT_CHOSEN,
         .pathsFormed = false},
        {.what = "new name typed",
         .job = good.Text(),
         .files = {},
         .popup = 2,
         .history = true,
         .ready = 0,
         .log = NOT_CHOSEN,
         .pathsFormed = false},
        {.what = "section missing",
         .job = Replaced(good.Text(), "[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n", ""),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Incomplete("@"),
         .pathsFormed = false},
        {.what = "page value not an integer",
         .job = Replaced(good.Text(), "Page 3 = -1", "Page 3 = abc"),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Incomplete("@"),
         .pathsFormed = false},
        {.what = "page value empty",
         .job = Replaced(good.Text(), "Page 3 = -1", "Page 3 ="),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Incomplete("@"),
         .pathsFormed = false},
        {.what = "chosen file gone",
         .job = "",
         .files = {},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Incomplete("@"),
         .pathsFormed = false},
        {.what = "no directory history",
         .job = good.Text(),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = false,
         .ready = 0,
         .log = Loaded("@") + noHistory,
         .pathsFormed = false},
        {.what = "program memory missing, switch on",
         .job = pmOn.Text(),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Loaded("@") + MissingRecord("progmem.s19"),
         .pathsFormed = true},
        {.what = "program memory missing, switch off",
         .job = good.Text(),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 1,
         .log = Ok("@", "Sensor update"),
         .pathsFormed = true},
        {.what = "program memory missing, switch 5",
         .job = pmFive.Text(),
         .files = {"firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 1,
         .log = Ok("@", "Sensor update"),
         .pathsFormed = true},
        {.what = "firmware missing",
         .job = good.Text(),
         .files = {"progmem.s19"},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Loaded("@") + MissingRecord("firmware.s19"),
         .pathsFormed = true},
        {.what = "both missing",
         .job = pmOn.Text(),
         .files = {},
         .popup = 1,
         .history = true,
         .ready = 0,
         .log = Loaded("@") + MissingRecord("progmem.s19") + MissingRecord("firmware.s19"),
         .pathsFormed = true},
        {.what = "all well, both checked",
         .job = pmOn.Text(),
         .files = {"progmem.s19", "firmware.s19"},
         .popup = 1,
         .history = true,
         .ready = 1,
         .log = Ok("@", "Sensor update"),
         .pathsFormed = true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const fs::path dir = Folder("case" + std::to_string(i), row.job, row.files);
        // An empty job text stands for a file that vanished after it was chosen. Folder() has just
        // written an empty job.ini, which would test something else, so it is removed.
        if (row.job.empty())
            fs::remove(dir / "job.ini");
        const std::string path = (dir / "job.ini").string();
        testseam::KeepNoDirHistory(!row.history);
        // Forgets the directories of the rows before, so that the row without history cannot fall
        // back on one of them.
        testseam::ResetDirHistory();
        // Set anew for each row, since a row that forms its paths overwrites both variables.
        ProgramMemoryRecordPath = kUnchanged;
        FirmwareRecordPath = kUnchanged;
        // Neither 0 nor 1, so a row passes only if the load itself wrote the variable. Even a
        // cancelled load must turn the 7 into 0.
        JobReady = 7;

        const std::string log = LoadJobFrom(row.popup, path);

        std::string expected = row.log;
        // Fills in the path for each "@". The search starts from the front again after every
        // replacement, so the path itself must contain no "@", or the loop would not end.
        for (std::size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, path);
        EXPECT_EQ(log, expected);
        EXPECT_EQ(JobReady, row.ready);
        // Both paths are formed as soon as the folder is known, before the files are looked for.
        // That is why the rows with a missing file, or with program memory switched off, still
        // expect full paths.
        EXPECT_EQ(ProgramMemoryRecordPath,
                  row.pathsFormed ? JoinPath(dir.string(), "progmem.s19") : kUnchanged);
        EXPECT_EQ(FirmwareRecordPath,
                  row.pathsFormed ? JoinPath(dir.string(), "firmware.s19") : kUnchanged);
    }
    // Loading a job shows no pop-up of its own, only the file pop-ups.
    for (const auto& popup : testseam::TakePopups()) EXPECT_EQ(popup.kind, "file");
}

// Damages one job in three places and checks that the editor shows a default for each damaged
// value while the sound ones, page 0, the program-memory name and the comment, come through.
TEST_F(JobTest, FailedLoadShowsDefaultsInTheEditor) {
    // The inner call drops the whole [EEPROM] section, the outer one the firmware name. The search
    // text includes the value firmware.s19, since "S Record File" alone would first be found
    // inside the "P.S Record File" key.
    const std::string job =
        Replaced(Replaced(JobText{}.Text(), "[EEPROM]\r\nCreate EEPROM Backup = 1\r\n\r\n", ""),
                 "S Record File = \"firmware.s19\"\r\n", "");
    // "3x" begins with a digit but is no integer as a whole. It must not be read as 3, so page 1
    // falls back to -1 in Cell(2).
    const fs::path dir = Folder("defaults", Replaced(job, "Page 1 = 3", "Page 1 = 3x"), {});
    LoadJobFrom(1, (dir / "job.ini").string());
    EXPECT_EQ(JobReady, 0);
    EXPECT_EQ(Switch(INIFILEP_EEBACKUP), 0);
    EXPECT_EQ(Cell(1), 0);
    EXPECT_EQ(Cell(2), -1);
    EXPECT_EQ(Text(INIFILEP_SRECNAMEC), "No file name available");
    EXPECT_EQ(Text(INIFILEP_SRECNAMEP), "progmem.s19");
    EXPECT_EQ(Text(INIFILEP_COMMENT), "Sensor update");
}

// A record name from the job must not lead out of the job's directory, and a path must fit its
// field: each of these finds a file planted where the name points, and must still refuse it.
TEST_F(JobTest, RecordNamesOutsideTheJobDirectoryCountAsMissing) {
    const fs::path base = Dir() / "names";
    // Case directories deep enough that a name of 99 bytes or less makes a path of 259 or 260
    // bytes; the cut name goes into a short one, where only its length can refuse it.
    const fs::path deep = base / std::string(200 - base.string().size(), 'd');
    const fs::path shallow = base / "short";
    // `deep` comes to 201 bytes whatever the length of `base`, provided `base` is shorter than
    // 200, and "/c0" makes it 204. The name then gets 259 - 204 - 1 - 4 = 50 letters, and 204 + 1
    // + 54 = 259. Rows of the table must keep one-digit numbers, or "c10" would shift every length
    // by one.
    const std::size_t deepCase = (deep / "c0").string().size();
    const std::string name259 = std::string(259 - deepCase - 1 - 4, 'n') + ".s19";
    // One letter more gives a path of 260 bytes, the first length that is refused. At 55 bytes the
    // name is far below its own limit of 99, so the path length alone decides.
    const std::string name260 = "n" + name259;
    const std::string name120 = std::string(116, 'l') + ".s19";
    // The cut takes the last 21 bytes, and with them the ".s19", so what remains is 99 times the
    // letter l. The planted file bears this cut name.
    const std::string name99 = name120.substr(0, 99);
    const std::string elsewhere = (Dir() / "elsewhere" / "fw.s19").string();

    struct Row {
        std::string what;
        std::string nameInFile;  // escaped, as it stands in the job file
        std::string name;        // as the job names it (after the cut to the field)
        std::string planted;     // a file that the name would reach, from the job's directory
        bool deepDirectory;
        bool found;
    } rows[] = {
        {.what = "parent directory",
         .nameInFile = "../x.s19",
         .name = "../x.s19",
         .planted = "../x.s19",
         .deepDirectory = false,
         .found = false},
        {.what = "subdirectory",
         .nameInFile = "sub/x.s19",
         .name = "sub/x.s19",
         .planted = "sub/x.s19",
         .deepDirectory = false,
         .found = false},
        {.what = "backslash",
         .nameInFile = "sub\\\\x.s19",
         .name = "sub\\x.s19",
         .planted = "sub\\x.s19",
         .deepDirectory = false,
         .found = false},
        {.what = "drive letter",
         .nameInFile = "C:\\\\x.s19",
         .name = "C:\\x.s19",
         .planted = "C:\\x.s19",
         .deepDirectory = false,
         .found = false},
        {.what = "absolute path",
         .nameInFile = elsewhere,
         .name = elsewhere,
         .planted = elsewhere,
         .deepDirectory = false,
         .found = false},
        {.what = "name of 120 bytes, cut to 99",
         .nameInFile = name120,
         .name = name99,
         .planted = name99,
         .deepDirectory = false,
         .found = false},
        {.what = "path of 260 bytes",
         .nameInFile = name260,
         .name = name260,
         .planted = name260,
         .deepDirectory = true,
         .found = false},
        {.what = "path of 259 bytes",
         .nameInFile = name259,
         .name = name259,
         .planted = name259,
         .deepDirectory = true,
         .found = true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        JobText job;
        // Only the firmware name varies. The program-memory switch stays at 0, so the progmem.s19
        // that nobody makes here adds no message to the log.
        job.firmwareName = row.nameInFile;
        const fs::path dir = (row.deepDirectory ? deep : shallow) / ("c" + std::to_string(i));
        fs::create_directories(dir);
        WriteFile(dir / "job.ini", job.Text());
        const fs::path planted =
            fs::path(row.planted).is_absolute() ? fs::path(row.planted) : dir / row.planted;
        fs::create_directories(planted.parent_path());
        WriteFile(planted, "S00600004844521B\r\n");
        // Without the file in place a refusal would prove nothing: the name could have been
        // reported as missing because it really was.
        ASSERT_TRUE(fs::exists(planted));
        const std::string path = (dir / "job.ini").string();
        // A text that is neither empty nor a real path, so that a path that was cleared can be
        // told from one that was left alone.
        ProgramMemoryRecordPath = "stale";
        FirmwareRecordPath = "stale";

        const std::string log = LoadJobFrom(1, path);

        // The program-memory name is a good one: its path is formed whatever the firmware's.
        EXPECT_EQ(ProgramMemoryRecordPath, JoinPath(dir.string(), "progmem.s19"));
        // In the good row the file is found and the path is exactly at the limit of 259 bytes,
        // which also confirms the length sums above.
        if (row.found) {
            EXPECT_EQ(log, Ok(path, "Sensor update"));
            EXPECT_EQ(JobReady, 1);
            EXPECT_EQ(FirmwareRecordPath, JoinPath(dir.string(), row.name));
            EXPECT_EQ(FirmwareRecordPath.size(), 259u);
        } else {
            // A refused name is reported in the same words as a missing file, in the form it has
            // after unescaping and the cut to 99 bytes.
            EXPECT_EQ(log, Loaded(path) + MissingRecord(row.name));
            EXPECT_EQ(JobReady, 0);
            // A refused name leaves an empty path, unlike a plain name whose file is missing,
            // which keeps the path formed from it. No path of an earlier job may remain here.
            EXPECT_EQ(FirmwareRecordPath, "");
        }
    }
}

// A plain name is not empty, is not "." or "..", and holds no slash, backslash or colon. Dots at
// either end are fine as long as the name is more than those two: "..x" and "x.." pass.
TEST_F(JobTest, RecordPathsAreFormedOnlyFromPlainNames) {
    static const struct {
        const char* name;
        bool plain;
    } names[] = {{.name = "fw.s19", .plain = true},
                 {.name = "a", .plain = true},
                 {.name = "..x", .plain = true},
                 {.name = "x..", .plain = true},
                 {.name = "..", .plain = false},
                 {.name = ".", .plain = false},
                 {.name = "", .plain = false},
                 {.name = "sub/x", .plain = false},
                 {.name = "sub\\x", .plain = false},
                 {.name = "C:x", .plain = false},
                 {.name = "/abs", .plain = false},
                 {.name = "\\\\srv\\s", .plain = false},
                 {.name = "name with blanks.s19", .plain = true}};
    // Both kinds of slash are refused even though the separator passed here is '/', so a job is
    // judged alike on each platform. The folder "/jobs" is short, so the path length plays no
    // part.
    for (const auto& n : names) {
        EXPECT_EQ(IsPlainFileName(n.name), n.plain) << n.name;
        EXPECT_EQ(RecordFilePath("/jobs", n.name, '/').has_value(), n.plain) << n.name;
    }
    // A folder that already ends in the separator gets no second one. The third argument picks the
    // separator, as the next check shows with a backslash.
    EXPECT_EQ(RecordFilePath("/jobs/", "fw.s19", '/').value_or("none"), "/jobs/fw.s19");
    EXPECT_EQ(RecordFilePath("C:\\jobs", "fw.s19", '\\').value_or("none"), "C:\\jobs\\fw.s19");
}

// Loads the same job twice, once in the written layout and once as a person might type it, and
// compares every field. The second text differs in line ends, letter case, blanks, quotes and
// comment lines but not in meaning.
TEST_F(JobTest, HandEditedFileLoadsLikeTheWrittenOne) {
    JobText written;
    written.comment = "two\\nlines";
    written.programMemoryFirst = 1;
    // Values that differ from their index, so that a page read into the wrong place is noticed: 0
    // gets 5, 2 gets 2 and 14 gets 15.
    written.pages = {5, -1, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15, -1};
    // Tries a comment line, blanks around a section name, keys in other letter cases, "=" without
    // blanks, a value without quotes and a number with a plus sign. The lines end in a bare
    // newline.
    const std::string hand =
        "; written by hand\n"
        "\n"
        "   [ comment ]   \n"
        "  COMMENT=two\\nlines\n"
        "[page]\n"
        "; the pages that matter\n"
        "page 0=5\n"
        "PAGE 1 =  -1 \n"
        "page 2 = +2\n";
    std::string rest;
    for (int i = 3; i < 16; ++i)
        rest += "\tpage " + std::to_string(i) + " = " + (i == 14 ? "15" : "-1") + "\n";
    // Here a number stands in quotes and names stand without them, and the last line has no line
    // end at all.
    const std::string handJob = hand + rest +
                                "[program memory]\nprogram memory first=\"1\"\n"
                                "[eeprom]\ncreate eeprom backup = 1\n"
                                "[FILE NAMES]\np.s record file = progmem.s19\n"
                                "s record file=\"firmware.s19\"";

    // Both record files must be there in both folders, because this job has the program-memory
    // switch on and so both are checked.
    const fs::path a = Folder("written", written.Text(), {"progmem.s19", "firmware.s19"});
    const fs::path b = Folder("hand", handJob, {"progmem.s19", "firmware.s19"});
    EXPECT_EQ(LoadJobFrom(1, (a / "job.ini").string()), Ok((a / "job.ini").string(), "two\nlines"));
    // A copy is needed: the second load writes into the same global record.
    const FirmwareJobRecord fromWritten = FirmwareJob;
    EXPECT_EQ(LoadJobFrom(1, (b / "job.ini").string()), Ok((b / "job.ini").string(), "two\nlines"));
    EXPECT_EQ(JobReady, 1);
    EXPECT_EQ(FirmwareJob.jobComment, fromWritten.jobComment);
    EXPECT_EQ(FirmwareJob.PageTable, fromWritten.PageTable);
    EXPECT_EQ(FirmwareJob.programMemoryFirst, fromWritten.programMemoryFirst);
    EXPECT_EQ(FirmwareJob.createEepromBackup, fromWritten.createEepromBackup);
    EXPECT_EQ(FirmwareJob.programMemoryRecordName, fromWritten.programMemoryRecordName);
    EXPECT_EQ(FirmwareJob.firmwareRecordName, fromWritten.firmwareRecordName);

    // Saved again from the editor, the hand-edited job takes the written layout byte for byte.
    const std::string saved = PathIn("resaved.ini");
    testseam::QueueFileSelect(2, saved);
    Commit(INIFILEP, INIFILEP_SAVE);
    EXPECT_EQ(ReadFile(saved), written.Text());
}

// Starts from the controls and not from a file, so it pins down the layout that the editor itself
// produces, from the line ends to the order of the keys.
TEST_F(JobTest, EditorSavesTheJobFileLayoutByteForByte) {
    ResetTextBox(INIFILEP, INIFILEP_COMMENT, "Sensor update\nrestore pages 0 and 3");
    // All sixteen cells are emptied first, since at start-up each page stands on itself and the
    // others would be saved as well.
    for (int column = 1; column <= 16; ++column)
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2), -1);
    SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(1, 2), 0);
    SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(2, 2), 3);
    SetCtrlVal(INIFILEP, INIFILEP_PROGMEM, 0);
    SetCtrlVal(INIFILEP, INIFILEP_EEBACKUP, 1);
    SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEP, "progmem.s19");
    SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, "firmware.s19");
    const std::string path = PathIn("IniFile.ini");
    testseam::QueueFileSelect(2, path);
    Commit(INIFILEP, INIFILEP_SAVE);

    EXPECT_EQ(ReadFile(path), kExampleJobFile);
    const auto popups = testseam::TakePopups();
    // The answer 2 names a new file, so no question about overwriting comes between the file
    // pop-up and the message.
    ASSERT_EQ(popups.size(), 2u);
    EXPECT_EQ(popups[0].kind, "file");
    EXPECT_EQ(popups[1].kind, "message");
    EXPECT_EQ(popups[1].title, "Info!");
    EXPECT_EQ(popups[1].text, "File has been saved!");
}

// The presets are an empty comment, empty names, both switches off and each page set to itself, 0
// to 0 up to 15 to 15.
TEST_F(JobTest, SavingBeforeAnyLoadWritesTheStartUpPresets) {
    const std::string path = PathIn("preset.ini");
    testseam::QueueFileSelect(2, path);
    Commit(INIFILEP, INIFILEP_SAVE);
    JobText preset;
    preset.comment = "";
    for (int i = 0; i < 16; ++i) preset.pages[i] = i;
    preset.createEepromBackup = 0;
    preset.programMemoryName = "";
    preset.firmwareName = "";
    EXPECT_EQ(ReadFile(path), preset.Text());
}

TEST_F(JobTest, EditorLoadChangeSaveAndLoadBack) {
    JobText job;
    // Holds each escape the editor has to undo and make again: tab, quote, backslash and newline.
    // In the file they are two characters each, in the control one.
    job.comment = "tabs\\tquotes \\\" and a backslash \\\\ over\\nseveral lines";
    const fs::path dir = Folder("edit", job.Text(), {"firmware.s19"});
    const std::string path = (dir / "job.ini").string();
    // Loaded on FWUDP first, because that is what makes the job ready and forms the record paths.
    // The steps in the editor are then checked for leaving both alone.
    LoadJobFrom(1, path);
    ASSERT_EQ(JobReady, 1);
    const std::string firmwarePath = FirmwareRecordPath;
    testseam::TakePopups();

    testseam::QueueFileSelect(1, path);
    Commit(INIFILEP, INIFILEP_LOAD);
    EXPECT_EQ(Text(INIFILEP_COMMENT), "tabs\tquotes \" and a backslash \\ over\nseveral lines");
    EXPECT_EQ(Cell(2), 3);
    EXPECT_EQ(Switch(INIFILEP_EEBACKUP), 1);
    EXPECT_EQ(Text(INIFILEP_SRECNAMEC), "firmware.s19");

    // Column 4 is page 3, so this must turn up as PageTable[3] and as "Page 3 = 9" in the file.
    SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(4, 2), 9);
    testseam::QueueFileSelect(1, path);
    testseam::QueueConfirm(1);
    MarkLog();
    Commit(INIFILEP, INIFILEP_SAVE);
    auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 4u);  // the load's file pop-up, then the save's three
    EXPECT_EQ(popups[2].kind, "confirm");
    EXPECT_EQ(popups[2].title, "ATTENTION!");
    EXPECT_EQ(popups[2].text, "File already exist! \nDo you want to select existing file?");
    EXPECT_EQ(popups[3].text, "File has been saved!");
    // Saving puts the edited values into the job in force at once; readiness and record paths stay.
    EXPECT_EQ(FirmwareJob.PageTable[3], 9);
    EXPECT_EQ(JobReady, 1);
    EXPECT_EQ(FirmwareRecordPath, firmwarePath);
    // The editor reports through pop-ups and leaves the log of FWUDP untouched.
    EXPECT_EQ(NewLog(), "");

    // Page and comment are changed on the screen without saving. The values seen afterwards must
    // then come from the file and cannot be left over from before.
    SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(4, 2), 0);
    ResetTextBox(INIFILEP, INIFILEP_COMMENT, "");
    testseam::QueueFileSelect(1, path);
    Commit(INIFILEP, INIFILEP_LOAD);
    EXPECT_EQ(Cell(4), 9);
    EXPECT_EQ(Text(INIFILEP_COMMENT), "tabs\tquotes \" and a backslash \\ over\nseveral lines");
    job.pages[3] = 9;
    EXPECT_EQ(ReadFile(path), job.Text());
}

// Four ways to choose nothing give the same message, for loading and saving alike. Refusing to
// overwrite gives none, since the user has just answered that question himself. In each case the
// file stays as it was.
TEST_F(JobTest, EditorNothingChosenOrOverwriteRefused) {
    const std::string path = PathIn("keep.ini");
    WriteFile(path, "old content");
    struct Row {
        const char* what;
        int control;
        int popup;
        int confirm;  // -1: no question expected
        std::vector<std::string> messages;
    } rows[] = {
        {.what = "load cancelled",
         .control = INIFILEP_LOAD,
         .popup = 0,
         .confirm = -1,
         .messages = {"No IniFile was choosen!"}},
        {.what = "load of a new name",
         .control = INIFILEP_LOAD,
         .popup = 2,
         .confirm = -1,
         .messages = {"No IniFile was choosen!"}},
        {.what = "save cancelled",
         .control = INIFILEP_SAVE,
         .popup = 0,
         .confirm = -1,
         .messages = {"No IniFile was choosen!"}},
        {.what = "save: pop-up failed",
         .control = INIFILEP_SAVE,
         .popup = -1,
         .confirm = -1,
         .messages = {"No IniFile was choosen!"}},
        {.what = "overwrite refused",
         .control = INIFILEP_SAVE,
         .popup = 1,
         .confirm = 0,
         .messages = {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testseam::QueueFileSelect(row.popup, path);
        // An answer is queued just for the row that reaches the question; the file exists, so
        // choosing it with answer 1 brings the question up.
        if (row.confirm >= 0)
            testseam::QueueConfirm(row.confirm);
        Commit(INIFILEP, row.control);
        std::vector<std::string> messages;
        // File and confirm pop-ups are passed over, so the list compared holds the messages the
        // user had to read.
        for (const auto& popup : testseam::TakePopups()) {
            if (popup.kind == "message") {
                EXPECT_EQ(popup.title, "ATTENTION!");
                messages.push_back(popup.text);
            }
        }
        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(ReadFile(path), "old content");
    }
}

// Both targets are chosen as existing and the overwriting is confirmed, so the pop-ups are the
// file, the question and then the failure. That message must name the full path and the reason.
TEST_F(JobTest, FailedSaveTellsWhyAndKeepsTheOldFile) {
    struct Row {
        const char* what;
        bool directory;  // a directory stands where the file should go
    } rows[] = {{.what = "directory in the way", .directory = true},
                {.what = "read-only file", .directory = false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path dir = Dir() / (row.directory ? "dir" : "ro");
        fs::create_directories(dir);
        const fs::path target = dir / "job.ini";
        if (row.directory) {
            fs::create_directories(target);
            // With something inside, the check can show that the directory was neither removed nor
            // emptied to make room.
            WriteFile(target / "inside.txt", "kept");
        } else {
            WriteFile(target, "old job");
            // The folder stays writable, so only the file's own mode speaks against the save.
            // Putting a new file in its place by renaming would need no write permission on the
            // old one, so a save done that way has to respect the mode on its own account.
            chmod(target.c_str(), 0444);
        }
        testseam::QueueFileSelect(1, target.string());
        testseam::QueueConfirm(1);
        Commit(INIFILEP, INIFILEP_SAVE);

        const auto popups = testseam::TakePopups();
        ASSERT_EQ(popups.size(), 3u);
        EXPECT_EQ(popups[2].title, "ATTENTION!");
        EXPECT_NE(popups[2].text.find(target.string()), std::string::npos) << popups[2].text;
        EXPECT_NE(popups[2].text.find("The file cannot be written (read-only or no permission)."),
                  std::string::npos)
            << popups[2].text;
        EXPECT_EQ(popups[2].text.find("File has been saved!"), std::string::npos);
        if (row.directory)
            EXPECT_EQ(ReadFile(target / "inside.txt"), "kept");
        else
            EXPECT_EQ(ReadFile(target), "old job");
        // A failed save must clean up after itself; a half-made file left beside the job would
        // stay in the user's folder.
        EXPECT_FALSE(HasTemporaryFile(dir));
        if (!row.directory)
            chmod(target.c_str(), 0644);
    }
}

// Only 1 switches a step on; the editor must not show another value as on, or a save would turn
// it into 1.
TEST_F(JobTest, SwitchValueOtherThanOneShowsOff) {
    JobText job;
    job.programMemoryFirst = 5;
    job.createEepromBackup = 2;
    const fs::path dir = Folder("switch", job.Text(), {});
    testseam::QueueFileSelect(1, (dir / "job.ini").string());
    Commit(INIFILEP, INIFILEP_LOAD);
    // The job in force keeps the 5 from the file. It is the editor's switch that shows it as 0.
    EXPECT_EQ(FirmwareJob.programMemoryFirst, 5);
    EXPECT_EQ(Switch(INIFILEP_PROGMEM), 0);
    EXPECT_EQ(Switch(INIFILEP_EEBACKUP), 0);
    testseam::QueueFileSelect(1, (dir / "job.ini").string());
    testseam::QueueConfirm(1);
    Commit(INIFILEP, INIFILEP_SAVE);
    // A save takes what the switches show, so 5 and 2 are both written as 0. The meaning stays the
    // same, since neither value had switched its step on.
    job.programMemoryFirst = 0;
    job.createEepromBackup = 0;
    EXPECT_EQ(ReadFile(dir / "job.ini"), job.Text());
}

// A broken file opened in the editor makes the job not ready, although it was loaded well on FWUDP
// before. Nothing is logged and no message comes up; the fields show what could be read and
// defaults for the rest.
TEST_F(JobTest, IncompleteJobInTheEditorClearsReadiness) {
    const fs::path dir = Folder("ready", JobText{}.Text(), {"firmware.s19"});
    LoadJobFrom(1, (dir / "job.ini").string());
    ASSERT_EQ(JobReady, 1);
    const std::string firmwarePath = FirmwareRecordPath;
    // One whole section and nothing else: the comment can be shown, all the other values are
    // missing.
    WriteFile(dir / "broken.ini", "[Comment]\r\nComment = \"only this\"\r\n");
    testseam::TakePopups();
    MarkLog();

    testseam::QueueFileSelect(1, (dir / "broken.ini").string());
    Commit(INIFILEP, INIFILEP_LOAD);

    EXPECT_EQ(JobReady, 0);
    // The path of the job loaded earlier stays, so JobReady, and not the path, tells whether an
    // update may start.
    EXPECT_EQ(FirmwareRecordPath, firmwarePath);
    EXPECT_EQ(NewLog(), "");
    EXPECT_EQ(testseam::TakePopups().size(), 1u);  // only the file pop-up
    EXPECT_EQ(Text(INIFILEP_COMMENT), "only this");
    // A missing page counts as -1, "none". The start-up preset, which would put page 0 on itself,
    // does not come back.
    EXPECT_EQ(Cell(1), -1);
    EXPECT_EQ(Text(INIFILEP_SRECNAMEP), "No file name available");
}

// The limits are 511 bytes for the comment and 99 for each record name. They count bytes, not
// characters, and hold for pasted and for typed text.
TEST_F(JobTest, EditorFieldsKeepTheirLimits) {
    struct Row {
        const char* what;
        int control;
        std::string pasted;
        std::size_t keptBytes;
    } rows[] = {
        {.what = "comment, 600 characters",
         .control = INIFILEP_COMMENT,
         .pasted = std::string(600, 'c'),
         .keptBytes = 511},
        // Two-byte characters: 255 of them fill 510 bytes; half a character is never kept.
        {.what = "comment, 600 two-byte characters",
         .control = INIFILEP_COMMENT,
         .pasted =
             [] {
                 // 600 characters of two bytes make 1200 bytes. The limit of 511 would fall inside
                 // the 256th character, so 255 of them, 510 bytes, are kept.
                 std::string s;
                 for (int i = 0; i < 600; ++i) s += "\xc3\xa9";
                 return s;
             }(),
         .keptBytes = 510},
        {.what = "program-memory name",
         .control = INIFILEP_SRECNAMEP,
         .pasted = std::string(150, 'p'),
         .keptBytes = 99},
        {.what = "firmware name",
         .control = INIFILEP_SRECNAMEC,
         .pasted = std::string(600, 'f'),
         .keptBytes = 99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied first, so that the whole limit is free for the pasted text.
        ResetTextBox(INIFILEP, row.control, "");
        ASSERT_EQ(testseam::PasteText(INIFILEP, row.control, row.pasted), 0);
        const std::string kept = Text(row.control);
        EXPECT_EQ(kept.size(), row.keptBytes);
        // What is kept must be the beginning of the pasted text; the excess is cut off its end.
        EXPECT_EQ(kept, row.pasted.substr(0, row.keptBytes));
    }
    // Typed past the limit, too.
    ResetTextBox(INIFILEP, INIFILEP_SRECNAMEC, "");
    // Arriving key by key, the first 99 are taken and the 21 after them have no effect.
    testseam::TypeKeys(INIFILEP, INIFILEP_SRECNAMEC, std::string(120, 'k'));
    EXPECT_EQ(Text(INIFILEP_SRECNAMEC), std::string(99, 'k'));
}

TEST(JobFields, CutNeverLeavesHalfACharacter) {
    // Text longer than `max` is cut there, and if that falls inside a character the cut moves back
    // to where the character starts. With one letter followed by a three-byte character, max 3
    // would keep two of its bytes, so just the letter remains; max 4 keeps both. The literals are
    // split before a "b" because it would otherwise be read as part of the hex escape.
    static const struct {
        const char* text;
        std::size_t max;
        const char* expected;
    } cases[] = {
        {.text = "abcdef", .max = 4, .expected = "abcd"},
        {.text = "abc", .max = 4, .expected = "abc"},
        {.text = "ab\xc3\xa9",
         .max = 3,
         .expected = "ab"},  // two-byte character cut after its lead byte
        {.text = "ab\xc3\xa9", .max = 4, .expected = "ab\xc3\xa9"},  // fits exactly
        {.text = "a\xe2\x82\xac"
                 "b",
         .max = 3,
         .expected = "a"},  // three-byte character cut after two bytes
        {.text = "a\xe2\x82\xac"
                 "b",
         .max = 4,
         .expected = "a\xe2\x82\xac"},
        {.text = "\xf0\x9f\x98\x80"
                 "x",
         .max = 3,
         .expected = ""},  // four-byte character cut after three bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CutToField(c.text, c.max), c.expected) << c.text << " / " << c.max;
    }
}

// A job written on a Windows code page holds bytes that are no UTF-8 (a comment "\xC4nderung", a
// record name "\xDCbung.s19"), and the text box would turn carriage returns and non-breaking
// spaces into something else. Loaded into the editor and saved again, every byte the technician
// did not edit is saved as it was; a saved record name that changed would name no file.
TEST_F(JobTest, EditorSavesTheBytesItLoaded) {
    // Each row loads a job into the editor, types into it or not, saves under another name and
    // compares the files. Typing next to bytes that are no UTF-8 must change nothing but the place
    // typed at.
    const struct {
        const char* what;
        std::string comment;  // escaped, as between the quotes in the file
        std::string programMemoryName;
        std::string firmwareName;
        std::string typedIntoComment = "";  // by the technician, before saving
        std::string typedIntoFirmwareName = "";
        std::string savedComment;  // escaped
        std::string savedFirmwareName;
    } rows[] = {
        {.what = "Windows-1252",
         .comment = "\xC4nderung f\xFCr den Pr\xFC"
                    "fstand",
         .programMemoryName = "\xDC"
                              "bung.s19",
         .firmwareName = "Z\xE4hler.s19",
         .savedComment = "\xC4nderung f\xFCr den Pr\xFC"
                         "fstand",
         .savedFirmwareName = "Z\xE4hler.s19"},
        {.what = "UTF-8",
         .comment = "\xC3\x84nderung \xE2\x82\xAC \xF0\x9F\x98\x80",
         .programMemoryName = "\xC3\x9C"
                              "bung.s19",
         .firmwareName = "\xE2\x82\xAC.s19",
         .savedComment = "\xC3\x84nderung \xE2\x82\xAC \xF0\x9F\x98\x80",
         .savedFirmwareName = "\xE2\x82\xAC.s19"},
        {.what = "bytes that only look like UTF-8",
         .comment = "cut \xE2\x82 overlong \xC0\xAF surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80 "
                    "private \xEF\x9E\x80 lone \x80\xBF",
         .programMemoryName = "\xEF\x9E\x80.s19",
         .firmwareName = "\xFF\xFE.s19",
         .savedComment = "cut \xE2\x82 overlong \xC0\xAF surrogate \xED\xA0\x80 beyond "
                         "\xF4\x90\x80\x80 private \xEF\x9E\x80 lone \x80\xBF",
         .savedFirmwareName = "\xFF\xFE.s19"},
        {.what = "what the text box shows differently",
         .comment = "first\\r\\nsecond\xC2\xA0third\xE2\x80\xA8"
                    "fourth\\tfifth",
         .programMemoryName = "progmem.s19",
         .firmwareName = "firmware.s19",
         .savedComment = "first\\r\\nsecond\xC2\xA0third\xE2\x80\xA8"
                         "fourth\\tfifth",
         .savedFirmwareName = "firmware.s19"},
        {.what = "edited next to the bytes",
         .comment = "\xC4nderung",
         .programMemoryName = "\xDC"
                              "bung.s19",
         .firmwareName = "\xDC"
                         "bung.s19",
         .typedIntoComment = " neu",
         .typedIntoFirmwareName = "x",
         .savedComment = "\xC4nderung neu",
         .savedFirmwareName = "x\xDC"
                              "bung.s19"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        JobText job;
        job.comment = row.comment;
        job.programMemoryName = row.programMemoryName;
        job.firmwareName = row.firmwareName;
        const fs::path dir = Folder("bytes" + std::to_string(n++), job.Text(), {});
        testseam::QueueFileSelect(1, (dir / "job.ini").string());
        Commit(INIFILEP, INIFILEP_LOAD);
        // Keys typed here land behind the loaded comment, as the expected text with " neu" at its
        // end shows.
        if (!row.typedIntoComment.empty())
            testseam::TypeKeys(INIFILEP, INIFILEP_COMMENT, row.typedIntoComment);
        // In the name field they land in front: the expected name begins with the typed x.
        if (!row.typedIntoFirmwareName.empty())
            testseam::TypeKeys(INIFILEP, INIFILEP_SRECNAMEC, row.typedIntoFirmwareName);

        const fs::path saved = dir / "saved.ini";
        testseam::QueueFileSelect(2, saved.string());
        Commit(INIFILEP, INIFILEP_SAVE);
        // Starting from the loaded job means that the program-memory name, which no row edits,
        // must come back unchanged in every row.
        JobText expected = job;
        expected.comment = row.savedComment;
        expected.firmwareName = row.savedFirmwareName;
        EXPECT_EQ(ReadFile(saved), expected.Text());
    }
}

// A job file that is no small regular file is refused without being read, and counts as a damaged
// job: a pipe would hold the window's thread in open() until someone writes to it, a device such as
// /dev/zero never ends, and a huge file costs seconds and gigabytes.
TEST_F(JobTest, JobFileThatIsNoSmallRegularFileCountsAsDamaged) {
    const struct {
        const char* what;
        // Gets the case's folder, makes the file in it if it needs one and returns the path to
        // choose. The device row ignores the folder.
        std::function<fs::path(const fs::path& dir)> make;  // the job file to choose
    } rows[] = {
        {.what = "named pipe",
         .make =
             [](const fs::path& dir) {
                 EXPECT_EQ(mkfifo((dir / "pipe.ini").c_str(), 0600), 0);
                 return dir / "pipe.ini";
             }},
        {.what = "device without end",
         .make = [](const fs::path&) { return fs::path("/dev/zero"); }},
        {.what = "directory",
         .make =
             [](const fs::path& dir) {
                 fs::create_directory(dir / "folder.ini");
                 return dir / "folder.ini";
             }},
        {.what = "complete job, one byte over 1 MiB",
         .make =
             [](const fs::path& dir) {
                 // The job text ends with a line end, so the added semicolons form one long
                 // comment line and the job stays complete. Its size alone, one byte over the
                 // limit, can be the reason to refuse it.
                 std::string text = JobText{}.Text() + ";";
                 text.resize(kIniMaxFileBytes + 1, ';');
                 WriteFile(dir / "large.ini", text);
                 return dir / "large.ini";
             }},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path dir = Folder("refused" + std::to_string(n++), "", {"firmware.s19"});
        const fs::path path = row.make(dir);
        // Stays empty except for the pipe. The guard has to be in place before the load, since
        // opening a pipe for reading blocks until there is a writer and the test would hang with
        // it. Released() tells afterwards whether that wait happened.
        std::optional<tmtest::FifoGuard> guard;
        if (fs::is_fifo(path))
            guard.emplace(path);
        // Starts from a ready job, so the 0 checked below must come from this load.
        JobReady = 1;
        EXPECT_EQ(LoadJobFrom(1, path.string()), Incomplete(path.string()));
        if (guard) {
            EXPECT_FALSE(guard->Released()) << "the job loading waited for a writer";
        }
        EXPECT_EQ(JobReady, 0);
        // A file refused unread leaves the editor with the same defaults as one whose text is
        // damaged.
        EXPECT_EQ(Text(INIFILEP_SRECNAMEC), DEFAULT_RECORD_NAME);
    }
}

// The job line on FWUDP names the loaded job, its record files and the pages the restore writes;
// a load that fails empties it.
TEST_F(JobTest, JobLineShowsTheLoadedJobAndIsClearedByAFailedLoad) {
    // The separators are spelled as UTF-8 bytes, so the comparison does not depend on the encoding
    // of this source.
    const std::string dot = " \xC2\xB7 ";
    const std::string arrow = "\xE2\x86\x92";
    JobText pmOn;
    pmOn.programMemoryFirst = 1;
    // The last value is 65538 and is shown as 15→2, so the 65536 in it does not count. The pages
    // set to -1 do not appear in the line.
    pmOn.pages = {0, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 65536 + 2};
    // Differs from the first job in the backup switch alone. Without a backup the line shows
    // program memory and pages as off, although the job still has the switch at 1 and three pages
    // set.
    JobText noBackup = pmOn;
    noBackup.createEepromBackup = 0;
    const struct {
        const char* what;
        JobText job;
        std::string line;
    } rows[] = {
        {.what = "program memory and three pages",
         .job = pmOn,
         .line = "job.ini" + dot + "firmware firmware.s19" + dot + "program memory progmem.s19" +
                 dot + "pages 0" + arrow + "0, 3" + arrow + "7, 15" + arrow + "2"},
        {.what = "no backup: no program memory, no restore",
         .job = noBackup,
         .line = "job.ini" + dot + "firmware firmware.s19" + dot + "program memory off" + dot +
                 "pages off"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        const fs::path dir =
            Folder("line" + std::to_string(i), rows[i].job.Text(), {"progmem.s19", "firmware.s19"});
        LoadJobFrom(1, (dir / "job.ini").string());
        ASSERT_EQ(JobReady, 1);
        std::string line;
        GetCtrlVal(FWUDP, FWUDP_JOBLINE, line);
        EXPECT_EQ(line, rows[i].line);
    }

    // The firmware file is missing: the line no longer shows the job loaded before.
    const fs::path bad = Folder("bad", pmOn.Text(), {"progmem.s19"});
    LoadJobFrom(1, (bad / "job.ini").string());
    EXPECT_EQ(JobReady, 0);
    // A start value that is not empty, so that the empty text compared below must have come from
    // the control.
    std::string line = "unchanged";
    GetCtrlVal(FWUDP, FWUDP_JOBLINE, line);
    EXPECT_EQ(line, "");
}

// The job line keeps naming the job and the files ARM sends after the editor opened or saved
// another job file: it adds where the switches and pages now come from, or that edited file names
// count only from the next load.
TEST_F(JobTest, JobLineAfterTheEditorTellsWhatArmRuns) {
    const std::string dot = " \xC2\xB7 ";
    const std::string arrow = "\xE2\x86\x92";
    JobText loaded;
    // One page in use keeps the line short. It begins as 0→0 and shows later whose page table is
    // in force.
    loaded.pages = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const fs::path dir = Folder("armed", loaded.Text(), {"firmware.s19"});
    LoadJobFrom(1, (dir / "job.ini").string());
    ASSERT_EQ(JobReady, 1);
    const std::string base =
        "job.ini" + dot + "firmware firmware.s19" + dot + "program memory off" + dot + "pages ";
    // Reads the control anew at each call, as the line changes between the steps.
    const auto line = [] {
        std::string text;
        GetCtrlVal(FWUDP, FWUDP_JOBLINE, text);
        return text;
    };
    EXPECT_EQ(line(), base + "0" + arrow + "0");

    // Another job opened in the editor: its pages are in force, the files are still the load's.
    JobText other = loaded;
    // No file other.s19 is made. Opening a job in the editor does not look for its record files,
    // and the line goes on naming firmware.s19 from the load.
    other.firmwareName = "other.s19";
    other.pages[0] = 5;
    WriteFile(dir / "other.ini", other.Text());
    testseam::QueueFileSelect(1, (dir / "other.ini").string());
    Commit(INIFILEP, INIFILEP_LOAD);
    EXPECT_EQ(line(), base + "0" + arrow + "5" + dot +
                          "switches and pages from other.ini (editor)" + dot +
                          "edited file names count from the next job load");

    // Saved over the loaded job's own file: that job is the one ARM runs, as edited.
    testseam::QueueFileSelect(1, (dir / "job.ini").string());
    testseam::QueueConfirm(1);
    // The editor still holds other.s19 from the other job. With the loaded name put back the file
    // names agree again, so both additions vanish from the line after the save, while page 0→5
    // stays in force.
    SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, "firmware.s19");
    Commit(INIFILEP, INIFILEP_SAVE);
    EXPECT_EQ(line(), base + "0" + arrow + "5");
}

// A job load that chose nothing leaves the editor's unsaved values as they were.
TEST_F(JobTest, CancelledJobLoadKeepsTheEditorsValues) {
    SetCtrlVal(INIFILEP, INIFILEP_COMMENT, "typed, not saved");
    SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(1, 2), 7);
    // A damaged job file would have filled the editor with defaults. When nothing is chosen there
    // is no job to show, so the typed values must survive.
    LoadJobFrom(0, "");
    EXPECT_EQ(Text(INIFILEP_COMMENT), "typed, not saved");
    int page0 = 0;
    GetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(1, 2), page0);
    EXPECT_EQ(page0, 7);
}

// Every file pop-up starts in the folder of the file chosen last in any pop-up, after a restart of
// the program too; the current directory only while there is none, or when it has gone.
TEST_F(JobTest, FilePopupsStartWhereTheLastFileWasChosen) {
    const std::string current = fs::current_path().string();
    // A folder apart from Dir(), held by the test itself, so it is still there after the
    // TearDown() halfway through.
    const tmtest::ScratchDir elsewhere("tm-test-popup");
    // The place is kept in the settings and outlives the program, so one left from before has to
    // be cleared for the first check.
    PutSetting("FilePopups/LastFolder", "");
    // Looks at the latest pop-up and empties the list in the same step, so each check sees the
    // pop-ups since the one before it. The text in brackets makes a pop-up that never came easy to
    // tell from a wrong folder.
    const auto startFolder = [] {
        const auto popups = testseam::TakePopups();
        return popups.empty() ? std::string("(no pop-up)") : popups.back().folder;
    };

    LoadJobFrom(0, "");
    EXPECT_EQ(startFolder(), current);

    // A job file chosen elsewhere: the backup pop-up starts there too.
    WriteFile(elsewhere / "job.ini", JobText().Text());
    LoadJobFrom(1, (elsewhere / "job.ini").string());
    // Cancelled, so it chooses no new folder: the check after the restart still expects
    // `elsewhere`.
    testseam::QueueFileSelect(0, "");
    Commit(FWUDP, FWUDP_READEEPROM);
    EXPECT_EQ(startFolder(), elsewhere.Path().string());

    // The place is kept across starts.
    TearDown();
    // Ending and starting the program within one test stands for the restart; a folder held just
    // in memory might be lost here.
    SetUp();
    LoadJobFrom(0, "");
    EXPECT_EQ(startFolder(), elsewhere.Path().string());

    // A folder that has gone is no place to start.
    fs::create_directories(Dir() / "gone");
    WriteFile(Dir() / "gone" / "job.ini", JobText().Text());
    LoadJobFrom(1, (Dir() / "gone" / "job.ini").string());
    // Removed after it became the last folder. The next pop-up then falls back to the current
    // directory and not to the folder chosen before that one.
    fs::remove_all(Dir() / "gone");
    LoadJobFrom(0, "");
    EXPECT_EQ(startFolder(), current);
}

// The patterns of a pinned job: `*` any text, `?` any one character, the whole text must match.
TEST(JobPins, PatternMatchesTheWholeText) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } rows[] = {
        {.pattern = "", .text = "", .match = true},
        {.pattern = "", .text = "x", .match = false},
        {.pattern = "*", .text = "", .match = true},
        {.pattern = "*", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = true},
        {.pattern = "TESSMARK V4.0 *", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = true},
        {.pattern = "TESSMARK V4.0", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = false},
        {.pattern = "*FW:3.01", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = true},
        {.pattern = "*FW:3.0", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = false},
        {.pattern = "*FW:3.??", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = true},
        {.pattern = "*FW:3.?", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = false},
        {.pattern = "tessmark*", .text = "TESSMARK V4.0", .match = false},  // letter case counts
        {.pattern = "T*SN:0001*FW:*", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = true},
        {.pattern = "T*FW:*SN:*", .text = "TESSMARK V4.0 SN:00012345 FW:3.01", .match = false},
        // The leftmost place of a segment is taken, and what follows still finds its place.
        {.pattern = "*ab*abc", .text = "xxabxabcabc", .match = true},
        {.pattern = "a*a", .text = "a", .match = false},  // head and tail may not overlap
        {.pattern = "a**b", .text = "ab", .match = true},
        {.pattern = "*a?c*", .text = "abbc", .match = false},
        {.pattern = "?", .text = "", .match = false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " / " + row.text);
        EXPECT_EQ(MatchesPattern(row.pattern, row.text), row.match);
    }
    // A pattern made to make a backtracking matcher try every split answers all the same.
    std::string pattern;
    // Forty single letters to be placed among 72 equal ones: there are more than 10^20 ways to
    // choose their places, and none helps, as the text holds no b. Taking the leftmost place for
    // each segment gives the answer after one pass.
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(MatchesPattern(pattern, std::string(72, 'a')));

    // The sensor pads its text: the blanks and the line end around it are not matched.
    EXPECT_EQ(IdentificationForPattern("TESSMARK V4.0 FW:3.01   \r\n"), "TESSMARK V4.0 FW:3.01");
    // Padding alone leaves an empty text, which an empty pattern or one made of stars can match.
    EXPECT_EQ(IdentificationForPattern(" \r\n"), "");
    const std::string hash(64, 'A');
    // A valid pin has 64 hexadecimal digits and comes back in lower case, so hashes can be
    // compared as plain text. Anything else gives an empty result, as the two checks below show
    // with 63 digits and with 64 characters of which the last is a "g".
    EXPECT_EQ(PinnedSha256(hash), std::string(64, 'a'));
    EXPECT_EQ(PinnedSha256(hash.substr(1)), "");
    EXPECT_EQ(PinnedSha256(hash.substr(1) + "g"), "");
}

// The editor writes the pins after the record names, only those that are set: a job without pins
// is written byte for byte as before, and one with them loads back into the editor the same.
TEST_F(JobTest, EditorWritesPinsOnlyWhenSet) {
    const std::string hashP(64, 'a');
    // Ends in upper-case digits to show the change to lower case, both in the saved file and in
    // the field after loading back.
    const std::string hashC = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";
    const struct {
        const char* what;
        std::string sensor, after, shaP, shaC;
        // Each pin has its own key and is left out when its field is empty or blank. With no pin
        // at all the section heading is left out as well.
        std::string pinned;  // what follows the example job's bytes
    } rows[] = {
        {.what = "none", .sensor = "", .after = "", .shaP = "", .shaC = "", .pinned = ""},
        {.what = "blanks only count as none",
         .sensor = "  ",
         .after = "",
         .shaP = " ",
         .shaC = "",
         .pinned = ""},
        {.what = "all four",
         .sensor = "TESSMARK V4.0 SN:*",
         .after = "* FW:3.01",
         .shaP = hashP,
         .shaC = hashC,  // upper-case digits are kept in lower case
         .pinned = "[Pinned]\r\nSensor Identification = \"TESSMARK V4.0 SN:*\"\r\n"
                   "Identification After Update = \"* FW:3.01\"\r\n"
                   "P.S Record File SHA-256 = \"" +
                   hashP + "\"\r\nS Record File SHA-256 = \"" +
                   "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\r\n\r\n"},
        {.what = "the firmware's hash alone",
         .sensor = "",
         .after = "",
         .shaP = "",
         .shaC = hashP,
         .pinned = "[Pinned]\r\nS Record File SHA-256 = \"" + hashP + "\"\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row sets all the fields of the example job again, since the row before has loaded
        // its own file into the editor. The saved text must begin with exactly those bytes.
        ResetTextBox(INIFILEP, INIFILEP_COMMENT, "Sensor update\nrestore pages 0 and 3");
        for (int column = 1; column <= 16; ++column)
            SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(column, 2), -1);
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(1, 2), 0);
        SetTableCellVal(INIFILEP, INIFILEP_PAGETABLE, MakePoint(2, 2), 3);
        SetCtrlVal(INIFILEP, INIFILEP_PROGMEM, 0);
        SetCtrlVal(INIFILEP, INIFILEP_EEBACKUP, 1);
        SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEP, "progmem.s19");
        SetCtrlVal(INIFILEP, INIFILEP_SRECNAMEC, "firmware.s19");
        SetCtrlVal(INIFILEP, INIFILEP_SENSORPATTERN, row.sensor);
        SetCtrlVal(INIFILEP, INIFILEP_AFTERPATTERN, row.after);
        SetCtrlVal(INIFILEP, INIFILEP_SHA256P, row.shaP);
        SetCtrlVal(INIFILEP, INIFILEP_SHA256C, row.shaC);
        // Each row saves to a name of its own, so no question about overwriting comes up.
        const std::string path = PathIn(std::string(row.what) + ".ini");
        testseam::QueueFileSelect(2, path);
        Commit(INIFILEP, INIFILEP_SAVE);
        EXPECT_EQ(ReadFile(path), kExampleJobFile + row.pinned);

        // Fills the four fields with other text, so that a load must also empty those for which
        // the file has no pin.
        for (int control : {INIFILEP_SENSORPATTERN, INIFILEP_AFTERPATTERN, INIFILEP_SHA256P,
                            INIFILEP_SHA256C})
            SetCtrlVal(INIFILEP, control, "changed");
        testseam::QueueFileSelect(1, path);
        Commit(INIFILEP, INIFILEP_LOAD);
        // Takes off the blanks at both ends; a text of blanks alone gives an empty one, which is
        // how such a pin comes back.
        const auto trimmed = [](const std::string& s) {
            const std::size_t a = s.find_first_not_of(' ');
            return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(' ') - a + 1);
        };
        EXPECT_EQ(Text(INIFILEP_SENSORPATTERN), trimmed(row.sensor));
        EXPECT_EQ(Text(INIFILEP_AFTERPATTERN), row.after);
        EXPECT_EQ(Text(INIFILEP_SHA256P), trimmed(row.shaP));
        EXPECT_EQ(Text(INIFILEP_SHA256C), PinnedSha256(trimmed(row.shaC)));
        testseam::TakePopups();
    }

    // A SHA-256 field that holds no SHA-256 is refused before anything is chosen or written.
    SetCtrlVal(INIFILEP, INIFILEP_SHA256P, "");
    SetCtrlVal(INIFILEP, INIFILEP_SHA256C, "abc");
    const std::string path = PathIn("bad-hash.ini");
    // The answer is queued, but the save must stop before it asks for a file: the single pop-up
    // found below is the message.
    testseam::QueueFileSelect(2, path);
    Commit(INIFILEP, INIFILEP_SAVE);
    EXPECT_FALSE(fs::exists(path));
    const auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "message");
    EXPECT_TRUE(Contains(popups[0].text, "firmware file must be 64 hexadecimal digits"))
        << popups[0].text;
}

// At the load, a record file the job pins must have the pinned SHA-256; a pin that is no SHA-256
// or too long a pattern makes the job damaged.
TEST_F(JobTest, PinnedRecordFilesAreCheckedAtTheLoad) {
    // The expected hashes are worked out from this copy, so it must equal what Folder() writes to
    // the last byte.
    const std::string content = "S00600004844521B\r\n";  // what Folder writes
    const std::string right = Sha256Hex(content);
    // A well-formed SHA-256 of a different text, so the rows using it test a changed file and not
    // a malformed pin.
    const std::string other = Sha256Hex(content + "S9030000FC\r\n");
    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Can be put straight behind Text(), which ends with a blank line.
    const auto pinned = [](const std::string& keys) { return "[Pinned]\r\n" + keys + "\r\n"; };
    JobText pmOn;
    pmOn.programMemoryFirst = 1;
    const JobText pmOff;
    // Worded for the firmware file, with the pinned hash first and the actual one second. The
    // program-memory row gets its version by exchanging the name, so both files must be reported
    // in the same words.
    const std::string notPinned = "\nATTENTION! \nThe record file firmware.s19 is not the one the "
                                  "job was made with:\nthe job pins SHA-256 " +
                                  other + "\nthe file has SHA-256 " + right +
                                  "\nFirmware update can not be done!\n";
    const struct {
        std::string what;
        std::string job;
        int ready;
        std::string log;  // "@" stands for the job file's path
    } rows[] = {
        {.what = "both pinned files as made",
         .job = pmOn.Text() + pinned("P.S Record File SHA-256 = \"" + right +
                                     "\"\r\nS Record File SHA-256 = \"" + right + "\""),
         .ready = 1,
         .log = Ok("@", "Sensor update")},
        {.what = "upper-case digits pin the same",
         .job = pmOff.Text() + pinned("S Record File SHA-256 = " + upper),
         .ready = 1,
         .log = Ok("@", "Sensor update")},
        {.what = "firmware changed after the job was made",
         .job = pmOff.Text() + pinned("S Record File SHA-256 = \"" + other + "\""),
         .ready = 0,
         .log = Loaded("@") + notPinned},
        {.what = "program memory changed, switch on",
         .job = pmOn.Text() + pinned("P.S Record File SHA-256 = \"" + other + "\""),
         .ready = 0,
         .log = Loaded("@") + Replaced(notPinned, "file firmware.s19", "file progmem.s19")},
        {.what = "program memory changed, switch off: not looked at",
         .job = pmOff.Text() + pinned("P.S Record File SHA-256 = \"" + other + "\""),
         .ready = 1,
         .log = Ok("@", "Sensor update")},
        {.what = "a hash that is none",
         .job = pmOff.Text() + pinned("S Record File SHA-256 = \"" + right.substr(1) + "\""),
         .ready = 0,
         .log = Replaced(Incomplete("@"), "damaged!\n",
                         "damaged!\nPinned / S Record File SHA-256: not 64 hexadecimal digits\n")},
        {.what = "a pattern too long",
         .job = pmOff.Text() + pinned("Sensor Identification = \"" + std::string(161, '?') + "\""),
         .ready = 0,
         .log = Replaced(Incomplete("@"), "damaged!\n",
                         "damaged!\nPinned / Sensor Identification: longer than 160 bytes\n")},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.what);
        // Both record files are present in every row, so nothing is missing and the pins alone
        // decide the outcome.
        const fs::path dir = Folder("pin" + std::to_string(i), row.job,
                                    {"progmem.s19", "firmware.s19"});
        const std::string path = (dir / "job.ini").string();
        const std::string log = LoadJobFrom(1, path);
        std::string expected = row.log;
        for (std::size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, path);
        EXPECT_EQ(log, expected);
        EXPECT_EQ(JobReady, row.ready);
    }
}

// The editor's button takes the SHA-256 of the record files named in the editor, beside the job
// file last chosen; a file that cannot be read leaves its field as it was and is named.
TEST_F(JobTest, TakeSha256FillsTheFieldsFromTheRecordFiles) {
    JobText job;
    // No such file is made, so the button finds one record file to read and one it cannot.
    job.programMemoryName = "absent.s19";
    const fs::path dir = Folder("take", job.Text(), {"firmware.s19"});
    testseam::QueueFileSelect(1, (dir / "job.ini").string());
    // Besides filling in the names, this makes the test's folder the place of the job file last
    // chosen, where the button looks for the record files.
    Commit(INIFILEP, INIFILEP_LOAD);
    testseam::TakePopups();
    // Typed after the load, which sets this field itself. Finding the text again shows that a
    // failed read does not touch the field.
    SetCtrlVal(INIFILEP, INIFILEP_SHA256P, "as it was");
    Commit(INIFILEP, INIFILEP_TAKESHA256);

    const std::string hash = Sha256Hex(ReadFile(dir / "firmware.s19"));
    EXPECT_EQ(Text(INIFILEP_SHA256C), hash);
    EXPECT_EQ(Text(INIFILEP_SHA256P), "as it was");
    const auto popups = testseam::TakePopups();
    // One message reports both the hash that was taken and the file that could not be read.
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].title, "ATTENTION!");
    EXPECT_TRUE(Contains(popups[0].text, "Firmware file firmware.s19:\n" + hash)) << popups[0].text;
    EXPECT_TRUE(Contains(popups[0].text, "Could not be read (its SHA-256 field is left as it "
                                         "was):\nProgram-memory file " +
                                             (dir / "absent.s19").string()))
        << popups[0].text;
    // Nothing is saved by it.
    EXPECT_EQ(ReadFile(dir / "job.ini"), job.Text());
}
