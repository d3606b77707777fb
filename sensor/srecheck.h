// Motorola S-record files: the one way they are read, split into lines and checked, shared by the
// check an update makes before the sensor is restarted into its boot loader and by the sender.
//
// A damaged record file found only by the boot loader leaves the sensor stranded in its loader, so
// an update reads each record file whole once, checks those bytes and sends those same bytes.
// Standard C++ only.
//
// Lines end in LF, CR LF or CR (a CR followed by LF is one line end). What passes: every line,
// without its line end, is empty or one S-record:
//
//   'S' type  count  address  data...  checksum
//    1   1    2 hex  4/6/8 hex 2n hex   2 hex
//
// with type 0-9 but 4 (0 header; 1, 2, 3 data with a 2-, 3- or 4-byte address; 5, 6 record count
// with a 2- or 3-byte count in the address field; 7, 8, 9 termination with a 4-, 3- or 2-byte
// address), hex digits only, `count` equal to the bytes that follow it, and the checksum the ones'
// complement of the low byte of the sum of the count, address and data bytes. A count record must
// name the number of data records before it. At least one data record, exactly one termination
// record, and nothing but empty lines after it. At most SREC_FILE_LIMIT bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

constexpr std::size_t SREC_FILE_LIMIT = 16u * 1024 * 1024;

struct SrecCheck {
    bool ok = false;
    int line = 0;        // 1-based line of the fault; 0 when it concerns the whole file
    std::string reason;  // e.g. "checksum is 0x3C, the record needs 0x3D"; empty when ok
};

// Calls `each` with every line of `text` (1-based number, the line without its line end), by the
// one line-end rule above. A last line without a line end counts; the empty piece after a final
// line end does not. Stops early when `each` returns false.
void ForEachSrecLine(std::string_view text,
                     const std::function<bool(int number, std::string_view line)>& each);
// The number of lines ForEachSrecLine gives.
int CountSrecLines(std::string_view text);

// Why one line (without its line end) is not a sound S-record by the rules above (a count record's
// count and the order of records are the file's business, not the line's); empty when it is one.
std::string SrecRecordFault(std::string_view record);
// Checks the text of a record file.
SrecCheck CheckSrecText(std::string_view text);
// Reads the file whole into `text` (refusing anything that is not a regular file or is over
// SREC_FILE_LIMIT). On failure `text` is empty and the result says why.
SrecCheck ReadSrecFile(const std::string& path, std::string& text);
// Reads the file whole and checks it.
SrecCheck CheckSrecFile(const std::string& path);
