// Fuzz target: arbitrary bytes as an EEPROM backup file, through the reader (ParseBackupText, and
// now and then LoadBackupFileInto on the same bytes in a file), sensor/backupfile.h.
//
// Asserts:
//  - the verdict and the cells equal those of a reader written here from the file's description
//    (an optional byte-order mark; lines ended by LF; values separated by blanks, tabs and CRs;
//    blank lines anywhere; 256 lines of 16 decimal values 0..65535; line o holds cell o of pages
//    0..15);
//  - a refusal leaves the cells as they were and says why in a short printable text (it goes into
//    the status log);
//  - what is read is written back by FormatBackupText as a text that reads back to the same cells;
//  - the file reader gives the verdict of the text reader.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "sensor/backupfile.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch_dir.h"

namespace {

bool Separator(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::optional<EepromCells> ReferenceRead(std::string_view text) {
    if (text.size() > BACKUP_MAX_FILE_BYTES)
        return std::nullopt;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    EepromCells cells{};
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t values = 0;
        while (!line.empty()) {
            if (Separator(line.front())) {
                line.remove_prefix(1);
                continue;
            }
            std::size_t length = 0;
            while (length < line.size() && !Separator(line[length])) ++length;
            const std::string_view token = line.substr(0, length);
            line.remove_prefix(length);
            // Leading zeros are no fault: "007" is 7.
            const std::size_t significant = std::min(token.find_first_not_of('0'), token.size());
            const std::string_view digits = token.substr(significant);
            if (token.find_first_not_of("0123456789") != std::string_view::npos ||
                digits.size() > 5)
                return std::nullopt;
            const unsigned long value = digits.empty() ? 0 : std::stoul(std::string(digits));
            if (value > 65535 || lines >= 256 || values >= 16)
                return std::nullopt;
            cells[256 * values + lines] = static_cast<std::uint16_t>(value);
            ++values;
        }
        if (values == 0)
            continue;
        if (values != 16)
            return std::nullopt;
        ++lines;
    }
    if (lines != 256)
        return std::nullopt;
    return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    EepromCells cells;
    cells.fill(0xA5A5);
    const EepromCells before = cells;
    std::string why;
    const bool read = ParseBackupText(text, cells, why);
    const std::optional<EepromCells> want = ReferenceRead(text);
    FUZZ_CHECK(read == want.has_value());
    if (read) {
        FUZZ_CHECK(cells == *want);
        EepromCells back{};
        std::string again;
        FUZZ_CHECK(ParseBackupText(FormatBackupText(cells), back, again));
        FUZZ_CHECK(back == cells);
    } else {
        FUZZ_CHECK(cells == before);
        FUZZ_CHECK(!why.empty() && why.size() < 120 && fuzz::Printable(why));
    }

    // A file is slow next to memory: only now and then.
    if (size > 0 && data[size - 1] % 32 == 0) {
        static const tmtest::ScratchDir dir("tm-fuzz-backup");
        BackupPath = (dir / "backup.dat").string();
        {
            std::ofstream out(BackupPath, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        EepromCells fromFile;
        fromFile.fill(0x5A5A);
        std::string fileWhy;
        std::string bytes;
        FUZZ_CHECK(LoadBackupFileInto(fromFile, fileWhy, &bytes) == read);
        if (read)
            FUZZ_CHECK(fromFile == cells && bytes == text);
    }
    return 0;
}
