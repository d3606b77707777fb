// The job file without the user interface: the `FirmwareJob` record, reading it from and writing
// it to an INI document, and forming the paths of its record files. Standard C++ only, so that the
// job loading can be exercised without panels (and fuzzed).
//
// Job file layout as the editor writes it (every line ends in CR LF; " = " between tag and value;
// an empty line after every section, the last one included):
//
//     [Comment]
//     Comment = "escaped comment"          (split into "Comment Line0001" ... above 80 bytes)
//
//     [Page]
//     Page 0 = <PageTable[0]>
//     ...
//     Page 15 = <PageTable[15]>
//
//     [Program Memory]
//     Program Memory First = <programMemoryFirst>
//
//     [EEPROM]
//     Create EEPROM Backup = <createEepromBackup>
//
//     [File Names]
//     P.S Record File = "programMemoryRecordName"
//     S Record File = "firmwareRecordName"
//
//     [Pinned]                             (only when one of its keys is set; only those keys)
//     Sensor Identification = "pattern"
//     Identification After Update = "pattern"
//     P.S Record File SHA-256 = "64 hex digits"
//     S Record File SHA-256 = "64 hex digits"
//
// A job without pins is written exactly as before the section existed, and a reader that does not
// know the section ignores it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

struct IniDocument;

constexpr std::size_t JOB_COMMENT_MAX = 511;  // the comment field holds 512 bytes
constexpr std::size_t RECORD_NAME_MAX = 99;   // each record file name field holds 100 bytes
constexpr std::size_t PATH_MAX_CHARS = 259;   // each path field holds 260 bytes
constexpr std::size_t JOB_PAGES = 16;

// Sections and tags of the job file.
constexpr char JOB_SECTION_COMMENT[] = "Comment";
constexpr char JOB_TAG_COMMENT[] = "Comment";
constexpr char JOB_SECTION_PAGE[] = "Page";  // tags "Page 0" ... "Page 15"
constexpr char JOB_SECTION_PROGMEM[] = "Program Memory";
constexpr char JOB_TAG_PROGMEM[] = "Program Memory First";
constexpr char JOB_SECTION_EEPROM[] = "EEPROM";
constexpr char JOB_TAG_EEPROM[] = "Create EEPROM Backup";
constexpr char JOB_SECTION_NAMES[] = "File Names";
constexpr char JOB_TAG_PROGMEM_NAME[] = "P.S Record File";
constexpr char JOB_TAG_FIRMWARE_NAME[] = "S Record File";
constexpr char JOB_SECTION_PINNED[] = "Pinned";
constexpr char JOB_TAG_SENSOR_PATTERN[] = "Sensor Identification";
constexpr char JOB_TAG_AFTER_PATTERN[] = "Identification After Update";
constexpr char JOB_TAG_PROGMEM_SHA256[] = "P.S Record File SHA-256";
constexpr char JOB_TAG_FIRMWARE_SHA256[] = "S Record File SHA-256";

// A pattern on an identification text: `*` stands for any text (none included), `?` for any one
// character, every other character for itself (letter case counts). At most 160 bytes: an
// identification has at most 72.
constexpr std::size_t PIN_PATTERN_MAX = 160;
constexpr std::size_t PIN_SHA256_CHARS = 64;  // a SHA-256 in hexadecimal digits

// What a missing or unreadable key turns into.
constexpr char DEFAULT_JOB_COMMENT[] = "No Comment";
constexpr std::int32_t DEFAULT_PAGE_ENTRY = -1;  // -1: the backup page is not written back
constexpr std::int32_t DEFAULT_SWITCH = 0;
constexpr char DEFAULT_RECORD_NAME[] = "No file name available";

// What a job pins: which sensors it is for, what the sensor must report after the update, and the
// record files it was made with. An empty field pins nothing.
struct JobPins {
    std::string sensorPattern;        // the identification a sensor must give before the update
    std::string afterPattern;         // the identification it must give after the update
    std::string programMemorySha256;  // of the program-memory file, 64 lower-case hex digits
    std::string firmwareSha256;       // of the firmware file, 64 lower-case hex digits
    bool any() const {
        return !sensorPattern.empty() || !afterPattern.empty() || !programMemorySha256.empty() ||
               !firmwareSha256.empty();
    }
    bool operator==(const JobPins&) const = default;
};

struct FirmwareJobRecord {
    std::string jobComment;  // free text, at most 511 bytes
    // Entry i: the sensor page to which page i of the backup file is written back; -1 = skip.
    std::array<std::int32_t, JOB_PAGES> PageTable{};
    std::int32_t programMemoryFirst = 0;  // 1 = download the program-memory file first; else off
    std::int32_t createEepromBackup = 0;  // 1 = back up and restore the EEPROM; else off
    std::string programMemoryRecordName;  // file name beside the job file, at most 99 bytes
    std::string firmwareRecordName;       // file name beside the job file, at most 99 bytes
    JobPins pins;                         // the optional section "Pinned"
};

// "Page 0" ... "Page 15".
std::string PageTag(std::size_t index);

// What reading a job file found wanting.
struct JobFileReport {
    // Keys that were missing or unreadable, each as "Section / Tag", in file order.
    std::vector<std::string> missing;
    // The record file name in the file was longer than its field (99 bytes) and had to be cut: the
    // cut name would name some other file, so the loader treats that record file as missing.
    bool programMemoryNameCut = false;
    bool firmwareNameCut = false;
    // Pinned keys whose values cannot be used, each as "Section / Tag: what is wrong": a pattern
    // longer than 160 bytes, a SHA-256 that is not 64 hexadecimal digits. Such a job pins
    // something it cannot check; the loader refuses it. The field holds the value as read (a
    // pattern cut to its 160 bytes).
    std::vector<std::string> badPins;
    bool complete() const { return missing.empty(); }
    // Complete, and every pin can be checked: a job an update may run.
    bool usable() const { return complete() && badPins.empty(); }
};

// Fills every field of `job` from `document` (which may be none: then every key is missing). A key
// that is missing, or an integer key whose value is blank or not a decimal integer, gives the
// field its default. Texts longer than their fields are cut to 511 (comment) or 99 (names) bytes,
// never inside a UTF-8 character.
JobFileReport JobFromIni(const IniDocument* document, FirmwareJobRecord& job);

// Puts the job into `document` in the layout above (the section "Pinned" only with a pin set) (a new document gives exactly that layout).
// Texts are cut to their fields first. Returns 0, or the first negative code of a put; on failure
// the document holds only part of the job and must not be written.
int JobToIni(IniDocument* document, const FirmwareJobRecord& job);

// Whether `text` matches `pattern` as a whole (see PIN_PATTERN_MAX). The segments between the
// stars are matched leftmost, one after the other, without going back: the work is at most the
// text's length times the pattern's, both of them short.
bool MatchesPattern(std::string_view pattern, std::string_view text);
// An identification as a pattern is matched against it and as the log quotes it: without the
// blanks, line ends and control characters around it (a sensor pads its text to its length).
std::string IdentificationForPattern(std::string_view identification);
// `text` as a pinned SHA-256: 64 hexadecimal digits in lower case, or "" when it is none.
std::string PinnedSha256(std::string_view text);

// The technician's words for a result code of the INI writer.
std::string SaveFailureText(int code);

// `text` cut to at most `maxBytes` bytes, without leaving half of a UTF-8 character at its end.
std::string CutToField(std::string_view text, std::size_t maxBytes);

// The path of a record file beside the job file: `directory` and `name` joined by JoinPath
// (platform/paths.h). None when the name is not a plain file name (IsPlainFileName:
// a directory part, a drive or ".." would make the tool send a file from outside the job's
// directory into the sensor) or the path would be longer than 259 bytes; the loader then treats the
// record file as missing.
std::optional<std::string> RecordFilePath(std::string_view directory, std::string_view name,
                                          char separator = NATIVE_SEPARATOR);
