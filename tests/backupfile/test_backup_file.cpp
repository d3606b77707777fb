// The backup file's text: its layout, and what the reader refuses.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sensor/backupfile.h"

namespace {

// Every cell gets a value of its own before the overrides: 40503 is odd, so its multiples stay
// distinct modulo 65536, and a swapped or shifted cell shows up in a comparison.
EepromCells Distinct() {
    EepromCells cells{};
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint16_t>((i * 40503u + 12345u) & 0xFFFF);
    // The overrides put the smallest and largest 16-bit values and some shorter numbers at known
    // places, among them the first and last cell and the start of page 1 (cell 256).
    cells[0] = 0;
    cells[1] = 65535;
    cells[256] = 10000;
    cells[4095] = 99;
    return cells;
}

// Splits at CR LF only. A bare LF stays inside its line, so text written with LF ends would come
// back as one line and fail the count of 256.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        // A last line without an end is kept; text that ends in CR LF adds no empty line after it.
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

std::string Field(unsigned value) {
    std::string digits = std::to_string(value);
    // The subtraction cannot wrap: a 32-bit unsigned has at most 10 digits. 99 becomes eight
    // blanks and "99".
    return std::string(10 - digits.size(), ' ') + digits;
}

// A valid text with every cell = its line number, built here rather than by the writer.
std::string ValidText(const std::string& lineEnd = "\n") {
    std::string text;
    for (int line = 0; line < 256; ++line) {
        // The line number here counts from 0 and is repeated in all 16 columns, so cell 256 * page
        // + line holds `line`.
        for (int page = 0; page < 16; ++page) text += (page ? "\t" : "") + std::to_string(line);
        text += lineEnd;
    }
    return text;
}

// `lineNumber` counts from 1, as the reader's messages do: number 9 replaces the line of 8s. Each
// line comes out with an LF, and empty content leaves a blank line.
std::string ReplaceLine(const std::string& text, int lineNumber, const std::string& content) {
    std::istringstream in(text);
    std::string out;
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) out += (n == lineNumber ? content : line) + "\n";
    return out;
}

}  // namespace

TEST(BackupFile, PagesAreColumnsOfRightAlignedTabSeparatedFields) {
    const EepromCells cells = Distinct();
    const std::vector<std::string> lines = Lines(FormatBackupText(cells));
    ASSERT_EQ(lines.size(), 256u);
    // The first, an inner and the last offset within a page.
    for (std::size_t o : {0u, 5u, 255u}) {
        std::string expected;
        for (std::size_t p = 0; p < 16; ++p)
            expected += (p ? "\t" : "") + Field(cells[256 * p + o]);
        EXPECT_EQ(lines[o], expected) << "line " << o;
    }
    // Cell 1 is the second value of line 1, cell 256 the second of line 0.
    EXPECT_EQ(lines[0].substr(0, 21), "         0\t     10000");
    // Cell 1 is page 0, offset 1, so it opens the line at index 1.
    EXPECT_EQ(lines[1].substr(0, 10), "     65535");
}

// A mistake shared by writer and reader would pass here; the layout test above pins the format
// itself.
TEST(BackupFile, WrittenTextReadsBackToTheSameCells) {
    const EepromCells cells = Distinct();
    EepromCells back{};
    std::string why;
    ASSERT_TRUE(ParseBackupText(FormatBackupText(cells), back, why)) << why;
    EXPECT_EQ(back, cells);
}

TEST(BackupFile, LenientAboutWhitespaceAndLineEnds) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {.name = "LF", .text = ValidText("\n")},
        {.name = "CR LF", .text = ValidText("\r\n")},
        {.name = "blank lines and trailing blanks",
         .text =
             "\n" + ReplaceLine(ValidText(), 9, "9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9   \t") + "\n \n"},
        {.name = "no line end at the end", .text = ValidText().substr(0, ValidText().size() - 1)},
        {.name = "byte-order mark", .text = "\xEF\xBB\xBF" + ValidText()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EepromCells cells{};
        std::string why;
        ASSERT_TRUE(ParseBackupText(c.text, cells, why)) << why;
        // Page 3, offset 9: the expected 9 differs from the zero the cells start with.
        EXPECT_EQ(cells[256 * 3 + 9], 9);
        // The very last value, 255, is also read when no line end follows it. Had the leading
        // blank line counted as a row, 254 would stand here.
        EXPECT_EQ(cells[256 * 15 + 255], 255);
    }
}

TEST(BackupFile, IncompleteOrDamagedTextIsRefusedWithItsLine) {
    const struct {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        {.name = "empty", .text = "", .why = "it holds 0 values, 4096 expected"},
        {.name = "255 lines",
         .text = ReplaceLine(ValidText(), 256, ""),
         .why = "it holds 4080 values, 4096 expected"},
        {.name = "15 values",
         .text = ReplaceLine(ValidText(), 3, "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15"),
         .why = "line 3 holds 15 values, 16 expected"},
        {.name = "17 values",
         .text = ReplaceLine(ValidText(), 4, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17"),
         .why = "line 4 holds 17 values, 16 expected"},
        {.name = "not a number",
         .text = ReplaceLine(ValidText(), 7, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 12a"),
         .why = "line 7 holds \"12a\", which is not a number"},
        {.name = "negative",
         .text = ReplaceLine(ValidText(), 8, "-1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"),
         .why = "line 8 holds \"-1\", which is not a number"},
        {.name = "above 65535",
         .text = ReplaceLine(ValidText(), 9, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 65536"),
         .why = "line 9 holds 65536, which is above 65535"},
        {.name = "huge number",
         .text = ReplaceLine(ValidText(), 10,
                             "99999999999999999999999 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"),
         .why = "line 10 holds 99999999999999999999..., which is above 65535"},
        {.name = "binary",
         .text = ReplaceLine(ValidText(), 2, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 \x01\x02"),
         .why = "line 2 holds \"??\", which is not a number"},
        {.name = "a 257th line of values",
         .text = ValidText() + "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
         .why = "line 257 holds values beyond the 4096 of a backup"},
        {.name = "a sound backup with blanks past the limit",
         .text = ValidText() + std::string(BACKUP_MAX_FILE_BYTES, ' '),
         .why = "larger than 1 MiB, far more than a backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EepromCells cells;
        // No case's text contains 0xBEEF (48879), so a cell written before the refusal is noticed.
        cells.fill(0xBEEF);
        std::string why;
        // EXPECT rather than ASSERT lets the remaining cases run after a failure.
        EXPECT_FALSE(ParseBackupText(c.text, cells, why));
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(cells[0], 0xBEEF);  // untouched, also before the faulty line
        // With a 257th line, all 4096 cells were already parsed when the fault appears, and even
        // then the last one must not have become 255.
        EXPECT_EQ(cells[4095], 0xBEEF);
    }
}
