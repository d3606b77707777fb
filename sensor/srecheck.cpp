#include "sensor/srecheck.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

}  // namespace

// Returns "" for a sound record. The order of the tests matters: byteAt relies on the digits being
// valid and paired, and the checksum on the count matching the line. S1030000FC passes: the count
// 03 covers the three bytes after it, 03 + 00 + 00 is 03, and its complement is FC.
std::string SrecRecordFault(std::string_view record) {
    if (record.size() < 2 || record[0] != 'S')
        return "not an S-record (a record starts with S and its type)";
    const char typeChar = record[1];
    if (typeChar < '0' || typeChar > '9' || kAddressBytes[typeChar - '0'] == 0) {
        // The reason goes into the status log: a control byte is named, not shown.
        const auto byte = static_cast<unsigned char>(typeChar);
        if (byte < 0x20 || byte >= 0x7F)
            return "unknown record type (byte " + Hex2(byte) + " after the S)";
        return std::string("unknown record type S") + typeChar;
    }
    const std::string_view hex = record.substr(2);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Characters are counted from 1 and the S and type come first, so index 0 here is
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
    if (count != bytes - 1) {
        return "count field says " + std::to_string(count) + " bytes, the line holds " +
               std::to_string(bytes - 1);
    }
    const int addressBytes = kAddressBytes[typeChar - '0'];
    // The extra 1 is the checksum, so S1 needs a count of at least 3. CheckSrecText relies on this
    // when it reads the address digits of a count record without a length test.
    if (count < static_cast<unsigned>(addressBytes) + 1)
        return "record too short for its address and checksum";
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < bytes; ++i) sum += byteAt(i);
    const unsigned want = ~sum & 0xFF;
    const unsigned have = byteAt(bytes - 1);
    if (have != want)
        return "checksum is " + Hex2(have) + ", the record needs " + Hex2(want);
    return {};
}

void ForEachSrecLine(std::string_view text,
                     const std::function<bool(int number, std::string_view line)>& each) {
    int number = 0;
    std::size_t start = 0;
    // CR, LF and CR LF each end one line, and a break at the very end starts no further one:
    // "a\r\nb\n" gives two lines. Empty lines in between are passed on and numbered, so reported
    // numbers match the file.
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (!each(++number, text.substr(start, stop - start)))
            return;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

int CountSrecLines(std::string_view text) {
    int lines = 0;
    ForEachSrecLine(text, [&lines](int, std::string_view) {
        ++lines;
        return true;
    });
    return lines;
}

SrecCheck CheckSrecText(std::string_view text) {
    if (text.size() > SREC_FILE_LIMIT)
        return Fault(0, "larger than 16 MiB");
    int dataRecords = 0;
    int terminationLine = 0;
    // Starts as a pass; the callback overwrites it and returns false to stop at the first fault.
    SrecCheck fault{.ok = true, .line = 0, .reason = {}};
    ForEachSrecLine(text, [&](int line, std::string_view record) {
        // Empty lines are allowed anywhere, even after the termination record, where a second
        // termination record is a fault.
        if (record.empty())
            return true;
        if (terminationLine != 0) {
            fault = Fault(line, "record after the termination record of line " +
                                    std::to_string(terminationLine));
            return false;
        }
        if (std::string reason = SrecRecordFault(record); !reason.empty()) {
            fault = Fault(line, std::move(reason));
            return false;
        }
        const char type = record[1];
        if (type >= '1' && type <= '3')
            ++dataRecords;
        if (type == '5' || type == '6') {
            // The count sits in the address field: 2 bytes for S5, 3 for S6.
            const int digits = 2 * kAddressBytes[type - '0'];
            unsigned long count = 0;
            // The address starts at index 4, after the S, the type and two count digits.
            // S5030002FA therefore says 0002 and passes only if exactly two data records precede
            // it.
            for (int i = 0; i < digits; ++i)
                count = count * 16 + static_cast<unsigned>(HexDigitValue(record[4 + i]));
            if (count != static_cast<unsigned long>(dataRecords)) {
                fault = Fault(line, "count record says " + std::to_string(count) +
                                        " data records, the file has " +
                                        std::to_string(dataRecords) + " before it");
                return false;
            }
        }
        if (type >= '7')
            terminationLine = line;
        return true;
    });
    if (!fault.ok)
        return fault;
    // Reached only when every record passed, so a text with nothing but a header fails here rather
    // than on the missing termination.
    if (dataRecords == 0)
        return Fault(0, "no data record");
    if (terminationLine == 0)
        return Fault(0, "no termination record (S7, S8 or S9)");
    return {.ok = true, .line = 0, .reason = {}};
}

SrecCheck ReadSrecFile(const std::string& path, std::string& text) {
    // Cleared first and filled only at the end, so the caller gets an empty text with any fault.
    text.clear();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
        return Fault(0, "cannot be found");
    if (!std::filesystem::is_regular_file(status))
        return Fault(0, "not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fault(0, "cannot be read");
    // Read up to one byte past the limit: what is read is what counts, not a size taken before.
    std::string bytes;
    char buffer[65536];
    // The limit is tested before each read, so an oversized file is abandoned at most one buffer
    // past it. The last read usually comes up short, and gcount tells how many bytes of the buffer
    // are real.
    while (in && bytes.size() <= SREC_FILE_LIMIT) {
        in.read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() means a read error here; reaching the end of the file sets the fail bit too, so
    // testing that would reject files read whole.
    if (in.bad())
        return Fault(0, "cannot be read");
    if (bytes.size() > SREC_FILE_LIMIT)
        return Fault(0, "larger than 16 MiB");
    text = std::move(bytes);
    return {.ok = true, .line = 0, .reason = {}};
}

SrecCheck CheckSrecFile(const std::string& path) {
    std::string text;
    const SrecCheck read = ReadSrecFile(path, text);
    return read.ok ? CheckSrecText(text) : read;
}
