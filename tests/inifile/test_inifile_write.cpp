// Writing: puts, the exact bytes of a written file, round trips, and replacing a file safely.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "ini_test_util.h"
#include "inifile/inifile.h"
#include "tests/example_job.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#ifdef __linux__
#include <linux/fs.h>
#endif
#endif

namespace {

namespace fs = std::filesystem;
using initest::Dump;
using initest::Parse;
using initest::ReadBytes;
using initest::WriteBytes;

// The values of one job, and the save and load sequences of the job editor on top of the puts
// and gets.
struct Job {
    std::string comment;
    // Starts at zero, so a page that LoadJob cannot read stays 0 next to its failed expectation.
    // That differs from the -1 which ExampleJob stores in most pages.
    std::array<std::int32_t, 16> pages{};
    std::int32_t programMemoryFirst = 0;
    std::int32_t createEepromBackup = 0;
    std::string programMemoryRecordName;
    std::string firmwareRecordName;
};

// Builds the document from nothing, so sections and tags end up in the order of the calls below.
// That order is the file layout compared byte for byte with kExampleJobFile, and moving a put
// breaks those tests. The checks are EXPECT because the ASSERT macros return without a value,
// which a function with a result does not allow.
std::unique_ptr<IniDocument> JobDocument(const Job& job) {
    auto document = CreateIniDocument();
    EXPECT_EQ(PutIniString(document.get(), "Comment", "Comment", job.comment), 0);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(PutIniInt(document.get(), "Page", "Page " + std::to_string(i), job.pages[i]), 0);
    }
    EXPECT_EQ(
        PutIniInt(document.get(), "Program Memory", "Program Memory First", job.programMemoryFirst),
        0);
    EXPECT_EQ(PutIniInt(document.get(), "EEPROM", "Create EEPROM Backup", job.createEepromBackup),
              0);
    EXPECT_EQ(
        PutIniString(document.get(), "File Names", "P.S Record File", job.programMemoryRecordName),
        0);
    EXPECT_EQ(PutIniString(document.get(), "File Names", "S Record File", job.firmwareRecordName),
              0);
    return document;
}

// Counterpart of JobDocument: it asks for the same sections and tags, and each get must report 1.
// A tag changed in one of the two has to be changed in the other.
Job LoadJob(const IniDocument* document) {
    Job job;
    // Size 512 returns at most 511 bytes of comment, and the 100 used for the two file names
    // returns at most 99. Longer texts would be cut without an error, so test jobs have to stay
    // within these lengths to compare equal.
    EXPECT_EQ(GetIniString(document, "Comment", "Comment", job.comment, 512), 1);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(GetIniInt(document, "Page", "Page " + std::to_string(i), job.pages[i]), 1) << i;
    }
    EXPECT_EQ(GetIniInt(document, "Program Memory", "Program Memory First", job.programMemoryFirst),
              1);
    EXPECT_EQ(GetIniInt(document, "EEPROM", "Create EEPROM Backup", job.createEepromBackup), 1);
    EXPECT_EQ(
        GetIniString(document, "File Names", "P.S Record File", job.programMemoryRecordName, 100),
        1);
    EXPECT_EQ(GetIniString(document, "File Names", "S Record File", job.firmwareRecordName, 100),
              1);
    return job;
}

// The values behind kExampleJobFile; a change here needs the same change in that text. The line
// feed in the comment makes the file show an escape, and the pages cover -1, zero and a positive
// number.
Job ExampleJob() {
    Job job;
    job.comment = "Sensor update\nrestore pages 0 and 3";
    job.pages.fill(-1);
    job.pages[0] = 0;
    job.pages[1] = 3;
    job.programMemoryFirst = 0;
    job.createEepromBackup = 1;
    job.programMemoryRecordName = "progmem.s19";
    job.firmwareRecordName = "firmware.s19";
    return job;
}

// Gives the file text without touching the disk, so layout tests can compare strings directly.
std::string Written(const IniDocument* document) {
    std::string text;
    EXPECT_EQ(WriteIniString(document, text), 0);
    return text;
}

// ---- Puts ---------------------------------------------------------------------------------------

TEST(IniPut, PlacesEntries) {
    // Each case reads start, applies its puts and compares the dump. In the replace case both A =
    // 1 and a = 3 match the tag: the first becomes 9 where it stands and the other disappears, so
    // that a later get cannot meet an old value.
    struct {
        const char* what;
        const char* start;
        // The results of the puts are not looked at inside these functions; a refused put would
        // show as an entry missing from the dump.
        std::function<void(IniDocument*)> puts;
        const char* expected;
    } cases[] = {
        {.what = "a new document keeps put order",
         .start = "",
         .puts =
             [](IniDocument* d) {
                 PutIniString(d, "S", "A", "x");
                 PutIniInt(d, "T", "B", 1);
                 // The lower case s finds the section S made by the first put. C joins it ahead of
                 // T, and the section keeps the spelling it was created with.
                 PutIniInt(d, "s", "C", 2);
             },
         .expected = "[S]A=\"x\",C=2\n[T]B=1\n"},
        {.what = "a put replaces every matching entry in the place of the first",
         .start = "[S]\r\nA = 1\r\nB = 2\r\na = 3\r\nC = 4\r\n",
         .puts = [](IniDocument* d) { PutIniInt(d, "S", " A ", 9); },
         .expected = "[S]A=9,B=2,C=4\n"},
        {.what = "a put goes to the first section of that name",
         .start = "[S]\r\nA=1\r\n[s]\r\nA=2\r\n",
         .puts =
             [](IniDocument* d) {
                 PutIniInt(d, "s", "A", 5);
                 PutIniInt(d, "S", "B", 6);
             },
         .expected = "[S]A=5,B=6\n[s]A=2\n"},
        {.what = "names are stored without surrounding blanks",
         .start = "",
         .puts = [](IniDocument* d) { PutIniInt(d, "  Page \t", "\tPage 0 ", -1); },
         .expected = "[Page]Page 0=-1\n"},
        {.what = "text is stored escaped and quoted; none counts as empty",
         .start = "",
         .puts =
             [](IniDocument* d) {
                 PutIniString(d, "S", "A", "a\"b\n\\");
                 // A null text is stored as an empty quoted value, not refused and not skipped, so
                 // the tag exists afterwards and reads back as empty.
                 PutIniString(d, "S", "B", static_cast<const char*>(nullptr));
             },
         .expected = "[S]A=\"a\\\"b\\n\\\\\",B=\"\"\n"},
        {.what = "integers as plain decimal",
         .start = "",
         .puts =
             [](IniDocument* d) {
                 // The smallest integer has no positive counterpart in 32 bits, so code that
                 // negates the value before printing the digits would fail on it.
                 PutIniInt(d, "S", "Min", INT32_MIN);
                 PutIniInt(d, "S", "Max", INT32_MAX);
                 PutIniInt(d, "S", "Zero", 0);
             },
         .expected = "[S]Min=-2147483648,Max=2147483647,Zero=0\n"},
    };
    for (const auto& c : cases) {
        auto document = Parse(c.start);
        c.puts(document.get());
        EXPECT_EQ(Dump(*document), c.expected) << c.what;
    }
}

// Names the reader could not give back are refused, and the document stays as it was.
TEST(IniPut, RefusesNamesThatCannotBeReadBack) {
    // 160 bytes is the longest name accepted. Such a tag still fits a piece line: 160 for the tag,
    // 9 for " Line0001", 4 for the blanks, = and opening quote, 80 for the value and 1 for the
    // closing quote make 254, within the 255 bytes the reader keeps.
    const std::string longest(160, 'n');
    const std::string tooLong(161, 'n');
    // Refused are names that would read back as something else: a line end or zero byte splits the
    // line, = ends the tag early, and a tag starting with [ or ; turns into a header or a comment.
    // The check has to follow the trimming, as " ;A" shows. Further inside a tag [ and ; are
    // harmless, and ] in a section name works because a header runs to the last ].
    struct {
        std::string section;
        std::string tag;
        int result;
    } cases[] = {
        {.section = "", .tag = "A", .result = -5022},
        {.section = " \t ", .tag = "A", .result = -5022},
        {.section = tooLong, .tag = "A", .result = -5022},
        {.section = "a\nb", .tag = "A", .result = -5022},
        {.section = "a\rb", .tag = "A", .result = -5022},
        {.section = std::string("a\0b", 3), .tag = "A", .result = -5022},
        {.section = "S", .tag = "", .result = -5022},
        {.section = "S", .tag = "  ", .result = -5022},
        {.section = "S", .tag = tooLong, .result = -5022},
        {.section = "S", .tag = "a=b", .result = -5022},
        {.section = "S", .tag = "[A]", .result = -5022},
        {.section = "S", .tag = " ;A", .result = -5022},
        {.section = "S", .tag = "a\nb", .result = -5022},
        {.section = longest, .tag = longest, .result = 0},
        {.section = "S]", .tag = "a[b;c", .result = 0},
    };
    for (const auto& c : cases) {
        // Starts with one entry, so that a refused put which had already added a section or
        // changed something would be visible in the dump.
        auto document = Parse("[S]\r\nA = 1\r\n");
        // Both kinds of put run on the same document and must agree on the name. For accepted
        // names the integer replaces the text "v", which is why 2 is read back below.
        EXPECT_EQ(PutIniString(document.get(), c.section, c.tag, "v"), c.result)
            << c.section << "/" << c.tag;
        EXPECT_EQ(PutIniInt(document.get(), c.section, c.tag, 2), c.result)
            << c.section << "/" << c.tag;
        if (c.result != 0) {
            EXPECT_EQ(Dump(*document), "[S]A=1\n") << c.section << "/" << c.tag;
            continue;
        }
        // An accepted name reads back from the written file.
        auto back = Parse(Written(document.get()));
        // Preset to something other than the stored 2, so the last check cannot pass on a value
        // the get never wrote.
        std::int32_t value = 0;
        EXPECT_EQ(GetIniInt(back.get(), c.section, c.tag, value), 1) << c.section << "/" << c.tag;
        EXPECT_EQ(value, 2);
    }
}

// ---- The bytes of a written file ----------------------------------------------------------------

TEST(IniWrite, JobFileHasTheExactLayout) {
    auto document = JobDocument(ExampleJob());
    EXPECT_EQ(Written(document.get()), kExampleJobFile);
}

// A job file written by hand in another style loads and saves to exactly the same layout.
TEST(IniWrite, LoadedJobSavesToTheExactLayout) {
    // Mixes what the reader has to even out: four kinds of line end, other letter case, a comment
    // in two pieces, blanks around +3, a quoted number, an unquoted file name and no line end
    // after the last line.
    const std::string handWritten =
        "; job for sensor 12\n"
        "[comment]\n"
        "comment Line0001 = \"Sensor update\\nrest\"\n"
        "COMMENT Line0002 = \"ore pages 0 and 3\"\n"
        "\n"
        "[ PAGE ]\n"
        "page 0=0\n"
        "  Page 1 =   +3   \n"
        "Page 2 = -1\nPage 3 = -1\nPage 4 = -1\nPage 5 = -1\nPage 6 = -1\nPage 7 = \"-1\"\n"
        "Page 8 = -1\nPage 9 = -1\nPage 10 = -1\nPage 11 = -1\nPage 12 = -1\nPage 13 = -1\n"
        "Page 14 = -1\nPage 15 = -1\n"
        "[Program Memory]\r"
        "Program Memory First = 0\r"
        "[eeprom]\n\r"
        "create eeprom backup=1\n\r"
        "[File Names]\r\n"
        "P.S Record File = progmem.s19\r\n"
        "S Record File = \"firmware.s19\"";
    auto loaded = Parse(handWritten);
    const Job job = LoadJob(loaded.get());
    // The job is put into a new document rather than written from the loaded one. Spelling,
    // comments and missing quotes of the hand-written file are therefore gone, and just the values
    // carry over.
    auto saved = JobDocument(job);
    EXPECT_EQ(Written(saved.get()), kExampleJobFile);
}

// The limit of 80 counts escaped bytes, not characters of the text. 41 quotes escape to 82 bytes
// and need two lines, with 40 quotes in the first and one in the second, although the text itself
// is far shorter than 80. A value of exactly 80 keeps its plain tag without a Line number.
TEST(IniWrite, LongValuesAreCutInto80BytePieces) {
    const std::string a80(80, 'a');
    std::string quotes40;  // 40 double quotes, escaped: 80 bytes
    for (int i = 0; i < 40; ++i) quotes40 += "\\\"";
    struct {
        std::string text;
        // The expected entry lines alone; the header before them and the empty line that closes
        // the section are added in the comparison.
        std::string lines;
    } cases[] = {
        {.text = a80, .lines = "T = \"" + a80 + "\"\r\n"},
        {.text = a80 + "b", .lines = "T Line0001 = \"" + a80 + "\"\r\nT Line0002 = \"b\"\r\n"},
        {.text = a80 + a80,
         .lines = "T Line0001 = \"" + a80 + "\"\r\nT Line0002 = \"" + a80 + "\"\r\n"},
        {.text = a80 + a80 + "c",
         .lines = "T Line0001 = \"" + a80 + "\"\r\nT Line0002 = \"" + a80 +
                  "\"\r\nT Line0003 = \"c\"\r\n"},
        {.text = std::string(40, '"'), .lines = "T = \"" + quotes40 + "\"\r\n"},
        {.text = std::string(41, '"'),
         .lines = "T Line0001 = \"" + quotes40 + "\"\r\nT Line0002 = \"\\\"\"\r\n"},
        // 79 bytes and a line feed: the escape is split between the two lines.
        {.text = std::string(79, 'a') + "\n",
         .lines = "T Line0001 = \"" + std::string(79, 'a') + "\\\"\r\nT Line0002 = \"n\"\r\n"},
    };
    for (const auto& c : cases) {
        auto document = CreateIniDocument();
        ASSERT_EQ(PutIniString(document.get(), "S", "T", c.text), 0);
        const std::string written = Written(document.get());
        EXPECT_EQ(written, "[S]\r\n" + c.lines + "\r\n") << c.text;
        // The pieces are joined before unescaping, so the text comes back whole.
        std::string back;
        // The temporary document lives until the end of this statement, so the pointer from get()
        // is valid during the call. The size of 1000 is well above the longest text here, 161
        // bytes, so nothing is cut.
        EXPECT_EQ(GetIniString(Parse(written).get(), "S", "T", back, 1000), 1);
        EXPECT_EQ(back, c.text);
    }
}

// Everything put comes back the same through a file: sections, tags, raw values, quoted flags.
TEST(IniWrite, RoundTripThroughAFile) {
    std::string comment;
    // Holds bytes that need escaping and also a backslash followed by the letter n as plain text.
    // The latter must come back as two characters and not as a line feed, which fails if the
    // backslash is not escaped itself.
    const std::string chunk = "Restore pages 0 and 3\r\n\tsay \"yes\" at C:\\jobs\\new\\n ";
    while (comment.size() < 511) comment += chunk;
    // 511 bytes is the most LoadJob can return with its size of 512. Ten chunks of 51 bytes give
    // 510, so the last append is cut down to a single byte.
    comment.resize(511);
    std::string allBytes;
    for (int b = 255; b >= 0; --b) allBytes += static_cast<char>(b);

    Job job = ExampleJob();
    job.comment = comment;
    auto document = JobDocument(job);
    ASSERT_EQ(PutIniString(document.get(), "Odd", "Empty", ""), 0);
    // The outer blanks survive because the value is written in quotes; the reader would remove
    // them from an unquoted one.
    ASSERT_EQ(PutIniString(document.get(), "Odd", "Blanks", "  both ends  "), 0);
    ASSERT_EQ(PutIniString(document.get(), "Odd", "All Bytes", allBytes), 0);
    // The literal is split before the e because a hex escape takes as many hex digits as follow:
    // \x9f directly followed by e would be read as one value too large for a char.
    ASSERT_EQ(PutIniString(document.get(), "Odd", "UTF-8",
                           "Gr\xc3\xbc\xc3\x9f"
                           "e"),
              0);

    const tmtest::ScratchDir scratch("tm-inifile-roundtrip");
    const fs::path path = scratch / "roundtrip.ini";
    ASSERT_EQ(WriteIniFile(document.get(), path), 0);
    const std::string bytes = ReadBytes(path);

    // The comment went over several piece lines, none longer than the reader takes.
    EXPECT_NE(bytes.find("\r\nComment Line0001 = \""), std::string::npos);
    // The number of pieces follows from the text. Each chunk has 8 bytes that escape to two, so it
    // grows from 51 to 59, and ten chunks plus one byte make 591. That fills seven pieces of 80
    // and leaves 31 bytes for the eighth.
    EXPECT_NE(bytes.find("\r\nComment Line0008 = \""), std::string::npos);
    std::size_t start = 0;
    // Walks the file from one CR LF to the next; start moves past both bytes, so the measured
    // length leaves out the line end.
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        EXPECT_LE(end - start, kIniMaxLineBytes) << bytes.substr(start, 40);
    }

    auto back = Parse(bytes);
    // Compares the stored form, with escapes and quoted flags, before the gets below compare the
    // unescaped values. A fault in writing or reading is thus told apart from one in unescaping.
    EXPECT_EQ(Dump(*back), Dump(*document));
    const Job loaded = LoadJob(back.get());
    EXPECT_EQ(loaded.comment, comment);
    EXPECT_EQ(loaded.pages, job.pages);
    std::string text;
    EXPECT_EQ(GetIniString(back.get(), "Odd", "All Bytes", text, 1000), 1);
    EXPECT_EQ(text, allBytes);
    EXPECT_EQ(GetIniString(back.get(), "Odd", "Blanks", text, 1000), 1);
    EXPECT_EQ(text, "  both ends  ");
    EXPECT_EQ(GetIniString(back.get(), "Odd", "Empty", text, 1000), 1);
    EXPECT_EQ(text, "");
}

// ---- Files --------------------------------------------------------------------------------------

class IniFile : public initest::ScratchDir {};

TEST_F(IniFile, WriteCreatesOrReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    auto document = JobDocument(ExampleJob());
    const fs::path target = Path("IniFile.ini");
    ASSERT_EQ(WriteIniFile(document.get(), target), 0);
    EXPECT_EQ(ReadBytes(target), kExampleJobFile);

    // Much longer than the new content, so a writer that overwrote the start without dropping the
    // rest would leave a tail of x's.
    WriteBytes(target, "; old comment\r\n[Other]\r\nKey = 1\r\n" + std::string(5000, 'x'));
    ASSERT_EQ(WriteIniFile(document.get(), target), 0);
    EXPECT_EQ(ReadBytes(target), kExampleJobFile);
    // Names lists the directory, so this also fails if a temporary file stays behind after either
    // of the two writes.
    EXPECT_EQ(Names(), std::vector<std::string>{"IniFile.ini"});
}

TEST_F(IniFile, WriteToARelativePathUsesTheCurrentDirectory) {
    // The current directory belongs to the whole process. It is put back before any check, and the
    // result is kept in a variable for that purpose; otherwise later tests would run inside a
    // scratch directory.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    auto document = JobDocument(ExampleJob());
    // The target has no directory part at all, so the place for the temporary file cannot be taken
    // from the path as it is.
    const int result = WriteIniFile(document.get(), "IniFile.ini");
    fs::current_path(before);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadBytes(Path("IniFile.ini")), kExampleJobFile);
    EXPECT_EQ(Names(), std::vector<std::string>{"IniFile.ini"});
}

TEST_F(IniFile, TemporaryNamesInUseAreSkippedAndLeftAlone) {
    // Occupies the first two names the writer would use. It has to move on to a higher number, and
    // the contents are compared afterwards because merely opening one of them for writing would
    // already empty it.
    WriteBytes(Path("ini$$0.TMP"), "zero");
    WriteBytes(Path("ini$$1.TMP"), "one");
    auto document = JobDocument(ExampleJob());
    ASSERT_EQ(WriteIniFile(document.get(), Path("job.ini")), 0);
    EXPECT_EQ(ReadBytes(Path("job.ini")), kExampleJobFile);
    EXPECT_EQ(ReadBytes(Path("ini$$0.TMP")), "zero");
    EXPECT_EQ(ReadBytes(Path("ini$$1.TMP")), "one");
    EXPECT_EQ(Names(), (std::vector<std::string>{"ini$$0.TMP", "ini$$1.TMP", "job.ini"}));
}

TEST_F(IniFile, AllTemporaryNamesTakenLeavesTheTargetAsItWas) {
    // Takes the numbers 0 to 999, which is the full range the writer tries; with none left it
    // gives up with -5003 instead of writing to the target directly.
    for (int n = 0; n < 1000; ++n) WriteBytes(Path("ini$$" + std::to_string(n) + ".TMP"), "");
    WriteBytes(Path("job.ini"), "old");
    auto document = JobDocument(ExampleJob());
    EXPECT_EQ(WriteIniFile(document.get(), Path("job.ini")), -5003);
    EXPECT_EQ(ReadBytes(Path("job.ini")), "old");
    // The 1000 occupied names plus job.ini: nothing was added and nothing was removed.
    EXPECT_EQ(Names().size(), 1001u);
}

// A job file that another program holds open (an editor, a viewer): Windows refuses to replace a
// file open without delete sharing, other systems replace it. Either way the file is whole, old or
// new, the result says which, and no temporary file remains.
TEST_F(IniFile, TargetHeldOpenIsReplacedWholeOrLeftAsItWas) {
    const fs::path target = Path("job.ini");
    const std::string old = "[Old]\r\nKey = 1\r\n";
    WriteBytes(target, old);
    auto document = JobDocument(ExampleJob());
    int result = 0;
    {
        // The stream is open for the whole of the write and closed at the end of the block, so the
        // checks afterwards read the file without it.
        std::ifstream holder(target, std::ios::binary);
        ASSERT_TRUE(holder.is_open());
        result = WriteIniFile(document.get(), target);
    }
    if (result == 0) {
        EXPECT_EQ(ReadBytes(target), kExampleJobFile);
    } else {
        // If the replacement is refused, -95 is the one result accepted; any other code fails the
        // test even when the old file is intact.
        EXPECT_EQ(result, -95);
        EXPECT_EQ(ReadBytes(target), old);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"job.ini"});
}

#ifndef _WIN32
constexpr int kTooLongName = -91;  // the look-up itself fails: the name is too long
#else
constexpr int kTooLongName = -95;  // Windows looks the name up as missing; it cannot be created
#endif

// Targets that fail the check before anything is written, whoever runs the test.
TEST_F(IniFile, UnwritableTargetChangesNothing) {
    // One directory and one plain file serve as obstacles: the first is used as a target, the
    // second as the parent directory of a target.
    fs::create_directory(Path("folder"));
    WriteBytes(Path("plain"), "old");
    struct {
        const char* what;
        fs::path target;
        int result;
    } cases[] = {
        {.what = "target is a directory", .target = Path("folder"), .result = -95},
        {.what = "directory of the target is a file",
         .target = Path("plain") / "job.ini",
         .result = -95},
        {.what = "directory of the target is missing",
         .target = Path("missing") / "job.ini",
         .result = -95},
        {.what = "name too long to look up",
         .target = Path(std::string(300, 'n') + ".ini"),
         .result = kTooLongName},
    };
    auto document = JobDocument(ExampleJob());
    for (const auto& c : cases) {
        EXPECT_EQ(WriteIniFile(document.get(), c.target), c.result) << c.what;
        EXPECT_EQ(Names(), (std::vector<std::string>{"folder", "plain"})) << c.what;
        // Names shows the scratch directory itself, so the folder needs its own look: a temporary
        // file might have been put inside when the target is that directory.
        EXPECT_TRUE(fs::is_empty(Path("folder"))) << c.what;
        EXPECT_EQ(ReadBytes(Path("plain")), "old") << c.what;
    }
}

#ifndef _WIN32
// A read-only job file. Permissions do not stop root, the immutable flag does (where the file
// system and the privileges allow setting it).
TEST_F(IniFile, ReadOnlyTargetReturnsNotWritableAndStaysUnchanged) {
    const fs::path target = Path("job.ini");
    WriteBytes(target, "[Old]\r\nKey = 1\r\n");
    bool immutable = false;
    // Root passes permission checks, so removing the write bits would not make the file read-only
    // for it. Other users cannot set the immutable flag, hence one way for each.
    if (::geteuid() != 0) {
        // Replaces the whole set of permissions, which takes write access from the owner too. The
        // directory stays writable, and on POSIX systems that is enough to rename another file
        // over this one, so the refusal has to come from looking at the target itself.
        fs::permissions(target,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
#ifdef FS_IOC_SETFLAGS
        const int fd = ::open(target.c_str(), O_RDONLY);
        int flags = 0;
        // The present flags are read first and the new one is added to them, since setting writes
        // the complete set and would clear the others.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
#endif
        if (!immutable)
            GTEST_SKIP() << "root, and the immutable flag cannot be set here";
    }

    auto document = JobDocument(ExampleJob());
    // Kept for later: the flag has to be cleared before the checks, because an immutable file
    // cannot be deleted and would outlive the test.
    const int result = WriteIniFile(document.get(), target);

#ifdef FS_IOC_SETFLAGS
    if (immutable) {
        const int fd = ::open(target.c_str(), O_RDONLY);
        int flags = 0;
        ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        // Removes this one flag from the current set and leaves the rest as the file system had
        // them.
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
    }
#endif
    EXPECT_EQ(result, -95);
    EXPECT_EQ(ReadBytes(target), "[Old]\r\nKey = 1\r\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"job.ini"});
}

// A write that fails half-way (here: at the file size limit of the process) leaves the old file
// exactly as it was and removes the temporary file. A short file fails when the stream buffer is
// flushed, a long one already while it is written.
TEST_F(IniFile, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryFile) {
    const fs::path target = Path("job.ini");
    const std::string old = "[Old]\r\nKey = 1\r\n";
    // The two sizes reach the two moments of failure, at the flush and during the writing. Both
    // are well over the limit of 100 bytes set below.
    for (std::size_t commentSize : {400, 40000}) {
        WriteBytes(target, old);
        Job job = ExampleJob();
        job.comment = std::string(commentSize, 'c');
        auto document = JobDocument(job);

        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        // Lowers the soft limit only. The hard limit stays, so an ordinary process may raise the
        // soft one again afterwards.
        small.rlim_cur = 100;
        // Crossing the limit raises SIGXFSZ, which ends the process by default. Ignored, the write
        // call returns an error instead, and that is the failure wanted here. It must be set
        // before the limit takes effect.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit covers every file the process writes, including test output sent to a file, so
        // it is lifted again straight after this call and before any check can print.
        const int result = WriteIniFile(document.get(), target);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_EQ(result, -93) << commentSize;
        EXPECT_EQ(ReadBytes(target), old) << commentSize;
        EXPECT_EQ(Names(), std::vector<std::string>{"job.ini"}) << commentSize;
    }
}
#endif

TEST_F(IniFile, ReadFailuresKeepTheDocument) {
    auto document = CreateIniDocument();
    // A missing file and a directory give the same result, -5001. The document has to remain
    // usable and empty after each failure.
    EXPECT_EQ(ReadIniFile(document.get(), Path("missing.ini")), -5001);
    EXPECT_EQ(ReadIniFile(document.get(), dir_), -5001);
    EXPECT_TRUE(document->sections.empty());
#ifdef __linux__
    // Reading the process's own memory from address 0 fails with an I/O error.
    EXPECT_EQ(ReadIniFile(document.get(), "/proc/self/mem"), -5002);
    EXPECT_TRUE(document->sections.empty());
#endif
}

// Reading a file in blocks gives the same document as reading the same bytes at once, wherever
// lines and line ends fall against the block boundaries.
TEST_F(IniFile, ReadingInBlocksMatchesReadingAtOnce) {
    // Fills more than three blocks, so that the text contains several block boundaries and not
    // just the end of the file.
    std::string text = "[Block]\r\n";
    for (int i = 0; text.size() < 3 * kIniReadBlockBytes; ++i) {
        const std::string tag = "Key " + std::to_string(i);
        // Value lengths run through 0 to 299, so line lengths keep changing and some lines exceed
        // the 255 bytes that are kept. The dropped rest of such a line can then fall on either
        // side of a boundary.
        text += tag + " = \"" + std::string(static_cast<std::size_t>(i * 7 % 300), 'v') + "\"\r\n";
        // After the CR LF of the entry this adds an empty line, for each fifth entry with LF CR,
        // so that a pair of line end bytes in either order may be split between two blocks.
        text += i % 5 == 0 ? "\n\r" : "\r\n";
        // The numbers cycle from 1 to 4. A Key entry stands between any two pieces, so a run
        // started by number 1 ends at once and the others keep their full tag.
        text += "Piece Line" + std::to_string(i % 4 + 1) + " = p" + std::to_string(i) + "\r\n";
    }
    // The blanks in front shift all later bytes, so other lines and line ends meet the boundaries
    // in each round.
    for (std::size_t pad : {0, 1, 2, 37, 254, 255, 256}) {
        const std::string padded = std::string(pad, ' ') + text;
        WriteBytes(Path("blocks.ini"), padded);
        auto fromFile = CreateIniDocument();
        ASSERT_EQ(ReadIniFile(fromFile.get(), Path("blocks.ini")), 0);
        // Compared with a parse of the same padded text and not with a literal, so the test covers
        // how blocks are put together; the line rules have their own tests.
        EXPECT_EQ(Dump(*fromFile), Dump(*Parse(padded))) << "pad " << pad;
    }
}

TEST_F(IniFile, ReadingAddsToTheDocument) {
    // The run of B is closed at the end of this read, giving B=x, so the B Line2 of the second
    // file finds no run to continue and keeps its tag.
    WriteBytes(Path("a.ini"), "[S]\r\nA = 1\r\nB Line1 = x\r\n");
    // The section s differs from S only in case, yet it is added as a section of its own. Lookups
    // go to the first match, so A would still give 1 after both reads.
    WriteBytes(Path("b.ini"), "[s]\r\nA = 2\r\nB Line2 = y\r\n[T]\r\nC = 3");
    auto document = CreateIniDocument();
    ASSERT_EQ(ReadIniFile(document.get(), Path("a.ini")), 0);
    ASSERT_EQ(ReadIniFile(document.get(), Path("b.ini")), 0);
    EXPECT_EQ(Dump(*document), "[S]A=1,B=x\n[s]A=2,B Line2=y\n[T]C=3\n");
}

}  // namespace
