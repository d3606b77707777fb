// Motorola S-records as the sensor's boot loader reads them.
//
// A record is text: "S", a type digit, two hex digits of count, then `count` bytes in hex: the
// address (2, 3 or 4 bytes by type), the data, and one checksum byte. The checksum is the ones'
// complement of the low byte of the sum of the count, address and data bytes. The count therefore
// fixes the record's length (4 + 2 * count characters), which is how the loader splits records that
// arrive back to back without line ends.
//
//   S0 header (2-byte address, data = free text, often a file name or a version)
//   S1 / S2 / S3 data with a 2 / 3 / 4-byte address
//   S5 / S6 record count in a 2 / 3-byte address field, no data
//   S7 / S8 / S9 termination with a 4 / 3 / 2-byte start address, no data
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr std::size_t kRecordHeadChars = 4;  // "S" + type + 2 count digits
constexpr std::size_t kMaxRecordChars = kRecordHeadChars + 2 * 255;

enum class RecordStatus {
    Ok,
    BadHex,       // a character that is not a hex digit, or no leading "S"
    BadType,      // type digit other than 0, 1, 2, 3, 5, 6, 7, 8, 9
    BadCount,     // count too small for address + checksum, or text length not 4 + 2 * count
    BadChecksum,  // checksum byte does not match
};

struct SRecord {
    char type = '0';  // the type digit
    std::uint32_t address = 0;
    std::vector<std::uint8_t> data;
};

// Bytes of address for a type digit; 0 for a type the loader does not know.
int addressBytes(char type);

// True for the types that carry program data (S1, S2, S3) and that end a download (S7, S8, S9).
bool isDataRecord(char type);
bool isTermination(char type);

// Total length in characters of the record whose first four characters are `head`; nothing when
// the head is not "S", a known type and two hex digits. Does not check the count against the type.
std::optional<std::size_t> recordLength(std::string_view head);

// Decodes and checks one complete record. `out` is filled only when the result is Ok.
RecordStatus decodeRecord(std::string_view text, SRecord& out);

// The first version number ("2.11", "10.4.1") found in the text of the S0 header among `records`;
// empty when there is no header or its text holds none.
std::string headerVersion(const std::vector<std::string>& records);

}  // namespace sim
