#include "gui/srecheck.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "inifile/hex.h"

namespace {

// Address bytes by record type; 0 marks a type that does not exist.
constexpr std::array<int, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

std::string Hex2(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(value >> 4) & 0xF] + digits[value & 0xF];
}

SrecCheck Fault(int line, std::string reason) {
    return {.ok = false, .line = line, .reason = std::move(reason)};
}

// Checks one record line; returns the reason, empty when it is a good record.
std::string CheckRecord(std::string_view record) {
    if (record.size() < 2 || record[0] != 'S')
        return "not an S-record (a record starts with S and its type)";
    const char typeChar = record[1];
    // The digit test must come first, since it keeps the table index within 0..9.
    if (typeChar < '0' || typeChar > '9' || kAddressBytes[typeChar - '0'] == 0)
        return std::string("unknown record type S") + typeChar;
    const std::string_view hex = record.substr(2);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Positions are reported from 1 and two characters precede the hex part, so i = 0 is
        // character 3.
        if (HexDigitValue(hex[i]) < 0)
            return "character " + std::to_string(i + 3) + " is not a hex digit";
    }
    if (hex.size() % 2 != 0)
        return "odd number of hex digits";
    if (hex.size() < 2)
        return "no count field";
    const auto byteAt = [&](std::size_t i) {
        return static_cast<unsigned>(HexByteValue(hex[2 * i], hex[2 * i + 1]));
    };
    const std::size_t bytes = hex.size() / 2;
    const unsigned count = byteAt(0);
    // The count covers address, data and checksum but not itself: S9030000FC holds 4 bytes and its
    // count is 3.
    if (count != bytes - 1) {
        return "count field says " + std::to_string(count) + " bytes, the line holds " +
               std::to_string(bytes - 1);
    }
    const int addressBytes = kAddressBytes[typeChar - '0'];
    if (count < static_cast<unsigned>(addressBytes) + 1)
        return "record too short for its address and checksum";
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes; ++i) sum += byteAt(i);
    // The checksum is the ones' complement of the low byte of the sum over count, address and
    // data: for S9030000FC, 03+00+00 = 03 gives FC.
    const unsigned want = ~sum & 0xFF;
    const unsigned have = byteAt(bytes - 1);
    if (have != want)
        return "checksum is " + Hex2(have) + ", the record needs " + Hex2(want);
    return {};
}

}  // namespace

SrecCheck CheckSrecText(std::string_view text) {
    if (text.size() > SREC_FILE_LIMIT)
        return Fault(0, "larger than 16 MiB");
    int line = 0;
    int dataRecords = 0;
    int terminationLine = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a line end is still checked; start then passes the end of the text
        // and the loop stops.
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view record = text.substr(start, end - start);
        start = end + 1;
        // Blank lines are counted too, so reported numbers match those in a text editor.
        ++line;
        if (!record.empty() && record.back() == '\r')
            record.remove_suffix(1);
        if (record.empty())
            continue;
        if (terminationLine != 0) {
            return Fault(line, "record after the termination record of line " +
                                   std::to_string(terminationLine));
        }
        if (const std::string reason = CheckRecord(record); !reason.empty())
            return Fault(line, reason);
        const char type = record[1];
        // S0, S5 and S6 records must be well formed but do not count as data.
        if (type >= '1' && type <= '3')
            ++dataRecords;
        if (type >= '7')
            terminationLine = line;
    }
    if (dataRecords == 0)
        return Fault(0, "no data record");
    if (terminationLine == 0)
        return Fault(0, "no termination record (S7, S8 or S9)");
    return {.ok = true, .line = 0, .reason = {}};
}

SrecCheck CheckSrecFile(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return Fault(0, "cannot be found");
    // The status follows links, so a link to a regular file passes, while a directory or pipe
    // stops here before it is opened.
    if (!std::filesystem::is_regular_file(status))
        return Fault(0, "not a regular file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return Fault(0, "cannot be read");
    // Tested before reading, so that an oversized file is not loaded into memory.
    if (size > SREC_FILE_LIMIT)
        return Fault(0, "larger than 16 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fault(0, "cannot be read");
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return Fault(0, "cannot be read");
    return CheckSrecText(text);
}
