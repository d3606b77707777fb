// The check of a Motorola S-record file before the sensor is restarted into its boot loader.
//
// A damaged record file found only by the boot loader leaves the sensor stranded in its loader, so
// an update reads both record files whole first. Standard C++ only.
//
// What passes: every line, without its line end (LF or CR LF), is empty or one S-record:
//
//   'S' type  count  address  data...  checksum
//    1   1    2 hex  4/6/8 hex 2n hex   2 hex
//
// with type 0-9 but 4 (0 header; 1, 2, 3 data with a 2-, 3- or 4-byte address; 5, 6 record count;
// 7, 8, 9 termination with a 4-, 3- or 2-byte address), hex digits only, `count` equal to the bytes
// that follow it, and the checksum the ones' complement of the low byte of the sum of the count,
// address and data bytes. At least one data record, exactly one termination record, and nothing
// but empty lines after it. At most SREC_FILE_LIMIT bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr std::size_t SREC_FILE_LIMIT = 16u * 1024 * 1024;

struct SrecCheck {
    bool ok = false;
    int line = 0;        // 1-based line of the fault; 0 when it concerns the whole file
    std::string reason;  // e.g. "checksum is 0x3C, the record needs 0x3D"; empty when ok
};

// Checks the text of a record file.
SrecCheck CheckSrecText(std::string_view text);
// Reads the file whole (refusing anything that is not a regular file or is over SREC_FILE_LIMIT)
// and checks it.
SrecCheck CheckSrecFile(const std::string& path);
