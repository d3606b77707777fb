// Fuzz target: arbitrary bytes as a record file (Motorola S-records), through the check an update
// makes before it restarts the sensor (CheckSrecText) and its line splitter (ForEachSrecLine).
//
// Asserts:
//  - the splitter gives the lines of a splitter written here from the line-end rule (LF, CR LF or
//    CR ends a line; a last line without an end counts), numbered from 1;
//  - the check's verdict (sound, or the number of the first faulty line, 0 for the whole file)
//    equals that of a second check written here from the record rules, line by line;
//  - a refusal names a line the file has and gives a reason in printable characters (it is shown
//    in the status log), a pass gives none;
//  - now and then the same bytes in a file read back through ReadSrecFile and CheckSrecFile give
//    the same verdict.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/srecheck.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/scratch_dir.h"

namespace {

std::vector<std::string_view> ReferenceLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The record rules, as the file's description gives them: S, a type 0-9 but 4, pairs of hex
// digits, a count of the bytes after it, room for the address and the checksum, and the checksum.
bool SoundRecord(std::string_view line, std::vector<unsigned>& bytes) {
    static constexpr std::array<int, 10> kAddress = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    bytes.clear();
    if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9' ||
        kAddress[line[1] - '0'] < 0 || line.size() % 2 != 0)
        return false;
    for (std::size_t i = 2; i < line.size(); i += 2) {
        const int high = Nibble(line[i]);
        const int low = Nibble(line[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<unsigned>(high * 16 + low));
    }
    if (bytes[0] != bytes.size() - 1 ||
        bytes[0] < static_cast<unsigned>(kAddress[line[1] - '0']) + 1)
        return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    return ((~sum) & 0xFF) == bytes.back();
}

// The verdict of the file rules: the first faulty line, 0 for a fault of the whole file, -1 sound.
int ReferenceVerdict(const std::vector<std::string_view>& lines) {
    int data = 0;
    int termination = 0;
    std::vector<unsigned> bytes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        if (lines[i].empty())
            continue;
        if (termination != 0 || !SoundRecord(lines[i], bytes))
            return number;
        const char type = lines[i][1];
        if (type >= '1' && type <= '3')
            ++data;
        if (type == '5' || type == '6') {
            // The count in the address field, big-endian.
            const std::size_t width = type == '5' ? 2 : 3;
            unsigned long count = 0;
            for (std::size_t k = 1; k <= width; ++k) count = count * 256 + bytes[k];
            if (count != static_cast<unsigned long>(data))
                return number;
        }
        if (type >= '7')
            termination = number;
    }
    return data == 0 || termination == 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string_view> want = ReferenceLines(text);
    std::vector<std::string_view> lines;
    int expectedNumber = 1;
    ForEachSrecLine(text, [&](int number, std::string_view line) {
        FUZZ_CHECK(number == expectedNumber++);
        lines.push_back(line);
        return true;
    });
    FUZZ_CHECK(lines == want);
    FUZZ_CHECK(CountSrecLines(text) == static_cast<int>(want.size()));

    const SrecCheck check = CheckSrecText(text);
    const int verdict = ReferenceVerdict(want);
    FUZZ_CHECK(check.ok == (verdict < 0));
    if (check.ok) {
        FUZZ_CHECK(check.line == 0 && check.reason.empty());
    } else {
        FUZZ_CHECK(check.line == verdict);
        FUZZ_CHECK(!check.reason.empty() && fuzz::Printable(check.reason));
    }

    // A file is slow next to memory: only now and then.
    if (size > 0 && data[0] % 32 == 0) {
        static const tmtest::ScratchDir dir("tm-fuzz-srecheck");
        const std::filesystem::path path = dir / "file.s19";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        std::string read;
        FUZZ_CHECK(ReadSrecFile(path.string(), read).ok && read == text);
        const SrecCheck fromFile = CheckSrecFile(path.string());
        FUZZ_CHECK(fromFile.ok == check.ok && fromFile.line == check.line &&
                   fromFile.reason == check.reason);
    }
    return 0;
}
