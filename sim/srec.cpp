/*
 * Splits, checks and decodes S-record text. The first four characters give recordLength the size
 * of a record, so a caller can cut it from a stream, and decodeRecord then verifies the cut text
 * and extracts its type, address and data. Both reject a type for which addressBytes returns 0.
 * headerVersion runs stored records through decodeRecord to search the S0 text. No state is kept
 * between calls, and bad input is reported through return values.
 */
#include "srec.h"

#include <cctype>

namespace sim {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One byte from two hex digits, or -1.
int hexByte(std::string_view text, std::size_t at) {
    // A lone digit at the end gives -1 instead of a read past the text.
    if (at + 1 >= text.size())
        return -1;
    const int hi = hexValue(text[at]);
    const int lo = hexValue(text[at + 1]);
    if (hi < 0 || lo < 0)
        return -1;
    return hi * 16 + lo;
}

}  // namespace

int addressBytes(char type) {
    switch (type) {
        case '0':
        case '1':
        case '5':
        case '9':
            return 2;
        case '2':
        case '6':
        case '8':
            return 3;
        case '3':
        case '7':
            return 4;
        default:
            return 0;
    }
}

bool isDataRecord(char type) {
    return type == '1' || type == '2' || type == '3';
}

bool isTermination(char type) {
    return type == '7' || type == '8' || type == '9';
}

std::optional<std::size_t> recordLength(std::string_view head) {
    if (head.size() < kRecordHeadChars || head[0] != 'S' || addressBytes(head[1]) == 0) {
        return std::nullopt;
    }
    const int count = hexByte(head, 2);
    if (count < 0)
        return std::nullopt;
    // "S113" gives 4 + 2 * 19 = 42 characters. A count of 00 gives 4, which decodeRecord later
    // refuses as BadCount.
    return kRecordHeadChars + 2 * static_cast<std::size_t>(count);
}

RecordStatus decodeRecord(std::string_view text, SRecord& out) {
    if (text.size() < 2 || text[0] != 'S')
        return RecordStatus::BadHex;
    const char type = text[1];
    const int addrBytes = addressBytes(type);
    if (addrBytes == 0)
        return RecordStatus::BadType;
    const int count = hexByte(text, 2);
    if (count < 0)
        return RecordStatus::BadHex;
    // The count covers address, data and checksum. This minimum keeps bytes.back() and the data
    // range below valid; S1 with count 03 carries no data.
    if (count < addrBytes + 1 || text.size() != kRecordHeadChars + 2 * std::size_t(count)) {
        return RecordStatus::BadCount;
    }

    std::vector<std::uint8_t> bytes;  // address, data, checksum
    bytes.reserve(count);
    unsigned sum = static_cast<unsigned>(count);
    for (int i = 0; i < count; ++i) {
        const int b = hexByte(text, kRecordHeadChars + 2 * std::size_t(i));
        if (b < 0)
            return RecordStatus::BadHex;
        bytes.push_back(static_cast<std::uint8_t>(b));
        // The last byte is the checksum itself and stays out of the sum. For S9030000FC the sum is
        // 3, whose complement is 0xFC.
        if (i < count - 1)
            sum += static_cast<unsigned>(b);
    }
    if (static_cast<std::uint8_t>(~sum & 0xFF) != bytes.back())
        return RecordStatus::BadChecksum;

    SRecord rec;
    rec.type = type;
    for (int i = 0; i < addrBytes; ++i) rec.address = (rec.address << 8) | bytes[i];
    rec.data.assign(bytes.begin() + addrBytes, bytes.end() - 1);
    out = std::move(rec);
    return RecordStatus::Ok;
}

std::string headerVersion(const std::vector<std::string>& records) {
    for (const std::string& text : records) {
        SRecord rec;
        if (decodeRecord(text, rec) != RecordStatus::Ok || rec.type != '0')
            continue;
        const std::string body(rec.data.begin(), rec.data.end());
        // A version is digits, then one or more groups of "." and digits.
        for (std::size_t i = 0; i < body.size(); ++i) {
            // Header bytes may exceed 0x7F; without the cast a negative char would be undefined
            // for isdigit.
            if (!std::isdigit(static_cast<unsigned char>(body[i])))
                continue;
            if (i > 0 && std::isdigit(static_cast<unsigned char>(body[i - 1])))
                continue;
            // In "v2.11." the scan takes "2", then ".11", and stops at the final dot because no
            // digit follows: "2.11". A plain "7" is not dotted and is passed over.
            std::size_t j = i;
            bool dotted = false;
            while (j < body.size()) {
                std::size_t k = j;
                while (k < body.size() && std::isdigit(static_cast<unsigned char>(body[k]))) ++k;
                if (k == j)
                    break;
                j = k;
                if (j + 1 < body.size() && body[j] == '.' &&
                    std::isdigit(static_cast<unsigned char>(body[j + 1]))) {
                    dotted = true;
                    ++j;
                } else {
                    break;
                }
            }
            if (dotted)
                return body.substr(i, j - i);
        }
        // The first valid S0 decides, even when a later one holds a version.
        return {};
    }
    return {};
}

}  // namespace sim
