// Motorola S-record files for tests and benchmarks, written here from the record format rather
// than by the code under test: "S", type, count, address, data, checksum, all but "S" and the type
// in hex; the count covers address, data and checksum; the checksum is the ones' complement of the
// low byte of the sum of the count, address and data bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace srec {

inline std::string Record(int type, std::uint32_t address, int addressBytes,
                          const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> body;
    for (int i = addressBytes - 1; i >= 0; --i)
        body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    const unsigned count = static_cast<unsigned>(body.size() + 1);
    unsigned sum = count;
    for (std::uint8_t b : body) sum += b;
    std::string text = "S" + std::to_string(type);
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", count);
    text += hex;
    for (std::uint8_t b : body) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        text += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", 0xFFu - (sum & 0xFFu));
    return text + hex;
}

// An S0 header with `header` as its text, S3 records of `perRecord` data bytes covering
// `dataBytes` bytes from `start` (bytes from a fixed pseudo-random sequence seeded by `seed`), and
// an S7 termination.
inline std::vector<std::string> Firmware(const std::string& header, std::uint32_t start,
                                         std::size_t dataBytes, std::size_t perRecord = 32,
                                         std::uint32_t seed = 1) {
    std::vector<std::string> lines;
    lines.push_back(Record(0, 0, 2, std::vector<std::uint8_t>(header.begin(), header.end())));
    std::uint32_t state = seed;
    for (std::size_t offset = 0; offset < dataBytes; offset += perRecord) {
        std::vector<std::uint8_t> data;
        for (std::size_t i = 0; i < perRecord && offset + i < dataBytes; ++i) {
            state = state * 1103515245u + 12345u;
            data.push_back(static_cast<std::uint8_t>(state >> 16));
        }
        lines.push_back(Record(3, start + static_cast<std::uint32_t>(offset), 4, data));
    }
    lines.push_back(Record(7, start, 4, {}));
    return lines;
}

// The lines joined into a file's text, each followed by `lineEnd`.
inline std::string Text(const std::vector<std::string>& lines,
                        const std::string& lineEnd = "\r\n") {
    std::string text;
    for (const std::string& line : lines) text += line + lineEnd;
    return text;
}

}  // namespace srec
