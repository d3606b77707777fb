// Fuzzes the INI reader and writer. Arbitrary bytes are read as a file; every entry read must be
// found again, and puts, writes and escapes must round-trip. Any broken invariant aborts.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "inifile/inifile.h"
#include "tests/support/scratch_dir.h"

namespace {

#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool HasOuterBlank(std::string_view s) {
    return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back()));
}

bool HasLineEnd(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string Dump(const IniDocument& document) {
    std::string out;
    for (const IniSection& section : document.sections) {
        out += "[" + section.name + "]\n";
        for (const IniEntry& entry : section.entries) {
            out += entry.tag + (entry.quoted ? "=q:" : "=u:") + entry.rawValue + "\n";
        }
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Reads bytes off the input one at a time; zero when it runs dry.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
    std::string_view Take(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::string_view s(reinterpret_cast<const char*>(data_) + at_, n);
        at_ += n;
        return s;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A name from a small alphabet that writes and reads back unchanged, sometimes in another letter
// case and with blanks around it that the put removes. It can never look like a "Tag Line0001"
// piece.
std::string Name(Bytes& in) {
    static constexpr std::string_view kAlphabet = "AbC 1.-_";
    std::string name;
    const std::size_t length = 1 + in.Next() % 6;
    for (std::size_t i = 0; i < length; ++i) name += kAlphabet[in.Next() % kAlphabet.size()];
    if (name.front() == ' ')
        name.front() = 'A';
    if (name.back() == ' ')
        name.back() = 'B';
    if (in.Next() % 4 == 0)
        name = " \t" + Upper(name) + " ";
    return name;
}

// Everything read from arbitrary bytes obeys the reader's rules and can be found again.
void CheckReadDocument(const IniDocument& document) {
    for (const IniSection& section : document.sections) {
        FUZZ_CHECK(!section.name.empty());
        FUZZ_CHECK(!HasOuterBlank(section.name) && !HasLineEnd(section.name));
        FUZZ_CHECK(section.name.size() <= kIniMaxLineBytes - 2);
        for (const IniEntry& entry : section.entries) {
            FUZZ_CHECK(!entry.tag.empty());
            FUZZ_CHECK(!HasLineEnd(entry.tag) && !HasLineEnd(entry.rawValue));
            FUZZ_CHECK(entry.tag.find('=') == std::string::npos);
            FUZZ_CHECK(entry.tag.front() != ';' && entry.tag.front() != '[');
        }
    }
    for (const IniSection& section : document.sections) {
        for (const IniEntry& entry : section.entries) {
            std::string text = "junk";
            const int found = GetIniString(&document, section.name, entry.tag, text, 64);
            FUZZ_CHECK(found == 1 || found == 0);  // 0: shadowed by a section of the same name
            FUZZ_CHECK(text.size() <= 63);
            std::int32_t value = 77;
            const int number = GetIniInt(&document, section.name, entry.tag, value);
            FUZZ_CHECK(number == 1 || number == 0 || number == kIniNotAnInteger);
            if (number != 1)
                FUZZ_CHECK(value == 77);
        }
    }
}

void CheckEscaping(std::string_view text) {
    const std::string escaped = EscapeIniString(text);
    FUZZ_CHECK(UnescapeIniString(escaped) == text);
    for (char c : escaped) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 32 && byte != 127);
    }
    // Any raw value unescapes without running past its end (the sanitizers watch that).
    const std::string unescaped = UnescapeIniString(text);
    FUZZ_CHECK(unescaped.size() <= text.size());
}

// Builds a document from puts, writes it, reads it back: every value must come back as put.
void CheckPutsRoundTrip(Bytes& in) {
    auto document = CreateIniDocument();
    FUZZ_CHECK(document != nullptr);
    using Value = std::variant<std::string, std::int32_t>;
    std::map<std::pair<std::string, std::string>, Value> expected;
    for (int i = 0; i < 24 && !in.Empty(); ++i) {
        const std::string section = Name(in);
        const std::string tag = Name(in);
        const auto key = std::make_pair(Upper(Trim(section)), Upper(Trim(tag)));
        if (in.Next() % 2 == 0) {
            const std::string_view text = in.Take(in.Next() % 200);
            FUZZ_CHECK(PutIniString(document.get(), section, tag, text) == 0);
            expected[key] = std::string(text);
        } else {
            std::int32_t value = 0;
            for (int b = 0; b < 4; ++b)
                value =
                    static_cast<std::int32_t>((static_cast<std::uint32_t>(value) << 8) | in.Next());
            FUZZ_CHECK(PutIniInt(document.get(), section, tag, value) == 0);
            expected[key] = value;
        }
    }

    std::string written;
    FUZZ_CHECK(WriteIniString(document.get(), written) == 0);
    auto back = CreateIniDocument();
    FUZZ_CHECK(ReadIniString(back.get(), written) == 0);
    FUZZ_CHECK(Dump(*back) == Dump(*document));
    std::string again;
    FUZZ_CHECK(WriteIniString(back.get(), again) == 0);
    FUZZ_CHECK(again == written);

    for (const auto& [key, value] : expected) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            std::string got;
            FUZZ_CHECK(GetIniString(back.get(), key.first, key.second, got, text->size() + 1) == 1);
            FUZZ_CHECK(got == *text);
        } else {
            std::int32_t got = 0;
            FUZZ_CHECK(GetIniInt(back.get(), key.first, key.second, got) == 1);
            FUZZ_CHECK(got == std::get<std::int32_t>(value));
        }
    }
}

// The file reader, fed through 2048-byte blocks, must see what the string reader sees.
void CheckFileReader(std::string_view text, const IniDocument& fromString) {
    static const tmtest::ScratchDir dir("tm-fuzz-inifile");
    static const std::filesystem::path path = dir / "input.ini";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    std::fclose(f);
    if (!written)
        return;
    auto fromFile = CreateIniDocument();
    if (text.size() > kIniMaxFileBytes) {
        FUZZ_CHECK(ReadIniFile(fromFile.get(), path) == kIniTooLarge);
        FUZZ_CHECK(fromFile->sections.empty());
    } else {
        FUZZ_CHECK(ReadIniFile(fromFile.get(), path) == 0);
        FUZZ_CHECK(Dump(*fromFile) == Dump(fromString));
    }
    std::filesystem::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto document = CreateIniDocument();
    FUZZ_CHECK(document != nullptr);
    FUZZ_CHECK(ReadIniString(document.get(), text) == 0);
    CheckReadDocument(*document);

    // A put on any document is what a get finds next.
    if (!document->sections.empty() && !document->sections.front().entries.empty()) {
        const std::string section = document->sections.front().name;
        const std::string tag = document->sections.front().entries.front().tag;
        const int put = PutIniInt(document.get(), section, tag, -42);
        FUZZ_CHECK(put == 0 || put == kIniBadName);
        if (put == 0) {
            std::int32_t value = 0;
            FUZZ_CHECK(GetIniInt(document.get(), section, tag, value) == 1 && value == -42);
        }
    }
    std::string written;
    FUZZ_CHECK(WriteIniString(document.get(), written) == 0);

    CheckEscaping(text);

    Bytes in(data, size);
    CheckPutsRoundTrip(in);

    // Files are slow next to memory: only now and then.
    if (size > 0 && data[size - 1] % 16 == 0) {
        auto fresh = CreateIniDocument();
        FUZZ_CHECK(ReadIniString(fresh.get(), text) == 0);
        CheckFileReader(text, *fresh);
    }
    return 0;
}
