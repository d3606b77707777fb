// Names compared without regard to case: the INI reader's section and tag names, and Windows'
// device names among file names. Only ASCII letters have a case here, so the result does not
// depend on the locale the program runs in. Header only and standard C++, like hex.h, so that
// every module can share it without a link dependency.
#pragma once

#include <cstddef>
#include <string_view>

// `c` as upper case when it is an ASCII letter, else `c` itself.
constexpr char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `a` and `b` hold the same characters, ASCII letters compared as upper case.
constexpr bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
}
