// The read-out and the restore against the simulated sensor, through the buttons where the button
// flow matters, with one planted fault per fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "com232/com232.h"
#include "com232/frames.h"
#include "gui/panels.h"
#include "platform/settings.h"
#include "platform/testseam.h"
#include "platform/timer.h"
#include "platform/ui.h"
#include "sensor/eeprom.h"
#include "sensor/job.h"
#include "sensor/link.h"
#include "tests/support/app_fixture.h"

namespace fs = std::filesystem;

namespace {

using Cells = std::array<std::uint16_t, 4096>;

// The tests compare whole log texts with EXPECT_EQ, so these constants must match the program's
// output byte for byte, including the spaces before line breaks and the spelling. A changed
// message has to be changed here as well.
const std::string kReadStart = "\nEEPROM data will be read from sensor.\n";
const std::string kReadSuccess = " \nSuccess! \nBackup File has been created! \n";
const std::string kReadFailure = " \nFailure! \nNo Backup File has been created! \n";
const std::string kRestoreStart = "\nEEPROM data will be send to sensor.\n";
const std::string kRestoreSuccess = " \nSuccess! \nBackup File has been saved to EEPROM!\n";
const std::string kRestoreFailure = " \nFailure! \nBackup File has not been saved to EEPROM!\n";
const std::string kReadBack = "\nReading back the written pages.\n";
// A failed exchange logs this same text in both directions. What follows tells them apart:
// kReadFailure after a read-out, kRestoreFailure after a restore.
const std::string kLinkFailure =
    " \nFailure! \nError occured while creating EEPROM backup! \nPlease verify sensor power "
    "supply, connection cables and comport settings! \nTry to establish connection again! \nSEE "
    "MANUAL!!!\n";

// The log gains one dot per completed chunk of 8 cells: 512 for the whole image (4096 / 8), 32 for
// one page of 256. A fault at chunk n, counted from 0, therefore leaves exactly n dots.
std::string Dots(std::size_t n) {
    return std::string(n, '.');
}

// Builds an image in which a cell landing in the wrong place shows up. The multiplier is odd, so i
// * 40503 takes a different value modulo 65536 for each of the 4096 indexes. With seed 7, cell 2
// is 81013 & 0xFFFF = 15477. Two seeds that differ modulo 65536 give images that differ in every
// cell from 2 on.
Cells Distinct(unsigned seed) {
    Cells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + seed) & 0xFFFF);
    // The first two cells pin the ends of the 16-bit range, so a backup holds both the shortest
    // and the longest number. They are the same for every seed, so comparing two images tells
    // nothing about cells 0 and 1.
    cells[0] = 0;
    cells[1] = 65535;
    return cells;
}

// Reads a backup file the plain way: 256 lines of 16 numbers, line o column p = cell 256 p + o.
std::optional<Cells> ReadBackup(const fs::path& path) {
    // Parsed here independently of the program's own loader, so an error shared by its writer and
    // reader cannot hide. The result is nullopt unless the text has 256 lines with 16 numbers
    // each.
    std::istringstream in(ReadFile(path));
    Cells cells{};
    std::string line;
    std::size_t o = 0;
    while (std::getline(in, line)) {
        std::istringstream values(line);
        unsigned v = 0;
        std::size_t p = 0;
        // Extraction stops at the end of the line or at the first word that is not a number. In
        // the second case p usually falls short of 16 and the count check below refuses the file.
        while (values >> v) {
            // Must stand before the store: with o at most 255 and p at most 15 the largest index
            // is 256 * 15 + 255 = 4095, the last cell.
            if (o >= 256 || p >= 16)
                return std::nullopt;
            // The file is transposed against memory: a line runs across the 16 pages at one
            // offset. The third number of the fifth line (p = 2, o = 4) goes to cell 516.
            cells[256 * p++ + o] = static_cast<std::uint16_t>(v);
        }
        if (p != 16)
            return std::nullopt;
        ++o;
    }
    // Catches a file cut off at a line end, where every line present is well formed but there are
    // too few of them.
    if (o != 256)
        return std::nullopt;
    return cells;
}

// A backup file written here, line o column p = cell 256 p + o.
void WriteBackup(const fs::path& path, const Cells& cells) {
    // The counterpart of ReadBackup. Restore tests take their input from here instead of from
    // StoreBackupFile, so a fault in the store cannot make them pass or fail.
    std::string text;
    for (std::size_t o = 0; o < 256; ++o) {
        // The tab goes in front of every column but the first, so a line ends with its last digit
        // and the line break, without a trailing separator.
        for (std::size_t p = 0; p < 16; ++p)
            text += (p ? "\t" : "") + std::to_string(cells[256 * p + o]);
        text += "\n";
    }
    WriteFile(path, text);
}

// Joins two bytes, high byte first, into 16-bit word i of a frame. In the cell requests word 1 is
// the command, word 2 the address and word 3 the cell count. Bytes 4 and 5 holding 0x12 and 0x08
// give address 0x1208, which is page 2, cell 8, since cell n lies at 0x1000 + n. The caller must
// make sure that byte 2 * i + 1 exists.
std::uint16_t Word(const std::vector<std::uint8_t>& frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[2 * i] << 8 | frame[2 * i + 1]);
}

// The frames of one command among what the sensor understood.
std::vector<std::vector<std::uint8_t>> FramesOf(const sim::SimSensor& sensor, std::uint16_t cmd) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& f : sensor.receivedFrames()) {
        // The length is tested first because Word does no bounds check and a shorter frame could
        // end before the command word. Matches are copied in the order of receipt, which the
        // address checks in the tests rely on.
        if (f.size() == 36 && Word(f, 1) == cmd)
            frames.push_back(f);
    }
    return frames;
}

// Asks the panel control and not the BackupPath variable, so a test sees what the user sees.
std::string BackupPathShown() {
    std::string shown;
    GetCtrlVal(FWUDP, FWUDP_BACKUPPATH, shown);
    return shown;
}

// Tests call Start themselves because each picks its own fault and clock speed. Table-driven tests
// run Start and TearDown once per case, which gives every case a fresh start inside one test body.
class EepromTest : public AppTest {
  protected:
    // Resets the globals that one case could leave behind for the next. LinkOk starts at 0 and
    // UpdateGo at 1, the opposite of what success and failure set them to, so a success shows in
    // LinkOk and a failure in UpdateGo. StartApp has to run first, since the popups, the log and
    // the frame count are taken as they stand after it.
    void Start(sim::Fault fault = {}, double clockSpeed = 10.0) {
        StartApp(fault, clockSpeed);
        LinkOk = 0;
        UpdateGo = 1;
        BackupPath.clear();
        // A marker pattern: a cell still holding 0xEEEE afterwards was not touched by the read-out
        // or the load.
        EepromImage.fill(0xEEEE);
        JobReady = 0;
        // -1 names no sensor page, so a restore writes nothing until a test fills in entries.
        // Tests must set the table after Start, or it is wiped here.
        FirmwareJob.PageTable.fill(-1);
        testseam::TakePopups();
        MarkLog();
        framesAtStart = sensor->receivedFrames().size();
    }
    // Counts frames of every kind, but only those after Start. FramesOf, in contrast, looks at
    // everything the sensor has received, so the two together show that no other command was mixed
    // in.
    std::size_t FramesSinceStart() const { return sensor->receivedFrames().size() - framesAtStart; }

    // Read-out through the button into a new file.
    void ReadOutInto(const std::string& path) {
        // The answer must be queued before Commit, because the button's handler asks for the file
        // while Commit runs. The dialog result 2 stands for a new file name, 1 for an existing
        // file, 0 for cancel and -1 for a failed dialog.
        testseam::QueueFileSelect(2, path);
        Commit(FWUDP, FWUDP_READEEPROM);
    }
    // Restore through the button from an existing file, with the job ready.
    void RestoreFrom(const std::string& path) {
        // Without JobReady the button stops before it asks for a file, and the queued answer would
        // not be used. Result 1 is the one value the restore button accepts.
        JobReady = 1;
        testseam::QueueFileSelect(1, path);
        Commit(FWUDP, FWUDP_SAVEEEPROM);
    }

    std::size_t framesAtStart = 0;
};

}  // namespace

// The complete good path: the sensor's cells must arrive unchanged in both the file and
// EepromImage. The log, the flags, the shown path and the request frames are checked along the
// way.
TEST_F(EepromTest, ReadOutWritesTheSensorsEepromCellForCell) {
    Start();
    const Cells cells = Distinct(7);
    sensor->setEeprom(cells);
    const std::string path = PathIn("EEPROM_Backup.dat");
    ReadOutInto(path);

    EXPECT_EQ(NewLog(), kReadStart + Dots(512) + kReadSuccess);
    EXPECT_EQ(LinkOk, 1);
    EXPECT_EQ(UpdateGo, 1);
    EXPECT_EQ(BackupPathShown(), path);
    const auto file = ReadBackup(path);
    // An assertion and not an expectation, because the next line dereferences the optional. The
    // raw file text is printed when it could not be parsed.
    ASSERT_TRUE(file.has_value()) << ReadFile(path);
    EXPECT_EQ(*file, cells);
    EXPECT_EQ(EepromImage, cells);

    // 512 requests for 8 cells each, in ascending address order, and nothing else.
    const auto frames = FramesOf(*sensor, CMD_READ_CELLS);
    ASSERT_EQ(frames.size(), 512u);
    // Equal to the number of read requests, so nothing but read requests was sent.
    EXPECT_EQ(FramesSinceStart(), 512u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        // The addresses run without gaps from 0x1000 for k = 0 to 0x1000 + 4088 = 0x1FF8 for k =
        // 511, whose 8 cells end at 0x1FFF.
        ASSERT_EQ(Word(frames[k], 2), 0x1000 + 8 * k) << "frame " << k;
        ASSERT_EQ(Word(frames[k], 3), 8) << "frame " << k;
    }
    const auto popups = testseam::TakePopups();
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].kind, "file");
    EXPECT_EQ(popups[0].title, "Select EEPROM Backup File ");
    EXPECT_EQ(popups[0].text, "EEPROM_Backup.dat");
    // The buttons are usable again, and no temporary file is left beside the backup.
    int dimmed = -1;
    GetCtrlAttribute(FWUDP, FWUDP_READEEPROM, ATTR_DIMMED, dimmed);
    EXPECT_EQ(dimmed, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
}

TEST_F(EepromTest, ReadOutButtonChoices) {
    const std::string old = "old content\n";
    // Pairs each dialog result with the answer to the overwrite question. That question comes up
    // only for an existing file (result 1), and just one of the four cases leads to a read-out.
    const struct {
        const char* name;
        int dialog;
        int confirm;  // -1: no question expected
        std::string log;
        bool reads;
    } cases[] = {
        {.name = "cancelled",
         .dialog = 0,
         .confirm = -1,
         .log = "\nATTENTION! \nNo EEPROM Backup file was choosen! \nEEPROM Backup will not be "
                "done! \n",
         .reads = false},
        {.name = "dialog failed",
         .dialog = -1,
         .confirm = -1,
         .log = "\nATTENTION! \nNo EEPROM Backup file was choosen! \nEEPROM Backup will not be "
                "done! \n",
         .reads = false},
        {.name = "existing file, No",
         .dialog = 1,
         .confirm = 0,
         .log =
             " \nFailure! \nNo Backup File has been created! \nEEPROM Backup will not be done! \n",
         .reads = false},
        {.name = "existing file, Yes",
         .dialog = 1,
         .confirm = 1,
         .log = kReadStart + Dots(512) + kReadSuccess,
         .reads = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const Cells cells = Distinct(99);
        sensor->setEeprom(cells);
        const std::string path = PathIn("existing.dat");
        // The file is there in every case, also in those without a read-out, so that its unchanged
        // content can be checked afterwards.
        WriteFile(path, old);
        testseam::QueueFileSelect(c.dialog, path);
        // An answer is queued only where the question is expected, so none is left over for a
        // later case. The popup count below then shows whether the question really came up.
        if (c.confirm >= 0)
            testseam::QueueConfirm(c.confirm);
        Commit(FWUDP, FWUDP_READEEPROM);
        EXPECT_EQ(NewLog(), c.log);
        const auto popups = testseam::TakePopups();
        // Has to be an assertion: popups[1] is read below when a question was expected.
        ASSERT_EQ(popups.size(), c.confirm >= 0 ? 2u : 1u);
        if (c.confirm >= 0) {
            EXPECT_EQ(popups[1].title, "ATTENTION!");
            EXPECT_EQ(popups[1].text, "File already exist! \nDo you want to select existing file?");
        }
        // ReadBackup returns nullopt for a malformed file, and that compares unequal to the cells.
        // Remains of the old text would therefore fail this check too.
        if (c.reads) {
            // The old file is replaced completely.
            EXPECT_EQ(ReadBackup(path), cells);
        } else {
            EXPECT_EQ(FramesSinceStart(), 0u);
            EXPECT_EQ(ReadFile(path), old);
        }
        // Ends the case so that the next Start begins anew. The test framework calls TearDown
        // again after the body, so the fixture must bear two calls in a row.
        TearDown();
    }
}

// A failure at the very last chunk: no file is written, the older one stays, and the image holds
// the new cells up to the failing chunk.
TEST_F(EepromTest, FailureAtLastChunkLeavesOlderFile) {
    // Frames are counted from 0 per command, so 511 is the last of the 512 read requests.
    // Everything before it succeeds, which is the latest point at which the link can still spoil
    // the read-out.
    Start({.kind = sim::FaultKind::NoReply, .command = CMD_READ_CELLS, .atFrame = 511});
    const Cells cells = Distinct(3);
    sensor->setEeprom(cells);
    const std::string path = PathIn("EEPROM_Backup.dat");
    const std::string older = "older backup\n";
    WriteFile(path, older);
    // ReadEEPROM is called directly, without the button and its file dialog, so the path the
    // dialog would have set is assigned by hand.
    BackupPath = path;
    ReadEEPROM();
    EXPECT_EQ(NewLog(), kReadStart + Dots(511) + kLinkFailure + kReadFailure);
    EXPECT_EQ(LinkOk, 0);
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_EQ(ReadFile(path), older);
    // 511 good chunks of 8 cells make 4088, so cells 0 to 4087 are new and the last 8 still hold
    // the marker from Start.
    for (std::size_t i = 0; i < 4088; ++i) ASSERT_EQ(EepromImage[i], cells[i]) << "cell " << i;
    for (std::size_t i = 4088; i < 4096; ++i) EXPECT_EQ(EepromImage[i], 0xEEEE) << "cell " << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
}

// Each fault planted at chunk 100 (page 3, chunk 4) of a read-out.
TEST_F(EepromTest, ReadOutFaults) {
    using K = sim::FaultKind;
    // The fault rows leave out the command and the frame, which the loop fills in alike for all of
    // them. The two late replies lie half a second on either side of the 3 s limit: 2.5 s must be
    // accepted, 3.5 s must not.
    const struct {
        const char* name;
        sim::Fault fault;
        double clockSpeed;
        bool good;
    } cases[] = {
        {.name = "no reply", .fault = {.kind = K::NoReply}, .clockSpeed = 10, .good = false},
        {.name = "late within 3 s",
         .fault = {.kind = K::LateReply, .delaySeconds = 2.5},
         .clockSpeed = 2,
         .good = true},
        {.name = "late after 3 s",
         .fault = {.kind = K::LateReply, .delaySeconds = 3.5},
         .clockSpeed = 2,
         .good = false},
        {.name = "in pieces", .fault = {.kind = K::ReplyInPieces}, .clockSpeed = 10, .good = true},
        {.name = "stray byte ahead",
         .fault = {.kind = K::ExtraBytes},
         .clockSpeed = 10,
         .good = false},
        {.name = "byte missing",
         .fault = {.kind = K::MissingBytes},
         .clockSpeed = 10,
         .good = false},
        {.name = "wrong header",
         .fault = {.kind = K::WrongHeader},
         .clockSpeed = 10,
         .good = false},
        {.name = "wrong command echo",
         .fault = {.kind = K::WrongEcho},
         .clockSpeed = 10,
         .good = false},
        {.name = "line gone", .fault = {.kind = K::LineGone}, .clockSpeed = 10, .good = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Fault fault = c.fault;
        fault.command = CMD_READ_CELLS;
        // Chunks 0 to 99 are answered normally, which gives the 100 dots expected on failure. The
        // failing request itself is still received by the sensor, hence 101 frames. Its address is
        // 0x1000 + 800 = 0x1320.
        fault.atFrame = 100;
        Start(fault, c.clockSpeed);
        const std::string path = PathIn("EEPROM_Backup.dat");
        BackupPath = path;
        // Timer is the program's own clock, so the bound on the failing cases is in the same
        // seconds as the reply time-out.
        const double start = Timer();
        ReadEEPROM();
        const double took = Timer() - start;
        if (c.good) {
            EXPECT_EQ(NewLog(), kReadStart + Dots(512) + kReadSuccess);
            EXPECT_EQ(LinkOk, 1);
            // No known cells were planted in the sensor here, so the check covers the form of the
            // file and not its values.
            EXPECT_TRUE(ReadBackup(path).has_value());
        } else {
            EXPECT_EQ(NewLog(), kReadStart + Dots(100) + kLinkFailure + kReadFailure);
            EXPECT_EQ(LinkOk, 0);
            EXPECT_EQ(UpdateGo, 0);
            EXPECT_FALSE(fs::exists(path));
            // No further frame after the failing one.
            EXPECT_EQ(FramesOf(*sensor, CMD_READ_CELLS).size(), 101u);
            // The failing chunk ends with its reply time-out; nothing waits for a gone line.
            EXPECT_LT(took, 8.0);
        }
        if (c.fault.kind == K::LineGone) {
            // The program goes on, and the next connect finds no sensor.
            ConnectSensor();
            const std::string log = NewLog();
            EXPECT_TRUE(log.ends_with("CONNECTION FAILURE \n")) << log;
        }
        TearDown();
    }
}

// The page table: entry 3 = 7, entries 0 and 5 both = 2, 65539 counts as page 3, and entries
// outside 0..15 are skipped.
TEST_F(EepromTest, RestoreWritesEachNamedPageToItsTarget) {
    // The index into the table is the page in the backup, the value is the page in the sensor. In
    // the first case entry 6 is 65539, whose low 16 bits give page 3, while 16, 255 and -1 fall
    // outside. Entries 0 and 5 both name page 2: it is prepared and written twice, and the later
    // entry wins, hence {2, 5}. The read-back covers page 2 once, and in address order instead of
    // table order.
    const struct {
        const char* name;
        std::array<std::int32_t, 16> table;
        std::vector<std::uint16_t> prepared;       // base addresses, in order
        std::vector<std::pair<int, int>> written;  // (sensor page, backup page) in the end
        std::vector<std::uint16_t> readBack;       // base addresses, in order
    } cases[] = {
        {.name = "mapped",
         .table = {2, 16, 255, 7, -1, 2, 65539, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         .prepared = {0x1200, 0x1700, 0x1200, 0x1300},
         .written = {{2, 5}, {7, 3}, {3, 6}},
         .readBack = {0x1200, 0x1300, 0x1700}},
        {.name = "nothing in range",
         .table = {16, 255, -1, 65535, 256, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
         .prepared = {},
         .written = {},
         .readBack = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        // The two images differ from cell 2 on, so a page that came from the backup can be told
        // from one the sensor held before.
        const Cells sensorBefore = Distinct(11);
        const Cells backup = Distinct(5000);
        sensor->setEeprom(sensorBefore);
        const std::string path = PathIn("backup.dat");
        WriteBackup(path, backup);
        FirmwareJob.PageTable = c.table;
        RestoreFrom(path);

        // One prepare per table entry in range, so a page named twice counts twice: 4 prepares and
        // 128 dots in the first case. With no page in range the read-back text is missing too, yet
        // the restore still counts as a success.
        const std::size_t pages = c.prepared.size();
        EXPECT_EQ(NewLog(), kRestoreStart + Dots(32 * pages) + (pages > 0 ? kReadBack : "") +
                                kRestoreSuccess);
        EXPECT_EQ(LinkOk, 1);
        EXPECT_EQ(BackupPathShown(), path);
        // The whole file is loaded into the image, including the pages that the table does not
        // send anywhere.
        EXPECT_EQ(EepromImage, backup);

        const auto prepares = FramesOf(*sensor, CMD_PREPARE_PAGE);
        ASSERT_EQ(prepares.size(), pages);
        for (std::size_t k = 0; k < pages; ++k) EXPECT_EQ(Word(prepares[k], 2), c.prepared[k]);
        const auto writes = FramesOf(*sensor, CMD_WRITE_CELLS);
        ASSERT_EQ(writes.size(), 32 * pages);
        for (std::size_t k = 0; k < writes.size(); ++k) {
            // Write k belongs to the page prepared as number k / 32 and is chunk k % 32 in it. For
            // k = 70 that is the third page, chunk 6: 0x1200 + 48 = 0x1230.
            ASSERT_EQ(Word(writes[k], 2), c.prepared[k / 32] + 8 * (k % 32)) << "frame " << k;
            ASSERT_EQ(Word(writes[k], 3), 8) << "frame " << k;
        }
        // Each page written is read back once, after the last write, in address order.
        const auto reads = FramesOf(*sensor, CMD_READ_CELLS);
        // Fewer reads than writes where a page was written twice: 3 * 32 = 96 reads against 128
        // writes in the first case.
        ASSERT_EQ(reads.size(), 32 * c.readBack.size());
        for (std::size_t k = 0; k < reads.size(); ++k)
            ASSERT_EQ(Word(reads[k], 2), c.readBack[k / 32] + 8 * (k % 32)) << "frame " << k;
        // The restart is sent in the empty case as well, where no page was written.
        EXPECT_EQ(sensor->restarts(), 1);

        // Starts from the sensor's former cells, so the comparison also proves that pages outside
        // the table kept theirs.
        Cells expected = sensorBefore;
        for (const auto& [target, source] : c.written) {
            for (std::size_t o = 0; o < 256; ++o)
                expected[256 * target + o] = backup[256 * source + o];
        }
        EXPECT_EQ(sensor->eeprom(), expected);
        TearDown();
    }
}

// Both refusals happen in the button handler. The table names a valid page in every entry, so a
// restore that started in spite of them would show up as frames.
TEST_F(EepromTest, RestoreButtonNeedsJobAndExistingFile) {
    Start();
    const std::string path = PathIn("backup.dat");
    WriteBackup(path, Distinct(1));
    FirmwareJob.PageTable.fill(0);

    Commit(FWUDP, FWUDP_SAVEEEPROM);  // JobReady is 0
    EXPECT_EQ(NewLog(), " \nATTENTION! \nNo Firmware file was specified. \n");
    // An empty popup list shows that the missing job is noticed before the file dialog opens.
    EXPECT_TRUE(testseam::TakePopups().empty());

    const std::string refused =
        "\nATTENTION! \nNo existing EEPROM Backup file was choosen! \nEEPROM Saving will not be "
        "done! \n";
    JobReady = 1;
    // Everything but 1 is refused. Result 2 means a new name, and it is turned down even though a
    // usable backup lies at that path.
    for (int result : {2, 0, -1}) {
        SCOPED_TRACE(result);
        testseam::QueueFileSelect(result, path);
        Commit(FWUDP, FWUDP_SAVEEEPROM);
        // NewLog hands out just the text added since the last call, so the refusal of one round
        // does not show up in the next.
        EXPECT_EQ(NewLog(), refused);
        EXPECT_EQ(testseam::TakePopups().size(), 1u);
    }
    EXPECT_EQ(FramesSinceStart(), 0u);
}

// Each fault planted in a restore of one page (entry 0 = 0): prepare frame 0, write frame 10 or
// the restart.
TEST_F(EepromTest, RestoreFaults) {
    using K = sim::FaultKind;
    // The two restart failures end differently. Without a reply the restore still counts as a
    // success, since the cells were already read back. With a wrong acknowledgement it is reported
    // as failed.
    const std::string noRestartReply = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET!";
    const std::string restartRefused = "\nCONNECTION FAILURE \nWaiting for HARDWARE RESET \n";
    const std::string linkFailed = kLinkFailure + kRestoreFailure;
    const Cells sensorBefore = Distinct(8);
    // The seeds are 792 apart, so all 8 cells of a lost write differ from the backup and the
    // expected count is exact. Cell 80 is 28984 in the sensor and 29776 in the backup.
    const Cells backup = Distinct(800);
    // Write frame 10 carries cells 80 .. 87 of page 0.
    const std::string notStored =
        "\nThe sensor does not hold what was written: sensor page 0, cell 80 "
        "(address 0x1050): sensor " +
        std::to_string(sensorBefore[80]) + ", backup " + std::to_string(backup[80]) +
        "; 8 cells differ in all.\n";
    // The dots in the expected text show how far the restore came: none when the prepare fails, 10
    // when write frame 10 fails, 32 from the read-back on. A fault before the restart must leave
    // all three numbers at 0. After a wrong acknowledgement the sensor has restarted all the same,
    // so restarts is 1, and updateGo stays 1 while linkOk is 0.
    const struct {
        const char* name;
        sim::Fault fault;
        double clockSpeed;
        std::string end;  // the log after the start text
        std::uint16_t linkOk;
        std::uint16_t updateGo;
        int restarts;
    } cases[] = {
        {.name = "prepare: no reply",
         .fault = {.kind = K::NoReply, .command = CMD_PREPARE_PAGE, .atFrame = 0},
         .clockSpeed = 10,
         .end = linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "prepare: late within 3 s",
         .fault =
             {.kind = K::LateReply, .command = CMD_PREPARE_PAGE, .atFrame = 0, .delaySeconds = 2.5},
         .clockSpeed = 2,
         .end = Dots(32) + kReadBack + kRestoreSuccess,
         .linkOk = 1,
         .updateGo = 1,
         .restarts = 1},
        // Byte 9 is not among the bytes a prepare reply must echo.
        {.name = "prepare: other payload",
         .fault = {.kind = K::WrongEcho, .command = CMD_PREPARE_PAGE, .atFrame = 0},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + kRestoreSuccess,
         .linkOk = 1,
         .updateGo = 1,
         .restarts = 1},
        {.name = "write: no reply",
         .fault = {.kind = K::NoReply, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: late after 3 s",
         .fault =
             {.kind = K::LateReply, .command = CMD_WRITE_CELLS, .atFrame = 10, .delaySeconds = 3.5},
         .clockSpeed = 2,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: in pieces",
         .fault = {.kind = K::ReplyInPieces, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + kRestoreSuccess,
         .linkOk = 1,
         .updateGo = 1,
         .restarts = 1},
        {.name = "write: stray byte",
         .fault = {.kind = K::ExtraBytes, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: byte missing",
         .fault = {.kind = K::MissingBytes, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: wrong header",
         .fault = {.kind = K::WrongHeader, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: wrong echo",
         .fault = {.kind = K::WrongEcho, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "write: line gone",
         .fault = {.kind = K::LineGone, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(10) + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        // The echo was right, the cells were not stored: only the read-back sees it.
        {.name = "write: not stored",
         .fault = {.kind = K::WriteNotStored, .command = CMD_WRITE_CELLS, .atFrame = 10},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + notStored + kRestoreFailure,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "read-back: no reply",
         .fault = {.kind = K::NoReply, .command = CMD_READ_CELLS, .atFrame = 5},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "read-back: wrong header",
         .fault = {.kind = K::WrongHeader, .command = CMD_READ_CELLS, .atFrame = 31},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + linkFailed,
         .linkOk = 0,
         .updateGo = 0,
         .restarts = 0},
        {.name = "restart: wrong acknowledgement",
         .fault = {.kind = K::WrongAck, .command = CMD_RESTART, .atFrame = 0},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + restartRefused + kRestoreFailure,
         .linkOk = 0,
         .updateGo = 1,
         .restarts = 1},
        {.name = "restart: no reply",
         .fault = {.kind = K::NoReply, .command = CMD_RESTART, .atFrame = 0},
         .clockSpeed = 10,
         .end = Dots(32) + kReadBack + noRestartReply + kRestoreSuccess,
         .linkOk = 1,
         .updateGo = 1,
         .restarts = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.fault, c.clockSpeed);
        sensor->setEeprom(sensorBefore);
        const std::string path = PathIn("backup.dat");
        WriteBackup(path, backup);
        // The other entries are still -1 from Start, so exactly one page is prepared, written and
        // read back.
        FirmwareJob.PageTable[0] = 0;
        BackupPath = path;
        SaveEEPROM();
        EXPECT_EQ(NewLog(), kRestoreStart + c.end);
        EXPECT_EQ(LinkOk, c.linkOk);
        EXPECT_EQ(UpdateGo, c.updateGo);
        EXPECT_EQ(sensor->restarts(), c.restarts);
        // Selects the cases that broke off before the restart. The refused restart also leaves
        // LinkOk at 0, but the sensor counted it, so it is left out here.
        if (c.linkOk == 0 && c.restarts == 0) {
            // Nothing was sent after the failing frame.
            const bool atWrite =
                c.fault.command == CMD_WRITE_CELLS && c.fault.kind != K::WriteNotStored;
            const bool atPrepare = c.fault.command == CMD_PREPARE_PAGE;
            // Write frames 0 to 10 make 11 when a write fails. A lost write that was echoed does
            // not stop the writing, so it belongs with the read-back faults at 32.
            EXPECT_EQ(FramesOf(*sensor, CMD_WRITE_CELLS).size(), atWrite     ? 11u
                                                                 : atPrepare ? 0u
                                                                             : 32u);
            // A fault at read frame n means n + 1 requests, 6 and 32 in the table. For a write
            // that was not stored the whole page is read before the restore fails, hence 32.
            const std::size_t reads = c.fault.command == CMD_READ_CELLS ? c.fault.atFrame + 1
                                      : atWrite || atPrepare            ? 0
                                                                        : 32;
            EXPECT_EQ(FramesOf(*sensor, CMD_READ_CELLS).size(), reads);
            EXPECT_EQ(sensor->receivedFrames().back().size(), 36u);
        }
        TearDown();
    }
}

// A backup file that cannot be loaded completely: nothing goes to the sensor, the image keeps its
// cells, and the log names the file and what is wrong with it.
TEST_F(EepromTest, RestoreRefusesIncompleteBackupFile) {
    // Every line repeats its own index 16 times. That makes "128\t" first occur at the start of
    // the 129th line, so cutting there leaves 128 lines with 2048 values.
    std::string good;
    for (int o = 0; o < 256; ++o) {
        for (int p = 0; p < 16; ++p) good += (p ? "\t" : "") + std::to_string(o);
        good += "\n";
    }
    // Lines are numbered from 1 here, as in the messages the program logs. Each bad value stands
    // in the sixteenth column behind 15 valid numbers, so the complaint must name the last word of
    // the line.
    auto lineReplaced = [&](int number, const std::string& content) {
        std::istringstream in(good);
        std::string out, line;
        for (int n = 1; std::getline(in, line); ++n) out += (n == number ? content : line) + "\n";
        return out;
    };
    // "<dir>" is not file content but a marker that asks the loop for a directory at the path.
    const struct {
        const char* name;
        std::optional<std::string> content;  // nullopt: the file does not exist
        std::string why;
    } cases[] = {
        {.name = "missing", .content = std::nullopt, .why = "the file does not exist"},
        {.name = "a directory", .content = std::string("<dir>"), .why = "it is not a file"},
        {.name = "fewer values",
         .content = good.substr(0, good.find("128\t")),
         .why = "it holds 2048 values, 4096 expected"},
        {.name = "not a number",
         .content = lineReplaced(7, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x16"),
         .why = "line 7 holds \"x16\", which is not a number"},
        {.name = "above 65535",
         .content = lineReplaced(200, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 70000"),
         .why = "line 200 holds 70000, which is above 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const std::string path = PathIn("backup.dat");
        // Must be tested first: the marker is also a content that is present, and the next branch
        // would write it into an ordinary file.
        if (c.content == "<dir>")
            fs::create_directory(path);
        else if (c.content)
            WriteFile(path, *c.content);
        FirmwareJob.PageTable.fill(0);
        RestoreFrom(path);
        // The restore's start text is absent, since the file is checked before the restore
        // announces itself.
        EXPECT_EQ(NewLog(),
                  "\nBackup File " + path + " cannot be used: " + c.why + ".\n" + kRestoreFailure);
        EXPECT_EQ(LinkOk, 0);
        EXPECT_EQ(UpdateGo, 0);
        EXPECT_EQ(FramesSinceStart(), 0u);
        for (std::uint16_t cell : EepromImage) ASSERT_EQ(cell, 0xEEEE);
        TearDown();
    }
}

// A read-out that cannot store its file: the failure is reported with the file, the update must
// not go on, and whatever was at the path stays as it was.
TEST_F(EepromTest, ReadOutReportsAStoreThatFailed) {
    const struct {
        const char* name;
        std::string leaf;
        std::string why;
    } cases[] = {
        {.name = "directory in the way",
         .leaf = "taken",
         .why = "a directory of that name is in the way"},
        {.name = "no such directory",
         .leaf = "missing/EEPROM_Backup.dat",
         .why = "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        // Made in both cases, so the folder holds exactly one entry at the end whichever case
        // runs.
        fs::create_directory(PathIn("taken"));
        BackupPath = PathIn(c.leaf);
        ReadEEPROM();
        // All 512 dots appear because the sensor is read completely before the file is written. A
        // failed store still leaves LinkOk at 0, although the link itself worked.
        EXPECT_EQ(NewLog(), kReadStart + Dots(512) + "\nBackup File " + BackupPath +
                                " could not be written: " + c.why + ".\n" + kReadFailure);
        EXPECT_EQ(LinkOk, 0);
        EXPECT_EQ(UpdateGo, 0);
        EXPECT_TRUE(fs::is_directory(PathIn("taken")));
        EXPECT_TRUE(fs::is_empty(PathIn("taken")));
        // The store must not create missing folders on its own.
        EXPECT_FALSE(fs::exists(PathIn("missing")));
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
        TearDown();
    }
}

// A disk that fills up while the file is written (a file size limit stands in for it): the older
// backup stays as it was, and no partial file is left.
TEST_F(EepromTest, FullDiskLeavesTheOlderBackup) {
    Start();
    const std::string path = PathIn("EEPROM_Backup.dat");
    const std::string older = "older backup\n";
    WriteFile(path, older);
    BackupPath = path;
    // StoreBackupFile takes its cells from EepromImage and its target from BackupPath, so both are
    // set by hand and no sensor traffic is needed.
    EepromImage = Distinct(4);

    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it turns
    // into a failed write with the error "File too large", so this must come before the limit is
    // set.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // A backup needs at least 8192 bytes, 4096 numbers of one digit or more plus a separator each,
    // so the limit strikes in the middle of the file. Only the soft limit is lowered, which allows
    // it to be raised again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string why;
    const bool stored = StoreBackupFile(why);
    // The limit holds for the whole process, so it is lifted before the checks, which may produce
    // output, and before the second store.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(stored);
    EXPECT_EQ(why, "File too large");
    EXPECT_EQ(ReadFile(path), older);
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);

    // The same store with room to spare replaces the older file.
    ASSERT_TRUE(StoreBackupFile(why)) << why;
    EXPECT_EQ(ReadBackup(path), Distinct(4));
}

// A backup file marked read-only is refused, also when the tool runs as root, with the texts of a
// store that failed; the update must not go on, and the file keeps its content.
TEST_F(EepromTest, ReadOutRefusesAReadOnlyBackupFile) {
    Start();
    const std::string path = PathIn("EEPROM_Backup.dat");
    const std::string older = "older backup\n";
    WriteFile(path, older);
    // Write permission on the file is not needed to replace it by a rename, and root passes
    // permission checks anyway. The refusal therefore has to come from looking at the mode bits.
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    BackupPath = path;
    ReadEEPROM();
    EXPECT_EQ(NewLog(), kReadStart + Dots(512) + "\nBackup File " + path +
                            " could not be written: Permission denied.\n" + kReadFailure);
    EXPECT_EQ(LinkOk, 0);
    EXPECT_EQ(UpdateGo, 0);
    EXPECT_EQ(ReadFile(path), older);
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 1);
}

// The backup path is a link to a file in another folder, readable by its owner only, and links
// to a victim file stand under the names the temporary file once had: the store replaces the file
// behind the link, which keeps its bits, the link stays a link and the victim is never opened.
TEST_F(EepromTest, StoreWritesThroughALinkKeepsTheBitsAndOpensNoPlantedName) {
    Start();
    const fs::path real = Dir() / "kept" / "EEPROM_Backup.dat";
    fs::create_directories(real.parent_path());
    WriteFile(real, "older backup\n");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    const fs::path link = Dir() / "EEPROM_Backup.dat";
    // The target is relative and is resolved from the folder of the link, not from the working
    // directory. It is compared as text further down, so it must stay in this form.
    fs::create_symlink("kept/EEPROM_Backup.dat", link);
    WriteFile(Dir() / "victim", "precious");
    // The names are planted in both folders, since a temporary file could be made beside the link
    // or beside the real file. Opening one of them for writing would follow the link and change
    // the victim.
    for (const char* planted : {"EEPROM_Backup.dat.tmp", "EEPROM_Backup.dat.tmp1"}) {
        fs::create_symlink(Dir() / "victim", Dir() / planted);
        fs::create_symlink(Dir() / "victim", real.parent_path() / planted);
    }
    BackupPath = link.string();
    EepromImage = Distinct(9);

    std::string why;
    ASSERT_TRUE(StoreBackupFile(why)) << why;
    EXPECT_EQ(ReadBackup(real), Distinct(9));
    // A newly created file gets its bits from the creation mode and the umask, so 0600 on the
    // replacement shows that they were carried over.
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Renaming a new file onto the link's own path would put an ordinary file in place of the
    // link. The store has to resolve the link first.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "kept/EEPROM_Backup.dat");
    EXPECT_EQ(ReadFile(Dir() / "victim"), "precious");
    // Nothing but what was there: no temporary file is left on either side.
    EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 5);
    // The folder behind the link holds the backup and two planted links. The outer folder has five
    // entries: the folder kept, the link, the victim and two planted links.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
              3);
}

// With the read-back switched off by its setting, a write that was echoed but not stored goes
// unnoticed: no read request follows the writes, and the restore ends as it always did.
TEST_F(EepromTest, ReadBackSwitchedOffSendsNoReadRequest) {
    // Write frame 3 carries cells 24 to 31 of the one page restored. With entry 4 = 4 these are
    // cells 1048 to 1055 of the sensor.
    Start({.kind = sim::FaultKind::WriteNotStored, .command = CMD_WRITE_CELLS, .atFrame = 3});
    ASSERT_EQ(PutSetting(READ_BACK_SETTING, "0"), 0);
    const Cells sensorBefore = Distinct(21);
    sensor->setEeprom(sensorBefore);
    const std::string path = PathIn("backup.dat");
    WriteBackup(path, Distinct(2100));
    FirmwareJob.PageTable[4] = 4;
    BackupPath = path;
    SaveEEPROM();
    // Put back before the checks, so that a failing one cannot leave the read-back switched off
    // for later tests.
    PutSetting(READ_BACK_SETTING, "1");

    EXPECT_EQ(NewLog(), kRestoreStart + Dots(32) + kRestoreSuccess);
    EXPECT_EQ(LinkOk, 1);
    EXPECT_EQ(FramesOf(*sensor, CMD_READ_CELLS).size(), 0u);
    EXPECT_EQ(sensor->restarts(), 1);
    // The old value proves that the fault really took effect. Otherwise the success text above
    // would be what a faultless restore logs as well.
    EXPECT_EQ(sensor->eeprom()[256 * 4 + 24], sensorBefore[256 * 4 + 24]);  // frame 3, not stored
}
