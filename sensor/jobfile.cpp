#include "sensor/jobfile.h"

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
    cut = text.size() > maxBytes;
    field = CutToField(text, maxBytes);
    return true;
}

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

}  // namespace

std::string PageTag(std::size_t index) {
    return "Page " + std::to_string(index);
}

std::string CutToField(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes)
        return std::string(text);
    std::size_t end = maxBytes;
    // Step back over the continuation bytes (10xxxxxx) of the last character that was cut; if its
    // lead byte announces more bytes than are left, the whole character goes.
    std::size_t start = end;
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
        if (need > have)
            end = start - 1;
    }
    return std::string(text.substr(0, end));
}

JobFileReport JobFromIni(const IniDocument* document, FirmwareJobRecord& job) {
    JobFileReport report;
    std::vector<std::string>& missing = report.missing;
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
    return report;
}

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
        default:
            return "Error code " + std::to_string(code) + ".";
    }
}

std::optional<std::string> RecordFilePath(std::string_view directory, std::string_view name,
                                          char separator) {
    if (!IsPlainFileName(name))
        return std::nullopt;
    std::string path = JoinPath(directory, name, separator);
    if (path.size() > PATH_MAX_CHARS)
        return std::nullopt;
    return path;
}
