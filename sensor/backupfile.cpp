/*
 * Converts the EEPROM cells between their page-ordered array and the line-ordered text of a
 * backup, and moves that text to and from the file at BackupPath. Storing formats EepromImage and
 * hands the text to ReplaceFileContent. Loading checks the file's type and size, reads its bytes
 * and passes them to ParseBackupText, which fills a local array and copies it out only once the
 * whole text is accepted. Both directions hand the exact bytes back to a caller that asks for
 * them, and only after success.
 */
#include "sensor/backupfile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "inifile/diskfile.h"
#include "inifile/inifile.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

std::string BackupPath;

namespace {

// A token from a damaged file may hold anything; the log shows a short, printable form of it.
std::string Printable(std::string_view token) {
    constexpr std::size_t kShown = 20;
    std::string shown;
    for (std::size_t i = 0; i < token.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    // A token of 25 characters shows as its first 20 and three dots.
    if (token.size() > kShown)
        shown += "...";
    return shown;
}

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

}  // namespace

std::string FormatBackupText(const EepromCells& cells) {
    std::string text;
    // Room for 4096 * 11 + 512 = 45568 characters; the text takes 256 * 177 = 45312, since the
    // last field of a line has no tab.
    text.reserve(BACKUP_LINES * BACKUP_COLUMNS * (BACKUP_FIELD_WIDTH + 1) + 2 * BACKUP_LINES);
    char field[BACKUP_FIELD_WIDTH + 1];
    for (std::size_t line = 0; line < BACKUP_LINES; ++line) {
        for (std::size_t page = 0; page < BACKUP_COLUMNS; ++page) {
            if (page > 0)
                text += '\t';
            std::snprintf(field, sizeof field, "%*u", BACKUP_FIELD_WIDTH,
                          static_cast<unsigned>(cells[PAGE_CELLS * page + line]));
            text += field;
        }
        text += "\r\n";
    }
    return text;
}

bool ParseBackupText(const std::string& text, EepromCells& cells, std::string& why) {
    if (text.size() > BACKUP_MAX_FILE_BYTES) {
        why = "larger than 1 MiB, far more than a backup";
        return false;
    }
    EepromCells parsed{};
    // Counts only lines with values, so it is also the cell offset of the current line; lineNumber
    // counts blank lines too and serves the messages.
    std::size_t valueLines = 0;
    std::size_t lineNumber = 1;
    std::size_t column = 0;  // values on the line so far
    const std::string_view all(text);
    // An editor may have put a byte-order mark in front.
    std::size_t pos = all.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    // Made only for a fault: a file of many blank lines costs no text for each of them.
    const auto where = [&lineNumber] { return "line " + std::to_string(lineNumber); };
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    // One pass over the bytes, a line ending at each LF: a line costs its bytes, a blank line one
    // step.
    for (;;) {
        while (pos < all.size() && separator(all[pos])) ++pos;
        // The end of the text closes a line just as LF does, so a last line without a line end
        // still counts.
        if (pos == all.size() || all[pos] == '\n') {
            if (column != 0) {
                if (column != BACKUP_COLUMNS) {
                    why = where() + " holds " + std::to_string(column) + " values, 16 expected";
                    return false;
                }
                ++valueLines;
                column = 0;
            }
            if (pos == all.size())
                break;
            ++pos;
            ++lineNumber;
            continue;
        }
        std::size_t end = pos;
        while (end < all.size() && !separator(all[end]) && all[end] != '\n') ++end;
        const std::string_view token = all.substr(pos, end - pos);
        pos = end;
        unsigned long value = 0;
        // Digits only: a sign or a decimal point refuses the file, while leading zeros pass.
        for (char c : token) {
            if (c < '0' || c > '9') {
                why = where() + " holds \"" + Printable(token) + "\", which is not a number";
                return false;
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
            // Tested after each digit, so value never gets past 65535 * 10 + 9 and cannot
            // overflow, however long the token.
            if (value > 65535) {
                why = where() + " holds " + Printable(token) + ", which is above 65535";
                return false;
            }
        }
        // Must come before the store below: with valueLines at 256, column 15 would give index
        // 3840 + 256 = 4096, one past the array.
        if (valueLines >= BACKUP_LINES) {
            why = where() + " holds values beyond the 4096 of a backup";
            return false;
        }
        // Surplus values are counted but not stored, so the message at the line's end can give the
        // true number, such as 17.
        if (column < BACKUP_COLUMNS)
            parsed[PAGE_CELLS * column + valueLines] = static_cast<std::uint16_t>(value);
        ++column;
    }
    if (valueLines < BACKUP_LINES) {
        why = "it holds " + std::to_string(valueLines * BACKUP_COLUMNS) + " values, 4096 expected";
        return false;
    }
    cells = parsed;
    return true;
}

bool StoreBackupFile(std::string& why, std::string* written) {
    if (BackupPath.empty()) {
        why = "no file name";
        return false;
    }
    const fs::path target = PathFromText(BackupPath);
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        why = "a directory of that name is in the way";
        return false;
    }
    int error = 0;
    std::string text = FormatBackupText(EepromImage);
    const int result = ReplaceFileContent(target, text, TempNaming::Unpredictable, &error);
    if (result == kIniOk) {
        if (written != nullptr)
            *written = std::move(text);
        return true;
    }
    // A system error number tells more than the result code, so it goes first.
    if (error != 0)
        why = ErrorText(error);
    else if (result == kIniNotWritable)
        why = "it is not a regular file";
    else if (result == kIniNoTempName)
        why = "no free name for a temporary file beside it";
    else
        why = "error code " + std::to_string(result);
    return false;
}

bool LoadBackupFile(std::string& why, std::string* read) {
    return LoadBackupFileInto(EepromImage, why, read);
}

// CompareWithChosenFile judges the outcome by `why` alone: each failure must put a text into it,
// and success must leave it as it was.
bool LoadBackupFileInto(EepromCells& cells, std::string& why, std::string* read) {
    const fs::path path = PathFromText(BackupPath);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        why = "the file does not exist";
        return false;
    }
    if (!fs::is_regular_file(status)) {
        why = "it is not a file";
        return false;
    }
    // This early test lets the message give the actual size; if the size cannot be had, the limit
    // passed to ReadSmallFile still applies.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > BACKUP_MAX_FILE_BYTES) {
        why = "the file is too large for a backup (" + std::to_string(size) +
              " bytes, a backup has at most 1 MiB)";
        return false;
    }
    // Read without blocking on whatever may have taken the file's place since.
    std::string text;
    int error = 0;
    switch (ReadSmallFile(path, BACKUP_MAX_FILE_BYTES, text, &error)) {
        case kIniOk:
            break;
        case kIniTooLarge:
            why = "the file is too large for a backup (a backup has at most 1 MiB)";
            return false;
        case kIniCannotOpen:
            if (error == 0) {
                why = "it is not a file";
                return false;
            }
            [[fallthrough]];
        default:
            // EIO stands in when no error number came back, since the text for 0 would not
            // describe a failure.
            why = "the file cannot be read (" + ErrorText(error != 0 ? error : EIO) + ")";
            return false;
    }
    if (!ParseBackupText(text, cells, why))
        return false;
    if (read != nullptr)
        *read = std::move(text);
    return true;
}
