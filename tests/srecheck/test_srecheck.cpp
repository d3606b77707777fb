// The record-file check made before the sensor is restarted: files written by a real S-record
// tool pass, and each kind of damage is refused with its line and reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "sensor/srecheck.h"
#include "tests/download/srec_writer.h"
#include "tests/support/scratch_dir.h"

namespace {

// A sound file: header, three data records, a termination record.
std::vector<std::string> SoundLines() {
    // 48 bytes at 16 to a record give three data records, so the file has five lines: header at
    // index 0, data at 1 to 3, termination at 4. The tests below index into this list and expect
    // its line numbers, so another size or record length would break them.
    return srec::Firmware("FW 1.00", 0x1000, 3 * 16, 16);
}

#ifndef _WIN32
// Runs srec_cat (Debian srecord) with `arguments`, writing `out`. True when it succeeded.
bool SrecCat(const std::string& arguments, const std::string& out) {
    const std::string command = "srec_cat " + arguments + " -o '" + out + "' -Motorola";
    // The result is zero only when the shell ran and the tool reported success; a tool that is not
    // installed gives a non-zero status too.
    return std::system(command.c_str()) == 0;
}
#endif

#ifndef _WIN32
TEST(SrecCheck, FilesMadeByARealSrecordToolPass) {
    const tmtest::ScratchDir dir("tm-srec");
    // The long-line row goes to the format's limit: the count is one byte, so a record has at most
    // 4 + 2 * 255 = 514 characters.
    const struct {
        const char* what;
        std::string arguments;
    } cases[] = {
        {.what = "S1 records, S9",
         .arguments = "-generate 0 0x400 -repeat-data 1 2 3 -execution-start-address 0"},
        {.what = "S2 records, S8",
         .arguments = "-generate 0x10000 0x10400 -random -execution-start-address 0x10000 "
                      "-address-length=3"},
        {.what = "S3 records, S7, long lines",
         .arguments = "-generate 0x08000000 0x08004000 -random -execution-start-address "
                      "0x08000000 -address-length=4 -line-length=514"},
        {.what = "CR LF line ends",
         .arguments = "-generate 0 0x100 -constant 0xFF -execution-start-address 0 "
                      "-line-termination=crlf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir / "file.s19").string();
        // All rows write the same path, so a failed run must stop the test: going on could check
        // the previous row's file and pass.
        ASSERT_TRUE(SrecCat(c.arguments, path)) << "srec_cat is needed (Debian package srecord)";
        const SrecCheck check = CheckSrecFile(path);
        EXPECT_TRUE(check.ok) << "line " << check.line << ": " << check.reason;
    }
}

#endif

TEST(SrecCheck, DamageIsRefusedWithItsLineAndReason) {
    const std::vector<std::string> sound = SoundLines();
    // The undamaged file has to pass first, or a refusal further down could come from the file
    // itself and not from the damage.
    ASSERT_TRUE(CheckSrecText(srec::Text(sound)).ok);
    const std::string& data = sound[2];  // the second data record, line 3
    std::string badSum = data;
    // Swaps the last checksum digit for another valid one: 0 becomes 1, anything else becomes 0.
    // Length and digits stay valid, so only the sum is wrong.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    std::string badDigit = data;
    // Index 10 is the eleventh character; the reasons count characters from 1.
    badDigit[10] = 'G';
    std::string lower = data;
    // The letter g comes right after f, so this catches a lower-case range that ends one too late.
    lower[8] = 'g';

    const struct {
        const char* what;
        std::string line3;  // what line 3 holds instead of the data record
        std::string after;  // what follows the termination record
        int wantLine;
        std::string reasonStart;
    } cases[] = {
        {.what = "checksum",
         .line3 = badSum,
         .after = "",
         .wantLine = 3,
         .reasonStart = "checksum is"},
        {.what = "not hex",
         .line3 = badDigit,
         .after = "",
         .wantLine = 3,
         .reasonStart = "character 11 is not a hex digit"},
        {.what = "not hex, lower case beyond f",
         .line3 = lower,
         .after = "",
         .wantLine = 3,
         .reasonStart = "character 9 is not a hex digit"},
        {.what = "a character missing",
         .line3 = data.substr(0, data.size() - 1),
         .after = "",
         .wantLine = 3,
         .reasonStart = "odd number of hex digits"},
        {.what = "a byte missing",
         .line3 = data.substr(0, data.size() - 2),
         .after = "",
         .wantLine = 3,
         .reasonStart = "count field says"},
        {.what = "a byte too many",
         .line3 = data + "00",
         .after = "",
         .wantLine = 3,
         .reasonStart = "count field says"},
        {.what = "no S",
         .line3 = "X" + data.substr(1),
         .after = "",
         .wantLine = 3,
         .reasonStart = "not an S-record"},
        {.what = "type S4",
         .line3 = "S4" + data.substr(2),
         .after = "",
         .wantLine = 3,
         .reasonStart = "unknown record type S4"},
        {.what = "type letter",
         .line3 = "SX" + data.substr(2),
         .after = "",
         .wantLine = 3,
         .reasonStart = "unknown record type SX"},
        {.what = "type a control byte, named rather than shown in the log",
         .line3 = "S\x01" + data.substr(2),
         .after = "",
         .wantLine = 3,
         .reasonStart = "unknown record type (byte 0x01 after the S)"},
        {.what = "text",
         .line3 = ":10010000214601360121470136007EFE09D2190140",
         .after = "",
         .wantLine = 3,
         .reasonStart = "not an S-record"},
        {.what = "too short for its address",
         .line3 = srec::Record(3, 0, 2, {}),
         .after = "",
         .wantLine = 3,
         .reasonStart = "record too short"},
        {.what = "record after the end",
         .line3 = data,
         .after = data + "\r\n",
         .wantLine = 6,
         .reasonStart = "record after the termination record of line 5"},
        {.what = "a second termination",
         .line3 = data,
         .after = sound.back() + "\r\n",
         .wantLine = 6,
         .reasonStart = "record after the termination record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = sound;
        lines[2] = c.line3;
        const SrecCheck check = CheckSrecText(srec::Text(lines) + c.after);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.line, c.wantLine);
        // Compares only the start, so that a row need not spell out the details that follow it.
        EXPECT_EQ(check.reason.substr(0, c.reasonStart.size()), c.reasonStart) << check.reason;
    }
}

// The check reads lines as the sender does (LF, CR LF, CR), and a count record must match the data
// records before it: a file that lost a line is refused at the count.
TEST(SrecCheck, LineEndsAndCountRecords) {
    const std::vector<std::string> sound = SoundLines();  // header, 3 data records, S7
    const auto withCount = [&](int type, std::uint32_t count, bool dropData) {
        std::vector<std::string> lines = sound;
        if (dropData)
            lines.erase(lines.begin() + 2);
        lines.insert(lines.end() - 1, srec::Record(type, count, type == 5 ? 2 : 3, {}));
        return srec::Text(lines);
    };
    // In the mixed row, the two CRs after the third data record make a blank line, which must not
    // be refused.
    const struct {
        const char* what;
        std::string text;
        int wantLine;  // 0: the file passes
        std::string reason;
    } cases[] = {
        {.what = "CR line ends", .text = srec::Text(sound, "\r"), .wantLine = 0, .reason = ""},
        {.what = "CR, LF and CR LF mixed",
         .text = sound[0] + "\r" + sound[1] + "\n" + sound[2] + "\r\n" + sound[3] + "\r\r" +
                 sound[4] + "\n",
         .wantLine = 0,
         .reason = ""},
        {.what = "S5 that matches", .text = withCount(5, 3, false), .wantLine = 0, .reason = ""},
        {.what = "S6 that matches", .text = withCount(6, 3, false), .wantLine = 0, .reason = ""},
        {.what = "a data line lost before the S5",
         .text = withCount(5, 3, true),
         .wantLine = 4,
         .reason = "count record says 3 data records, the file has 2 before it"},
        {.what = "S6 that counts too few",
         .text = withCount(6, 1, false),
         .wantLine = 5,
         .reason = "count record says 1 data records, the file has 3 before it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SrecCheck check = CheckSrecText(c.text);
        EXPECT_EQ(check.ok, c.wantLine == 0) << check.reason;
        EXPECT_EQ(check.line, c.wantLine);
        EXPECT_EQ(check.reason, c.reason);
    }
}

TEST(SrecCheck, WholeFileRules) {
    const std::vector<std::string> sound = SoundLines();
    const std::vector<std::string> headerOnly = {sound.front(), sound.back()};
    const std::vector<std::string> noEnd(sound.begin(), sound.end() - 1);
    // The rows also fix the order of the checks. Empty text lacks both data and termination, and
    // is refused for the data. The oversized text is only line ends, one byte over the limit, and
    // is refused for its size, not for lacking data. The header added after the termination has no
    // line end of its own and must still be seen.
    const struct {
        const char* what;
        std::string text;
        bool ok;
        std::string reason;
    } cases[] = {
        {.what = "blank lines after the end and between records",
         .text = sound[0] + "\n\n" + srec::Text(std::vector(sound.begin() + 1, sound.end()), "\n") +
                 "\n\r\n",
         .ok = true,
         .reason = ""},
        {.what = "no line end after the last record",
         .text = srec::Text(sound, "\n") + sound[0],
         .ok = false,
         .reason = "record after the termination record of line 5"},
        {.what = "empty file", .text = "", .ok = false, .reason = "no data record"},
        {.what = "no data record",
         .text = srec::Text(headerOnly),
         .ok = false,
         .reason = "no data record"},
        {.what = "no termination record",
         .text = srec::Text(noEnd),
         .ok = false,
         .reason = "no termination record (S7, S8 or S9)"},
        {.what = "over 16 MiB",
         .text = std::string(SREC_FILE_LIMIT + 1, '\n'),
         .ok = false,
         .reason = "larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SrecCheck check = CheckSrecText(c.text);
        EXPECT_EQ(check.ok, c.ok) << check.reason;
        EXPECT_EQ(check.reason, c.reason);
    }
    const tmtest::ScratchDir dir("tm-srec");
    // Nothing was written to this directory, so the name is missing, while the directory's own
    // path exists but is no regular file. Each gets its own reason instead of being read as empty
    // text.
    EXPECT_EQ(CheckSrecFile((dir / "missing.s19").string()).reason, "cannot be found");
    EXPECT_EQ(CheckSrecFile(dir.Path().string()).reason, "not a regular file");
}

}  // namespace
