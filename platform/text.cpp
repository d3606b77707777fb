// Text between the program's bytes and Qt's strings (see ui_internal.h for the mapping).
#include <QChar>

#include "platform/ui_internal.h"

namespace uiparts {

namespace {

// A byte b that is no UTF-8 travels as U+F700 + b; only b >= 0x80 can be such a byte.
constexpr char16_t kByteCharBase = 0xF700;
// The range is U+F780 to U+F7FF; the byte 0xE9, for example, travels as U+F7E9.
constexpr char16_t kByteCharFirst = kByteCharBase + 0x80;
constexpr char16_t kByteCharLast = kByteCharBase + 0xFF;

// Length of the valid UTF-8 character at `s[i]` (with its code point in `cp`), or 0.
std::size_t Utf8Character(const std::string& s, std::size_t i, char32_t& cp) {
    // Expects `i` inside the string. ASCII gives 0 here as well, so Q handles it before calling.
    // After a 0, `cp` may hold a half-built value and must not be used.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
        // The smallest code point that needs this many bytes; anything below it is an over-long
        // form and is refused further down.
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives
        // U+00E9.
        cp = cp << 6 | (next & 0x3Fu);
    }
    // Over-long forms, surrogates and code points past U+10FFFF are no UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    // A genuine character in the byte range is refused too, or S would shrink it to one byte. The
    // bytes EF 9F A9 (U+F7E9) thus travel as three byte characters and come back unchanged.
    if (cp >= kByteCharFirst && cp <= kByteCharLast)
        return 0;
    return length;
}

}  // namespace

QString Q(const std::string& s) {
    QString out;
    out.reserve(static_cast<qsizetype>(s.size()));
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            out += QChar(static_cast<char16_t>(byte));
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t length = Utf8Character(s, i, cp);
        if (length == 0) {
            out += QChar(static_cast<char16_t>(kByteCharBase + byte));
            // Only one byte is passed over, so a broken sequence does not swallow what follows: C3
            // 41 becomes U+F7C3 and then "A".
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

// Undoes Q exactly: S(Q(s)) equals `s` for any bytes. The other direction can lose something,
// since an unpaired surrogate becomes U+FFFD.
std::string S(const QString& s) {
    std::string out;
    out.reserve(static_cast<std::size_t>(s.size()));
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        if (u >= kByteCharFirst && u <= kByteCharLast) {
            out += static_cast<char>(u - kByteCharBase);
            continue;
        }
        char32_t cp = u;
        if (QChar::isHighSurrogate(u) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(u, s[i + 1].unicode());
            // Steps over the low half, which is already part of `cp`; the loop's own increment
            // passes the high one.
            ++i;
        } else if (QChar::isSurrogate(u)) {
            cp = 0xFFFD;  // half a pair stands for no character
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Counts what S would write: "é" is 2 bytes, a byte character 1.
qsizetype ByteLength(const QString& text) {
    return static_cast<qsizetype>(S(text).size());
}

void ChopToBytes(QString& text, qsizetype limit) {
    // `limit` must be 0 or more, since an empty text still measures 0. With a limit of 4, "aé€" (1
    // + 2 + 3 bytes) loses the last character and ends at 3.
    while (ByteLength(text) > limit) {
        text.chop(1);
        // A high half left at the end has just lost its partner, and S would write it as the three
        // bytes of U+FFFD.
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    }
}

QString Displayable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        // Drops lone carriage returns as well as those of "\r\n". Working on bytes is sound
        // because 0x0D never occurs inside a longer UTF-8 character.
        if (c != '\r')
            shown.push_back(c);
    }
    return Q(shown);
}

}  // namespace uiparts
