// The INI reader and writer: the in-memory `IniDocument` through which job files are read and
// written. Standard C++; the file on disk is read and replaced through inifile/diskfile.h. Nothing
// here knows the user interface or the serial line.
//
// What the writer produces (every line ends in CR LF, nothing else is translated):
//
//     [Section name]
//     Tag = 42
//     Tag = "escaped text"
//     Long Line0001 = "first 80 bytes of the escaped text"
//     Long Line0002 = "the next 80 bytes ..."
//     <empty line after every section, the last one included>
//
// What the reader accepts is wider: any letter case and surrounding blanks in names, comment lines
// starting with ";", line ends CR, LF, CR LF, LF CR or a zero byte, unquoted values, lines of any
// length (only their first 255 bytes count), duplicates (the first one is found).
//
// Text is handled as plain bytes. The program keeps its texts in UTF-8 and never runs with a
// double-byte code page, so no byte is treated as the lead byte of a two-byte character. Every byte
// of a UTF-8 multi-byte character is 0x80 or above and can never be mistaken for one of the ASCII
// bytes the reader and writer look for, so scanning, escaping and quoting keep such characters
// intact. Two places work on byte counts and may cut a character in two: the 80-byte pieces of a
// long value (harmless: the reader joins the pieces before anything else) and the size limit of
// GetIniString (the caller gets exactly size - 1 bytes, as for any other text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- Result codes -------------------------------------------------------------------------------
constexpr int kIniOk = 0;
constexpr int kIniOutOfMemory = -12;
constexpr int kIniNoDocument = -65;    // no document given
constexpr int kIniStateUnknown = -91;  // state of the target or of a temporary name unknown
constexpr int kIniIoError = -93;       // any other failure while writing
constexpr int kIniNotWritable = -95;   // target not writable; access denied; not permitted
constexpr int kIniDiskFull = -97;      // a write failed because the disk is full
constexpr int kIniCannotOpen = -5001;  // the file to read is missing, cannot be opened, or is no
                                       // regular file (a directory, a device, a pipe)
constexpr int kIniReadError = -5002;   // a read error occurred while reading
constexpr int kIniNoTempName = -5003;  // all temporary file names are taken
constexpr int kIniCannotCreateTemp = -5004;  // a temporary file cannot be created
constexpr int kIniTooLarge = -5005;          // the file to read is larger than kIniMaxFileBytes
constexpr int kIniNotAnInteger = -5021;      // GetIniInt: not a decimal integer in range
constexpr int kIniBadName = -5022;           // a put: section name or tag cannot be written

// ---- Layout limits ------------------------------------------------------------------------------
constexpr std::size_t kIniMaxLineBytes = 255;  // the reader keeps this much of every line
constexpr std::size_t kIniMaxNameBytes = 160;  // section names and tags, after trimming
constexpr std::size_t kIniPieceBytes = 80;     // longer values are written in pieces of this size
constexpr std::size_t kIniReadBlockBytes = 2048;  // files are read in blocks of this size
// A job file is a few dozen lines; a file far larger is none, and reading it into a document would
// cost the window's thread seconds and gigabytes.
constexpr std::size_t kIniMaxFileBytes = std::size_t{1} << 20;
constexpr std::size_t kIniWriteBufferBytes = 16384;  // stream buffer of the temporary file
constexpr std::string_view kIniSeparator = " = ";
constexpr std::string_view kIniPieceSuffix = " Line";  // "Tag Line0001", "Tag Line0002", ...
constexpr std::size_t kIniPieceDigits = 4;             // at least four digits, leading zeros
constexpr std::string_view kIniLineEnd = "\r\n";
// The longest line the writer can produce for a name within the limit must fit the reader's limit.
static_assert(1 + kIniMaxNameBytes + 1 <= kIniMaxLineBytes, "header line too long");
static_assert(kIniMaxNameBytes + kIniPieceSuffix.size() + kIniPieceDigits + kIniSeparator.size() +
                      2 + kIniPieceBytes <=
                  kIniMaxLineBytes,
              "piece line too long");

// ---- The document -------------------------------------------------------------------------------
struct IniEntry {
    std::string tag;       // surrounding blanks removed
    std::string rawValue;  // as the file holds it without the enclosing quotes; escaped for a put
    bool quoted = false;   // written, or was read, enclosed in double quotes
};

struct IniSection {
    std::string name;               // surrounding blanks removed
    std::vector<IniEntry> entries;  // in put order, or file order after reading
};

// The in-memory INI file. Sections stay in insertion order (file order after reading); nothing is
// ever sorted. The fixed settings of the format are the constants above: "[" and "]" around section
// names, " = " between tag and value, ";" at the start of a line for a comment.
struct IniDocument {
    std::vector<IniSection> sections;
};

// A new, empty document owned by the caller; none (an empty pointer) when memory runs out.
std::unique_ptr<IniDocument> CreateIniDocument();

// Releases the document with all its sections, entries and strings. Accepts none.
void DisposeIniDocument(std::unique_ptr<IniDocument> document);

// Every operation below returns -65 when `document` is none.

// Reads the file at `path` and adds its sections to the document (it adds to what the document
// already holds; a section read from the file is always appended as a new section, even when one
// of the same name exists). The file is fetched in blocks of 2048 bytes (ReadSmallFile,
// inifile/diskfile.h); line ends are never translated. Returns 0; -5001 when the file is missing,
// cannot be opened or is not a regular file, and -5005 when it is larger than kIniMaxFileBytes:
// such a file is not opened, or not read further, so a pipe or a device cannot hold the caller,
// and the document is unchanged; -5002 on a read error or -12 when memory runs out: the sections
// and entries read until then are kept, and split values are not joined.
//
// Reading, line by line:
//  - A line ends at CR, LF or a zero byte. If the first byte of the next line is another one of
//    these three and differs from the byte that ended the line, it is skipped (once), so CR LF and
//    LF CR are one line end while CR CR or LF LF make an empty line. Only the first 255 bytes of a
//    line are kept. A last line without a line end is read too.
//  - Blanks are space, tab, LF, VT, FF and CR. Blank lines are skipped; leading blanks are skipped;
//    a line whose first remaining character is ";" is a comment (";" later in a line is text).
//  - A line starting with "[" is a section header when a "]" follows and nothing but blanks follows
//    the last "]"; the name is the text in between without surrounding blanks and must not be
//    empty. A valid header opens a new current section; an invalid one is ignored and the current
//    section stays.
//  - Any other line needs an "=": the tag is the text before the first "=", the value the text
//    after it, both without surrounding blanks. An empty tag or no "=" makes the line ignored.
//    A value of at least two bytes that starts and ends with a double quote loses both quotes and
//    is marked quoted. Entries before the first valid header are dropped. Duplicates are kept.
//  - When the whole file was read, split values are joined in every section: a tag is in split
//    form when it holds " Line" followed by one or more decimal digits and nothing else, their
//    value fitting a signed 32-bit integer; the text before " Line" is the base name. An entry in
//    split form with number 1 starts a run that takes in the immediately following entries in
//    split form with any number other than 1. The run becomes one entry in the place of its first:
//    the first entry's base name and quoted flag, the raw values joined in order.
int ReadIniFile(IniDocument* document, const std::filesystem::path& path);

// The same as ReadIniFile, with `text` standing for the whole content of a file. Returns 0, or -12
// when memory runs out (the document then holds what was read until then, not joined).
int ReadIniString(IniDocument* document, std::string_view text);

// Writes the document to the file at `path`, replacing it whole; whatever it held before (other
// keys, comments) is not kept. Returns 0 or a negative code. The content (see WriteIniString)
// replaces the file through ReplaceFileContent (inifile/diskfile.h), with temporary files named
// "ini$$<n>.TMP" (n = 0..999, decimal, no leading zeros, the first free one). In short:
//  1. A target that is a symbolic link is followed; the file it points to is replaced, the link
//     stays. The target must be writable: an existing one a regular file that opens for reading and
//     writing and carries a write permission bit, a new one creatable. -91 when the state of the
//     target cannot be determined, -95 when it cannot be written. Nothing is changed then.
//  2. The temporary file is created exclusively in the target's directory. A name that cannot be
//     created because access is denied (or another process took it meanwhile) makes it try the
//     next n, at most 100 times in all. -91 when the state of a name cannot be determined, -5003
//     when all 1000 names exist, -5004 on any other failure to create it.
//  3. The content goes into it through a 16384-byte buffer, which is flushed and committed to the
//     disk; an existing target's permission bits are kept. -12 when the buffer cannot be had. A
//     failed write, flush, commit or close gives: out of memory -12, access denied or operation
//     not permitted -95, disk full (or disk quota exhausted) -97, anything else -93.
//  4. The temporary file is renamed over the target in one atomic step (rename(2); on Windows
//     MoveFileEx replacing the existing file). The target is never deleted first, so at every
//     moment the target's path holds either the complete old or the complete new content. A
//     failed rename gives -95 (access denied, not permitted) or -93.
// On any failure after step 2 the temporary file is closed and deleted, and the target is exactly
// as it was before.
int WriteIniFile(const IniDocument* document, const std::filesystem::path& path);

// The bytes WriteIniFile puts into the file, stored in `text`. For each section in order: the
// line "[" name "]"; the line or lines of each entry in order; an empty line. Every line ends in
// CR LF. An entry whose raw value is at most 80 bytes long is one line: the tag, " = ", the value
// (in double quotes when quoted). A longer value is cut into pieces of 80 bytes, the last one
// shorter, each on a line of its own in the same form, whose tag is the entry's tag, " Line" and
// the piece number from 1 as at least four digits ("Comment Line0001"). Pieces are cut from the
// escaped text, so an escape may be split between two lines; the reader joins before it unescapes.
// Returns 0, or -12 when memory runs out (`text` is then empty).
int WriteIniString(const IniDocument* document, std::string& text);

// Stores `text` escaped (EscapeIniString) and quoted under `section` / `tag`. Text that is none
// counts as empty. Returns 0, -12 when memory runs out (the document is unchanged), or -5022 when
// the section name or the tag, after removing surrounding blanks, is empty, longer than 160 bytes,
// or holds a byte that cannot be read back from its line: CR, LF or zero in either, "=" in a tag,
// or a tag starting with "[" or ";". Where the put goes: the first section whose name matches (see
// GetIniString); if there is none, a new section at the end of the document holding just this
// entry. In an existing section every entry whose tag matches is removed and the new entry takes
// the place of the first of them, or is appended when none matched.
int PutIniString(IniDocument* document, std::string_view section, std::string_view tag,
                 std::string_view text);
int PutIniString(IniDocument* document, std::string_view section, std::string_view tag,
                 const char* text);

// Stores `value` as plain decimal (optional "-", digits, no leading zeros or blanks), unquoted,
// placed and checked as by PutIniString.
int PutIniInt(IniDocument* document, std::string_view section, std::string_view tag,
              std::int32_t value);

// Looks up `section` / `tag`: names and tags match regardless of ASCII letter case and of blanks
// around either string, while blanks inside must match exactly ("page  0" is not "Page 0"). The
// first matching section in document order is used, and in it the first matching entry; later
// duplicates are never found.
//
// `buffer` is emptied first. When found, the raw value is unescaped (quoted or not) and its first
// `bufferSize` - 1 bytes at most are stored in `buffer` (room for the terminator of a C buffer of
// `bufferSize` bytes; a size of 0 or 1 leaves it empty). Returns 1 = found (the text may be
// empty), 0 = section or tag missing (`buffer` empty), -65 = no document (`buffer` empty).
int GetIniString(const IniDocument* document, std::string_view section, std::string_view tag,
                 std::string& buffer, std::size_t bufferSize);

// Looks up `section` / `tag` as GetIniString does and reads the raw value (not unescaped) as a
// signed 32-bit integer: optional blanks, at most one "+" or "-", one or more decimal digits,
// optional blanks, nothing else (no blank between sign and digits; "7 ; old" is not a number).
// Returns 1 = found and stored in `value`; 0 = missing, or the value is empty or only blanks;
// -5021 = not a decimal integer, or outside -2147483648 ... 2147483647; -65 = no document.
// `value` is changed only when the result is 1.
int GetIniInt(const IniDocument* document, std::string_view section, std::string_view tag,
              std::int32_t& value);

// Escapes byte by byte: tab "\t", line feed "\n", carriage return "\r", double quote "\"",
// backslash "\\", any other control byte (0-31, 127) "\x" and two lowercase hexadecimal digits;
// every other byte is unchanged. The result holds no blank but space and no control byte, so it
// fits on one quoted line. (A zero byte, which a C string could not hold, becomes "\x00" so that
// it cannot end the line when read back.)
std::string EscapeIniString(std::string_view text);

// Undoes EscapeIniString, left to right: backslash with "r", "n" or "t" gives CR, LF or tab;
// backslash, "x" and two hexadecimal digits (either case) give that byte; a backslash with any
// other byte gives that byte, so an escaped quote or backslash gives the character itself. The
// writer never produces the remaining cases, which are read thus and never past the end of the
// value: "\x" not followed by two hexadecimal digits gives a plain "x" and reading goes on with the
// byte after the "x" ("\x4g" gives "x4g"); a backslash as the very last byte is dropped.
std::string UnescapeIniString(std::string_view raw);
