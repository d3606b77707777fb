// Reading: what the reader accepts, how lines become sections and entries, lookups and the gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ini_test_util.h"
#include "inifile/inifile.h"

namespace {

using initest::Dump;
using initest::Parse;

// ---- Lines, sections and entries: the document a text reads into --------------------------------

struct ParseCase {
    // Names the rule a case checks; it is streamed into the failed expectation, since the cases
    // share a single loop and a bare mismatch would not tell which one broke.
    const char* what;
    std::string text;
    std::string expected;  // Dump of the document
};

// Each text goes through the reader and the resulting document is flattened by Dump into one line
// per section, with the entries as tag=value in document order and separated by commas. Comparing
// that string checks names, order, duplicates and values in one go. A quoted entry is dumped with
// quotes around its value, so a quote in the expected text is either such a pair or a lone quote
// that stayed part of the value, as in B="abc.
TEST(IniRead, LinesBecomeSectionsAndEntries) {
    // 300 bytes push the line past the 255 byte limit. K, blank, =, blank and the opening quote
    // take 5 bytes, which leaves room for 250 of the a's. The closing quote lies beyond the cut,
    // so the pair is incomplete, the opening quote remains in the value, and the next line must
    // still be read as an entry of its own.
    const std::string longValue(300, 'a');
    // The text with zero bytes needs its explicit length of 12: built from the bare literal, the
    // string would stop at the first zero and hold just [S]. Its two zeros in a row give an empty
    // line, which adds nothing to the section.
    const ParseCase cases[] = {
        {.what = "blanks around names and values are removed",
         .text = "  [ Page 1 ] \t\r\n \t Page 0 \t=\t 5 \t\r\n",
         .expected = "[Page 1]Page 0=5\n"},
        {.what = "empty value", .text = "[S]\r\nA =\r\nB=   \r\n", .expected = "[S]A=,B=\n"},
        {.what = "comment only at the start of a line",
         .text = "[S]\r\n ; A = 1\r\n;B=2\r\nC = 7 ; old\r\n",
         .expected = "[S]C=7 ; old\n"},
        {.what = "quotes are removed only in pairs around the value",
         .text = "[S]\r\nA = \"a b \"\r\nB = \"abc\r\nC = \"\"\r\nD = \"\r\nE = x\"y\"\r\nF = "
                 "\"a\"b\"\r\n",
         .expected = "[S]A=\"a b \",B=\"abc,C=\"\",D=\",E=x\"y\",F=\"a\"b\"\n"},
        {.what = "the first = divides tag and value",
         .text = "[S]\r\nA = b = c\r\n",
         .expected = "[S]A=b = c\n"},
        {.what = "lines before the first header are dropped",
         .text = "A = 1\r\n[S]\r\nB = 2\r\n",
         .expected = "[S]B=2\n"},
        {.what = "invalid headers leave the current section",
         .text = "[S]\r\nA=1\r\n[T] x\r\nB=2\r\n[]\r\n[  ]\r\n[T\r\nC=3\r\n",
         .expected = "[S]A=1,B=2,C=3\n"},
        {.what = "header name runs to the last ]",
         .text = "[a]b] \t\r\nA=1\r\n",
         .expected = "[a]b]A=1\n"},
        {.what = "lines without a tag or without = are ignored",
         .text = "[S]\r\n= 5\r\n  = 6\r\nno separator\r\nA=1\r\n",
         .expected = "[S]A=1\n"},
        {.what = "a [ line that is no header is not an entry either",
         .text = "[S]\r\n[A = 1\r\n",
         .expected = "[S]\n"},
        {.what = "duplicates are kept",
         .text = "[S]\r\nA=1\r\na=2\r\n[s]\r\nA=3\r\n",
         .expected = "[S]A=1,a=2\n[s]A=3\n"},
        {.what = "a line keeps its first 255 bytes, the opening quote then stays",
         .text = "[S]\r\nK = \"" + longValue + "\"\r\nNext = 1\r\n",
         .expected = "[S]K=\"" + std::string(250, 'a') + ",Next=1\n"},
        {.what = "a last line without line end is read",
         .text = "[S]\r\nA = 1",
         .expected = "[S]A=1\n"},
        {.what = "a zero byte ends a line",
         .text = std::string("[S]\0A=1\0\0B=2", 12),
         .expected = "[S]A=1,B=2\n"},
        {.what = "LF CR is one line end, LF LF an empty line",
         .text = "[S]\n\rA=1\n\nB=2\r\rC=3",
         .expected = "[S]A=1,B=2,C=3\n"},
    };
    for (const auto& c : cases) {
        auto document = Parse(c.text);
        EXPECT_EQ(Dump(*document), c.expected) << c.what;
    }
}

// The same file with each kind of line end, and with blanks and letter case changed, reads the
// same.
TEST(IniRead, LineEndsReadTheSame) {
    // The doubled backslash in the Comment value puts a backslash and the letter n into the text,
    // not a line feed. The replacement below therefore leaves the value alone and changes real
    // line ends only.
    const std::string crlf =
        "[Comment]\r\nComment = \"two\\nlines\"\r\n\r\n[Page]\r\nPage 0 = 0\r\nPage 1 = 3\r\n\r\n"
        "; note\r\n[File Names]\r\nS Record File = \"firmware.s19\"\r\n";
    const auto reference = Dump(*Parse(crlf));
    // The reference is first pinned to a literal. Without this the loop would merely show that the
    // variants agree with each other, even if all of them were read wrongly in the same way.
    ASSERT_EQ(reference,
              "[Comment]Comment=\"two\\nlines\"\n[Page]Page 0=0,Page 1=3\n"
              "[File Names]S Record File=\"firmware.s19\"\n");
    // LF CR is the hard one of these: the empty lines turn into LF CR LF CR, which has to read as
    // two line ends although the bytes in the middle look like a CR LF pair.
    for (const std::string lineEnd : {"\n", "\r", "\n\r"}) {
        std::string text;
        for (std::size_t i = 0; i < crlf.size(); ++i) {
            // Matches the two bytes of a line end together. The extra step of i passes the LF,
            // which would otherwise be copied after the replacement and add a line end of its own.
            if (crlf.compare(i, 2, "\r\n") == 0) {
                text += lineEnd;
                ++i;
            } else {
                text += crlf[i];
            }
        }
        EXPECT_EQ(Dump(*Parse(text)), reference) << "line end " << testing::PrintToString(lineEnd);
    }
}

// ---- Split values -------------------------------------------------------------------------------

TEST(IniRead, SplitValuesAreJoinedByRuns) {
    // A run starts at a tag ending in " Line" and the number 1, takes the value of each following
    // entry that also has split form with another number, and ends at the first entry that does
    // not fit or at the end of the section. The joined entry keeps the base name of the first
    // piece, so A Line1, B Line7 and A Line0 with x, y and z become A=xyz. 2147483647 is the
    // largest number still taken as a piece; one more makes the tag an ordinary one.
    const ParseCase cases[] = {
        {.what = "pieces in order",
         .text = "[S]\r\nC Line0001 = \"ab\"\r\nC Line0002 = \"cd\"\r\nC Line0003 = \"e\"",
         .expected = "[S]C=\"abcde\"\n"},
        {.what = "numbers and base names of the following pieces play no part",
         .text = "[S]\r\nA Line1 = x\r\nB Line7 = y\r\nA Line0 = z\r\n",
         .expected = "[S]A=xyz\n"},
        {.what = "the first piece decides the quoted flag",
         .text = "[S]\r\nA Line1 = x\r\nA Line2 = \"y\"\r\n",
         .expected = "[S]A=xy\n"},
        {.what = "number 1 starts the next run",
         .text = "[S]\r\nA Line1 = x\r\nA Line2 = y\r\nA Line1 = z\r\n",
         .expected = "[S]A=xy,A=z\n"},
        {.what = "an entry that is no piece ends the run",
         .text = "[S]\r\nA Line1 = x\r\nB = y\r\nA Line2 = z\r\n",
         .expected = "[S]A=x,B=y,A Line2=z\n"},
        {.what = "without a first piece nothing is joined",
         .text = "[S]\r\nA Line2 = x\r\nA Line3 = y\r\n",
         .expected = "[S]A Line2=x,A Line3=y\n"},
        {.what = "not in split form",
         .text = "[S]\r\nA Line = 1\r\nB line1 = 2\r\nC Line1x = 3\r\nD Line+1 = 4\r\n",
         .expected = "[S]A Line=1,B line1=2,C Line1x=3,D Line+1=4\n"},
        {.what = "the digits follow the first \" Line\"",
         .text = "[S]\r\nA Line B Line1 = 1\r\n",
         .expected = "[S]A Line B Line1=1\n"},
        {.what = "a number beyond 32 bits is no piece",
         .text = "[S]\r\nA Line1 = x\r\nA Line2147483647 = y\r\nA Line2147483648 = z\r\n",
         .expected = "[S]A=xy,A Line2147483648=z\n"},
        {.what = "joined in every section, never across sections",
         .text = "[S]\r\nA Line1 = x\r\n[T]\r\nA Line2 = y\r\nB Line1 = z\r\nB Line2 = w\r\n",
         .expected = "[S]A=x\n[T]A Line2=y,B=zw\n"},
    };
    for (const auto& c : cases) {
        auto document = Parse(c.text);
        EXPECT_EQ(Dump(*document), c.expected) << c.what;
    }
}

// ---- Lookups and GetIniString -------------------------------------------------------------------

struct LookupCase {
    // Section and tag are passed to the lookup as written here, with their blanks and letter case,
    // because the lookup itself has to even these out against the names in the document.
    const char* section;
    const char* tag;
    // 1 when the entry is found and 0 when the section or the tag is missing; a miss is an
    // ordinary result here, not a negative error code.
    int result;
    const char* value;
};

TEST(IniRead, LookupIgnoresCaseAndOuterBlanksAndFindsTheFirst) {
    // Two sections differ only in case, and the second holds Page 9, which the first lacks. A
    // lookup of Page 9 must give 0: the search settles on the first matching section and does not
    // go on to later ones when the tag is missing there.
    auto document = Parse(
        "[page]\r\npage 0 = 5\r\nPage 3 = first\r\nPAGE 3 = second\r\n"
        "[Page]\r\nPage 0 = hidden\r\nPage 9 = hidden\r\n[File Names]\r\nx = 1\r\n");
    // Blanks are ignored at the ends of a name but count inside it, so "page  0" with two blanks
    // and "Page0" with none both miss the entry "page 0".
    const LookupCase cases[] = {
        {.section = "Page", .tag = "Page 0", .result = 1, .value = "5"},
        {.section = " PAGE\t", .tag = "  page 0 ", .result = 1, .value = "5"},
        {.section = "Page", .tag = "Page 3", .result = 1, .value = "first"},
        {.section = "Page", .tag = "Page 9", .result = 0, .value = ""},
        {.section = "Page", .tag = "page  0", .result = 0, .value = ""},
        {.section = "Page", .tag = "Page0", .result = 0, .value = ""},
        {.section = "File  Names", .tag = "x", .result = 0, .value = ""},
        {.section = "file names", .tag = "X", .result = 1, .value = "1"},
        {.section = "Missing", .tag = "Page 0", .result = 0, .value = ""},
        {.section = "Page", .tag = "", .result = 0, .value = ""},
    };
    for (const auto& c : cases) {
        // Starts with text so that a miss has to empty the buffer; a get that simply returned 0
        // would leave "old" behind and fail the comparison.
        std::string buffer = "old";
        EXPECT_EQ(GetIniString(document.get(), c.section, c.tag, buffer, 64), c.result)
            << c.section << "/" << c.tag;
        EXPECT_EQ(buffer, c.value) << c.section << "/" << c.tag;
    }
}

TEST(IniRead, GetIniStringUnescapesAndCutsToTheBufferSize) {
    // A backslash is an escape whether the value was quoted or not.
    auto document = Parse(
        "[S]\r\nPath = C:\\new\\table\r\nQuoted = \"a\\\"b\\\\c\"\r\nSix = abcdef\r\n"
        "Esc = \"a\\nb\"\r\nEmpty = \"\"\r\n");
    struct {
        const char* tag;
        // The size counts a terminating byte as a C buffer would, so at most size - 1 bytes come
        // back: abcdef is whole at 7, loses its f at 6 and is empty at 1. Size 0 must give an
        // empty text too and not wrap around to a huge limit.
        std::size_t size;
        const char* value;
    } cases[] = {
        {.tag = "Path", .size = 64, .value = "C:\new\table"},
        {.tag = "Quoted", .size = 64, .value = "a\"b\\c"},
        {.tag = "Six", .size = 0, .value = ""},
        {.tag = "Six", .size = 1, .value = ""},
        {.tag = "Six", .size = 4, .value = "abc"},
        {.tag = "Six", .size = 6, .value = "abcde"},
        {.tag = "Six", .size = 7, .value = "abcdef"},
        {.tag = "Six", .size = 512, .value = "abcdef"},
        {.tag = "Esc", .size = 3, .value = "a\n"},
        {.tag = "Empty", .size = 64, .value = ""},
    };
    // Cutting happens after unescaping. Esc at size 3 shows it: the two bytes kept are a and a
    // line feed, whereas cutting the raw text first would leave a and a lone backslash. A cut
    // value still returns 1, so the caller gets no sign of it from the result.
    for (const auto& c : cases) {
        std::string buffer = "old";
        EXPECT_EQ(GetIniString(document.get(), "S", c.tag, buffer, c.size), 1)
            << c.tag << " size " << c.size;
        EXPECT_EQ(buffer, c.value) << c.tag << " size " << c.size;
    }
}

// ---- GetIniInt ----------------------------------------------------------------------------------

TEST(IniRead, GetIniIntAcceptsOnlyDecimalIntegersInRange) {
    // Put into the output before each call. The cases with result 0 or -5021 expect it back, which
    // proves that a failed get leaves the caller's default in place.
    constexpr std::int32_t kUntouched = 12345;
    struct {
        const char* line;  // the value part of "Page 3 = ..."
        // 0 stands for no value, which covers a missing entry as well as an empty or blank one;
        // -5021 stands for text that is present but is not a decimal integer within 32 bits.
        int result;
        std::int32_t value;
    } cases[] = {
        {.line = "", .result = 0, .value = kUntouched},
        {.line = "\"   \"", .result = 0, .value = kUntouched},
        {.line = "x", .result = -5021, .value = kUntouched},
        {.line = "- 4", .result = -5021, .value = kUntouched},
        {.line = " -4  ", .result = 1, .value = -4},
        {.line = "\"  -4\t \"",
         .result = 1,
         .value = -4},  // blanks kept by the quotes are still allowed
        {.line = "+7", .result = 1, .value = 7},
        {.line = "007", .result = 1, .value = 7},
        {.line = "\"5\"", .result = 1, .value = 5},
        {.line = "7 ; old value", .result = -5021, .value = kUntouched},
        {.line = "2147483647", .result = 1, .value = 2147483647},
        {.line = "2147483648", .result = -5021, .value = kUntouched},
        {.line = "-2147483648", .result = 1, .value = INT32_MIN},
        {.line = "-2147483649", .result = -5021, .value = kUntouched},
        {.line = "99999999999999999999999", .result = -5021, .value = kUntouched},
        {.line = "+", .result = -5021, .value = kUntouched},
        {.line = "+-1", .result = -5021, .value = kUntouched},
        {.line = "1 2", .result = -5021, .value = kUntouched},
        {.line = "0x10", .result = -5021, .value = kUntouched},
        {.line = "5\\n", .result = -5021, .value = kUntouched},  // raw, not unescaped
    };
    for (const auto& c : cases) {
        // A new document per case, because with several Page 3 entries in one document the lookup
        // would keep returning the first.
        auto document = Parse(std::string("[Page]\r\nPage 3 = ") + c.line + "\r\n");
        std::int32_t value = kUntouched;
        EXPECT_EQ(GetIniInt(document.get(), "Page", "Page 3", value), c.result) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    // The blank values above have an entry; here the tag or the section itself is missing. Both
    // give 0 as well and leave the value alone.
    auto document = Parse("[Page]\r\nPage 3 = 1\r\n");
    std::int32_t value = kUntouched;
    EXPECT_EQ(GetIniInt(document.get(), "Page", "Page 4", value), 0);
    EXPECT_EQ(GetIniInt(document.get(), "Paeg", "Page 3", value), 0);
    EXPECT_EQ(value, kUntouched);
}

// ---- Escaping -----------------------------------------------------------------------------------

TEST(IniEscape, EscapesByteByByte) {
    struct {
        // A std::string and not a plain pointer, since one case has a zero byte in the middle. The
        // escaped form needs no such care: it spells that byte as the four characters \x00.
        std::string text;
        const char* escaped;
    } cases[] = {
        {.text = "plain text 123", .escaped = "plain text 123"},
        {.text = "\t\n\r", .escaped = "\\t\\n\\r"},
        {.text = "say \"hi\"", .escaped = "say \\\"hi\\\""},
        {.text = "C:\\dir\\", .escaped = "C:\\\\dir\\\\"},
        {.text = "\x01\x0b\x0c\x1b\x1f\x7f", .escaped = "\\x01\\x0b\\x0c\\x1b\\x1f\\x7f"},
        {.text = std::string("a\0b", 3), .escaped = "a\\x00b"},
        {.text = "\xc3\xa4\x80\xff ~",
         .escaped = "\xc3\xa4\x80\xff ~"},  // bytes from 128 up stay as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeIniString(c.text), c.escaped) << testing::PrintToString(c.text);
    }
}

// A \x counts as an escape only with two hex digits after it. Otherwise just the backslash goes
// and reading resumes at the x, so \x4g gives x4g and in \x\n the second escape still becomes a
// line feed. Unknown escapes lose their backslash in the same way, and a backslash at the very end
// is dropped.
TEST(IniEscape, UnescapesAndNeverReadsPastTheEnd) {
    struct {
        const char* raw;
        std::string text;
    } cases[] = {
        {.raw = "\\r\\n\\t", .text = "\r\n\t"},
        {.raw = "\\x41\\x4a\\x4A\\x7f", .text = "AJJ\x7f"},
        {.raw = "\\x00z", .text = std::string("\0z", 2)},
        {.raw = "\\\"\\\\\\q", .text = "\"\\q"},
        {.raw = "a\\", .text = "a"},
        {.raw = "\\", .text = ""},
        {.raw = "\\x", .text = "x"},
        {.raw = "\\x4", .text = "x4"},
        {.raw = "\\x4g", .text = "x4g"},
        {.raw = "\\xg1", .text = "xg1"},
        {.raw = "\\x\\n", .text = "x\n"},
        {.raw = "no escapes", .text = "no escapes"},
    };
    for (const auto& c : cases) {
        // Copied into a buffer of exactly its size so that a read past the end is caught by
        // the sanitizers.
        const std::string raw = c.raw;
        // The array has no terminating zero, unlike the std::string it is copied from. A reader
        // that looked for hex digits after \x without checking the length would find a valid byte
        // in the string but leave the bounds of this array.
        const auto exact = std::make_unique<char[]>(raw.size());
        std::copy(raw.begin(), raw.end(), exact.get());
        EXPECT_EQ(UnescapeIniString(std::string_view(exact.get(), raw.size())), c.text) << c.raw;
    }
}

TEST(IniEscape, UnescapeUndoesEscapeForEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string mixed = "tab\there \"q\" back\\slash\r\nend\\";
    // The empty string is included as the shortest input, and the full byte range also covers the
    // quote and the backslash, which have to be escaped for the way back to work.
    for (const std::string& text : {all, mixed, std::string()}) {
        const std::string escaped = EscapeIniString(text);
        EXPECT_EQ(UnescapeIniString(escaped), text);
        // Nothing in the escaped text can end a line when it is read back.
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            // Converted to unsigned first: where char is signed, bytes from 128 up are negative
            // and would wrongly count as below 32, although they are meant to pass through
            // unescaped.
            const auto byte = static_cast<unsigned char>(escaped[i]);
            EXPECT_FALSE(byte < 32 || byte == 127) << "control byte at " << i;
        }
    }
}

// ---- Without a document -------------------------------------------------------------------------

TEST(IniDocumentless, EveryOperationSaysNoDocument) {
    // The two gets treat their output differently without a document: the string buffer is
    // emptied, while the integer keeps the 3 it had. Both are preset so that the difference shows.
    std::string buffer = "old";
    std::int32_t value = 3;
    std::string text = "old";
    EXPECT_EQ(ReadIniString(nullptr, "[S]\r\nA=1\r\n"), -65);
    EXPECT_EQ(ReadIniFile(nullptr, "does-not-matter.ini"), -65);
    EXPECT_EQ(WriteIniFile(nullptr, "must-not-be-created.ini"), -65);
    // The missing document has to be noticed before the target is touched, or an empty file would
    // be left behind.
    EXPECT_FALSE(std::filesystem::exists("must-not-be-created.ini"));
    EXPECT_EQ(WriteIniString(nullptr, text), -65);
    EXPECT_EQ(PutIniString(nullptr, "S", "A", "x"), -65);
    EXPECT_EQ(PutIniInt(nullptr, "S", "A", 1), -65);
    EXPECT_EQ(GetIniString(nullptr, "S", "A", buffer, 10), -65);
    EXPECT_EQ(buffer, "");
    EXPECT_EQ(GetIniInt(nullptr, "S", "A", value), -65);
    EXPECT_EQ(value, 3);
    DisposeIniDocument(nullptr);  // accepted
}

}  // namespace
