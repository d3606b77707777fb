// Hexadecimal digits as the INI escapes ("\x1f"), the S-record files and the stored password key
// write them. Header only and standard C++, so that every module can share it without a link
// dependency.
#pragma once

#include <string>

// The value of a hexadecimal digit of either case, -1 when `c` is none.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte written by the two digits `high` and `low`, -1 when either is no hexadecimal digit.
constexpr int HexByteValue(char high, char low) {
    const int h = HexDigitValue(high);
    const int l = HexDigitValue(low);
    return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// Appends `byte` as two lower-case hexadecimal digits.
inline void AppendHexByte(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
}
