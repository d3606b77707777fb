/*
 * Turns an INI document into the job record and back, and holds the text rules both directions
 * rely on. Reading goes key by key through small helpers that put a default where a key is absent,
 * while a report collects the missing keys, cut names and unusable pins; the caller decides from
 * that report whether the job may run. Writing puts the same keys in a fixed order and stops at
 * the first failure. The matching, cutting and path functions keep no state and depend only on
 * their arguments.
 */
#include "sensor/jobfile.h"

#include <utility>

#include "inifile/inifile.h"

namespace {

std::string Key(std::string_view section, std::string_view tag) {
    std::string key(section);
    key += " / ";
    key += tag;
    return key;
}

// Reads a text key into `field`; a missing key gives `fallback`. Returns false when missing; `cut`
// tells whether the text was longer than the field.
bool ReadText(const IniDocument* document, const char* section, const char* tag,
              std::size_t maxBytes, const char* fallback, std::string& field, bool& cut) {
    // A few bytes beyond the field show whether the text was cut, and where a character ends.
    std::string text;
    cut = false;
    if (GetIniString(document, section, tag, text, maxBytes + 1 + 4) < 1) {
        field = fallback;
        return false;
    }
    // Judged before the cut below, because afterwards an overlong text looks the same as one that
    // just fits.
    cut = text.size() > maxBytes;
    field = CutToField(text, maxBytes);
    return true;
}

// Returns false with `fallback` stored when the getter yields less than 1, so the caller can list
// the key as missing while the field still holds a defined value.
bool ReadInt(const IniDocument* document, const char* section, const std::string& tag,
             std::int32_t fallback, std::int32_t& field) {
    std::int32_t value = 0;
    if (GetIniInt(document, section, tag, value) < 1) {
        field = fallback;
        return false;
    }
    field = value;
    return true;
}

// The optional pins: a key that is not there pins nothing and takes nothing from the job's
// completeness.
void ReadPins(const IniDocument* document, JobPins& pins, std::vector<std::string>& bad) {
    const auto pattern = [&](const char* tag, std::string& field) {
        bool cut = false;
        if (!ReadText(document, JOB_SECTION_PINNED, tag, PIN_PATTERN_MAX, "", field, cut))
            return;
        // The shortened pattern stays in the field for display, but the entry in `bad` makes
        // usable() false: a cut pattern could match other sensors than the full one.
        if (cut)
            bad.push_back(Key(JOB_SECTION_PINNED, tag) + ": longer than " +
                          std::to_string(PIN_PATTERN_MAX) + " bytes");
    };
    const auto sha256 = [&](const char* tag, std::string& field) {
        bool cut = false;
        std::string text;
        // The limit is one more than a digest has, so 65 or more hex digits arrive as 65 and fail
        // the length test. With a limit of 64 they would be cut to a well-formed but wrong digest.
        if (!ReadText(document, JOB_SECTION_PINNED, tag, PIN_SHA256_CHARS + 1, "", text, cut))
            return;
        field = PinnedSha256(text);
        if (field.empty()) {
            // Keeps the rejected text, since an empty field would mean "nothing pinned" and
            // JobToIni would then drop the key on the next save.
            field = text;
            bad.push_back(Key(JOB_SECTION_PINNED, tag) + ": not " +
                          std::to_string(PIN_SHA256_CHARS) + " hexadecimal digits");
        }
    };
    pattern(JOB_TAG_SENSOR_PATTERN, pins.sensorPattern);
    pattern(JOB_TAG_AFTER_PATTERN, pins.afterPattern);
    sha256(JOB_TAG_PROGMEM_SHA256, pins.programMemorySha256);
    sha256(JOB_TAG_FIRMWARE_SHA256, pins.firmwareSha256);
}

bool IsBlankOrControl(char c) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there and count as control characters.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
}

// Whether `segment` (no star in it; `?` any one character) matches `text` at `at`.
bool SegmentAt(std::string_view segment, std::string_view text, std::size_t at) {
    // Keeps the index below inside `text`; an empty segment passes and matches, which an empty
    // head or tail relies on.
    if (at + segment.size() > text.size())
        return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '?' && segment[i] != text[at + i])
            return false;
    }
    return true;
}

}  // namespace

// Example: "AB*C?*D" on "ABxxCyzD" gives head "AB", tail "D" and middle "C?*". The search runs
// from 2 to 7, finds "C?" at 4 and moves to 6; the last star takes the "z", so the text matches.
bool MatchesPattern(std::string_view pattern, std::string_view text) {
    const std::size_t firstStar = pattern.find('*');
    if (firstStar == std::string_view::npos)
        return pattern.size() == text.size() && SegmentAt(pattern, text, 0);
    // The text must begin with what comes before the first star and end with what comes after
    // the last; the segments between are taken leftmost, in order, in the text between. Taking
    // each leftmost leaves the most room for the ones after it, so no choice is ever undone.
    const std::string_view head = pattern.substr(0, firstStar);
    const std::size_t lastStar = pattern.rfind('*');
    const std::string_view tail = pattern.substr(lastStar + 1);
    // The length test comes first so that head and tail cannot share characters: "AB*BA" needs
    // four, so "ABA" fails although it begins with "AB" and ends with "BA". It also keeps the
    // subtraction for the tail from wrapping below zero.
    if (head.size() + tail.size() > text.size() || !SegmentAt(head, text, 0) ||
        !SegmentAt(tail, text, text.size() - tail.size()))
        return false;
    std::size_t at = head.size();
    const std::size_t end = text.size() - tail.size();
    // The last star is included, so each segment in here is followed by a star and the find in the
    // loop cannot fail. With a single star the length is 0 and the loop is skipped.
    std::string_view middle = pattern.substr(firstStar + 1, lastStar - firstStar);
    while (!middle.empty()) {
        const std::size_t star = middle.find('*');
        const std::string_view segment = middle.substr(0, star);
        middle.remove_prefix(star + 1);
        // Two stars in a row leave an empty segment, which asks nothing of the text.
        if (segment.empty())
            continue;
        while (at + segment.size() <= end && !SegmentAt(segment, text, at)) ++at;
        // The search loop ends on a match or when too little text is left; this tells the two
        // apart.
        if (at + segment.size() > end)
            return false;
        at += segment.size();
    }
    return true;
}

// Only the ends are trimmed, blanks inside stay. A text of nothing but blanks becomes "", which
// JobIsForSensor takes as no answer.
std::string IdentificationForPattern(std::string_view identification) {
    while (!identification.empty() && IsBlankOrControl(identification.back()))
        identification.remove_suffix(1);
    while (!identification.empty() && IsBlankOrControl(identification.front()))
        identification.remove_prefix(1);
    return std::string(identification);
}

std::string PinnedSha256(std::string_view text) {
    if (text.size() != PIN_SHA256_CHARS)
        return "";
    std::string hex;
    for (char c : text) {
        // Folded to lower case because RecordFileIsPinnedOne compares the pin with the file's hash
        // as plain strings.
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return "";
        hex += c;
    }
    return hex;
}

std::string PageTag(std::size_t index) {
    return "Page " + std::to_string(index);
}

std::string CutToField(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    // Example: the three bytes E2 82 AC cut to 2 bytes. The loop steps back over 82, the lead E2
    // needs 3 bytes but only 2 are there, so `end` becomes 0 and the character goes entirely.
    std::size_t end = maxBytes;
    // Step back over the continuation bytes (10xxxxxx) of the last character that was cut; if its
    // lead byte announces more bytes than are left, the whole character goes.
    std::size_t start = end;
    // A UTF-8 character has at most three continuation bytes, so going back further could not find
    // its lead byte; the bound also stops malformed text from being walked to its start.
    while (start > 0 && end - start < 3 &&
           (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start > 0) {
        const auto lead = static_cast<unsigned char>(text[start - 1]);
        const std::size_t have = end - start + 1;
        std::size_t need = 1;
        if ((lead & 0xE0) == 0xC0)
            need = 2;
        else if ((lead & 0xF0) == 0xE0)
            need = 3;
        else if ((lead & 0xF8) == 0xF0)
            need = 4;
        // A last character that is whole stays, so text that happens to be cut between characters
        // loses nothing more.
        if (need > have)
            end = start - 1;
    }
    return std::string(text.substr(0, end));
}

JobFileReport JobFromIni(const IniDocument* document, FirmwareJobRecord& job) {
    JobFileReport report;
    std::vector<std::string>& missing = report.missing;
    // Filled but not reported: a shortened comment changes nothing that is sent, unlike a
    // shortened record name.
    bool commentCut = false;
    // Every key is read even after one is missing, so the editor shows the whole job with the
    // defaults in the gaps.
    if (!ReadText(document, JOB_SECTION_COMMENT, JOB_TAG_COMMENT, JOB_COMMENT_MAX,
                  DEFAULT_JOB_COMMENT, job.jobComment, commentCut)) {
        missing.push_back(Key(JOB_SECTION_COMMENT, JOB_TAG_COMMENT));
    }
    for (std::size_t i = 0; i < JOB_PAGES; ++i) {
        if (!ReadInt(document, JOB_SECTION_PAGE, PageTag(i), DEFAULT_PAGE_ENTRY,
                     job.PageTable[i])) {
            missing.push_back(Key(JOB_SECTION_PAGE, PageTag(i)));
        }
    }
    if (!ReadInt(document, JOB_SECTION_PROGMEM, JOB_TAG_PROGMEM, DEFAULT_SWITCH,
                 job.programMemoryFirst)) {
        missing.push_back(Key(JOB_SECTION_PROGMEM, JOB_TAG_PROGMEM));
    }
    if (!ReadInt(document, JOB_SECTION_EEPROM, JOB_TAG_EEPROM, DEFAULT_SWITCH,
                 job.createEepromBackup)) {
        missing.push_back(Key(JOB_SECTION_EEPROM, JOB_TAG_EEPROM));
    }
    if (!ReadText(document, JOB_SECTION_NAMES, JOB_TAG_PROGMEM_NAME, RECORD_NAME_MAX,
                  DEFAULT_RECORD_NAME, job.programMemoryRecordName, report.programMemoryNameCut)) {
        missing.push_back(Key(JOB_SECTION_NAMES, JOB_TAG_PROGMEM_NAME));
    }
    if (!ReadText(document, JOB_SECTION_NAMES, JOB_TAG_FIRMWARE_NAME, RECORD_NAME_MAX,
                  DEFAULT_RECORD_NAME, job.firmwareRecordName, report.firmwareNameCut)) {
        missing.push_back(Key(JOB_SECTION_NAMES, JOB_TAG_FIRMWARE_NAME));
    }
    // The record may still hold an earlier job, as FirmwareJob does in ReadJobFile. An absent
    // SHA-256 key leaves its field untouched, so without this reset the old job's hash would carry
    // over to the new one.
    job.pins = JobPins{};
    ReadPins(document, job.pins, report.badPins);
    return report;
}

// Each put runs only while `result` is not negative, so the first error code survives to the
// return.
int JobToIni(IniDocument* document, const FirmwareJobRecord& job) {
    int result = PutIniString(document, JOB_SECTION_COMMENT, JOB_TAG_COMMENT,
                              CutToField(job.jobComment, JOB_COMMENT_MAX));
    for (std::size_t i = 0; i < JOB_PAGES && result >= 0; ++i)
        result = PutIniInt(document, JOB_SECTION_PAGE, PageTag(i), job.PageTable[i]);
    if (result >= 0)
        result = PutIniInt(document, JOB_SECTION_PROGMEM, JOB_TAG_PROGMEM, job.programMemoryFirst);
    if (result >= 0)
        result = PutIniInt(document, JOB_SECTION_EEPROM, JOB_TAG_EEPROM, job.createEepromBackup);
    if (result >= 0) {
        result = PutIniString(document, JOB_SECTION_NAMES, JOB_TAG_PROGMEM_NAME,
                              CutToField(job.programMemoryRecordName, RECORD_NAME_MAX));
    }
    if (result >= 0) {
        result = PutIniString(document, JOB_SECTION_NAMES, JOB_TAG_FIRMWARE_NAME,
                              CutToField(job.firmwareRecordName, RECORD_NAME_MAX));
    }
    // Only the pins that are set: a job without them is written as it always was.
    const std::pair<const char*, std::string> pins[] = {
        {JOB_TAG_SENSOR_PATTERN, CutToField(job.pins.sensorPattern, PIN_PATTERN_MAX)},
        {JOB_TAG_AFTER_PATTERN, CutToField(job.pins.afterPattern, PIN_PATTERN_MAX)},
        {JOB_TAG_PROGMEM_SHA256, job.pins.programMemorySha256},
        {JOB_TAG_FIRMWARE_SHA256, job.pins.firmwareSha256},
    };
    for (const auto& [tag, value] : pins) {
        // An empty pin is skipped, not erased: a document that already has the key keeps it.
        // WriteJobFile starts from a new document, so there a cleared pin disappears from the
        // file.
        if (result >= 0 && !value.empty())
            result = PutIniString(document, JOB_SECTION_PINNED, tag, value);
    }
    // Positive results of a put become 0, because WriteJobFile goes on to write the file only on
    // exactly 0.
    return result < 0 ? result : 0;
}

std::string SaveFailureText(int code) {
    switch (code) {
        case kIniNotWritable:
            return "The file cannot be written (read-only or no permission).";
        case kIniDiskFull:
            return "The disk is full.";
        case kIniOutOfMemory:
        case kIniNoDocument:
            return "There is not enough memory.";
        case kIniStateUnknown:
            return "The file or its folder cannot be examined (missing folder or no permission).";
        case kIniIoError:
            return "A write error occurred.";
        case kIniNoTempName:
            return "The folder holds no free name for the temporary file (ini$$0.TMP to "
                   "ini$$999.TMP all exist).";
        case kIniCannotCreateTemp:
            return "No temporary file can be created in the folder.";
        case kIniBadName:
            return "A section or key name cannot be written.";
        // Codes without their own words still show their number, so the failure can be identified.
        default:
            return "Error code " + std::to_string(code) + ".";
    }
}

std::optional<std::string> RecordFilePath(std::string_view directory, std::string_view name,
                                          char separator) {
    if (!IsPlainFileName(name))
        return std::nullopt;
    std::string path = JoinPath(directory, name, separator);
    // Measured on the joined path in bytes: 259 passes, 260 gives none. The path is refused, not
    // shortened, since a shortened one would name a different file.
    if (path.size() > PATH_MAX_CHARS)
        return std::nullopt;
    return path;
}
