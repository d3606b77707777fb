#include "inifile/inifile.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "inifile/diskfile.h"
#include "inifile/hex.h"
#include "inifile/letters.h"

namespace fs = std::filesystem;

namespace {

// ---- Bytes and names ----------------------------------------------------------------------------

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && IsBlank(s[begin])) ++begin;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

bool AllBlank(std::string_view s) {
    return Trim(s).empty();
}

// Names match without regard to case and to the blanks around them.
bool NamesMatch(std::string_view a, std::string_view b) {
    return SameLetters(Trim(a), Trim(b));
}

bool HoldsLineBreaker(std::string_view s) {
    return std::any_of(s.begin(), s.end(), IsLineEnd);
}

// A name that the reader would not give back from the written file is refused by the puts: an
// empty section name makes an invalid header (its entries would land in the section before it),
// a line break or zero byte ends the line early, an "=" in a tag moves the rest into the value, and
// a tag starting with "[" or ";" reads as a header or a comment.
bool SectionNameWritable(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.size() <= kIniMaxNameBytes && !HoldsLineBreaker(trimmed);
}

bool TagWritable(std::string_view trimmed) {
    return !trimmed.empty() && trimmed.size() <= kIniMaxNameBytes && !HoldsLineBreaker(trimmed) &&
           trimmed.find('=') == std::string_view::npos && trimmed.front() != '[' &&
           trimmed.front() != ';';
}

IniSection* FindSection(IniDocument& document, std::string_view name) {
    for (IniSection& section : document.sections) {
        if (NamesMatch(section.name, name))
            return &section;
    }
    return nullptr;
}

const IniEntry* FindEntry(const IniDocument& document, std::string_view section,
                          std::string_view tag) {
    for (const IniSection& s : document.sections) {
        if (!NamesMatch(s.name, section))
            continue;
        // Only the first section of that name counts: a later one is never consulted.
        for (const IniEntry& entry : s.entries) {
            if (NamesMatch(entry.tag, tag))
                return &entry;
        }
        return nullptr;
    }
    return nullptr;
}

// ---- Reading ------------------------------------------------------------------------------------

// Cuts bytes into lines and turns each line into a header or an entry of the document. Bytes may
// arrive in blocks of any size; a line may span blocks.
class LineReader {
  public:
    explicit LineReader(IniDocument& document) : document_(document) {
        line_.reserve(kIniMaxLineBytes);
    }

    void Feed(std::string_view bytes) {
        for (char c : bytes) {
            if (skipCandidate_) {
                skipCandidate_ = false;
                // CR LF and LF CR (and either with a zero byte) are one line end.
                if (IsLineEnd(c) && c != lastLineEnd_)
                    continue;
            }
            if (IsLineEnd(c)) {
                HandleLine(line_);
                line_.clear();
                lineStarted_ = false;
                lastLineEnd_ = c;
                skipCandidate_ = true;
            } else {
                lineStarted_ = true;
                if (line_.size() < kIniMaxLineBytes)
                    line_.push_back(c);
            }
        }
    }

    // The last line of a file need not have a line end.
    void Finish() {
        if (lineStarted_)
            HandleLine(line_);
        line_.clear();
        lineStarted_ = false;
    }

  private:
    void HandleLine(std::string_view line) {
        std::size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) ++first;
        if (first == line.size())
            return;  // empty or only blanks
        line.remove_prefix(first);
        if (line.front() == ';')
            return;  // comment; only at the start of a line

        if (line.front() == '[') {
            const std::size_t close = line.rfind(']');
            if (close == std::string_view::npos || close == 0)
                return;
            if (!AllBlank(line.substr(close + 1)))
                return;
            const std::string_view name = Trim(line.substr(1, close - 1));
            if (name.empty())
                return;
            // An invalid header above returns without touching the current section.
            document_.sections.push_back(IniSection{std::string(name), {}});
            current_ = document_.sections.size() - 1;
            return;
        }

        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return;
        const std::string_view tag = Trim(line.substr(0, equals));
        if (tag.empty())
            return;
        std::string_view value = Trim(line.substr(equals + 1));
        bool quoted = false;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
            quoted = true;
        }
        if (current_ == kNoSection)
            return;  // before the first header
        document_.sections[current_].entries.push_back(
            IniEntry{std::string(tag), std::string(value), quoted});
    }

    static constexpr std::size_t kNoSection = static_cast<std::size_t>(-1);

    IniDocument& document_;
    std::string line_;                  // the first 255 bytes of the line being cut
    bool lineStarted_ = false;          // a byte of the current line has been seen
    char lastLineEnd_ = '\0';           // the byte that ended the previous line
    bool skipCandidate_ = false;        // the next byte is the first after a line end
    std::size_t current_ = kNoSection;  // index of the section that receives entries
};

// A tag of the form "<base> Line<digits>", the number fitting a signed 32-bit value.
bool SplitForm(std::string_view tag, std::string_view& base, std::int32_t& number) {
    const std::size_t at = tag.find(kIniPieceSuffix);
    if (at == std::string_view::npos)
        return false;
    const std::string_view digits = tag.substr(at + kIniPieceSuffix.size());
    if (digits.empty())
        return false;
    std::int64_t value = 0;
    for (char c : digits) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + (c - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
            return false;
    }
    base = tag.substr(0, at);
    number = static_cast<std::int32_t>(value);
    return true;
}

// Replaces each run of split entries by one entry. A run starts with piece number 1 and takes in
// the entries right after it that are in split form with another number; the base names and the
// order of the numbers are not looked at.
void JoinSplitValues(IniDocument& document) {
    for (IniSection& section : document.sections) {
        std::vector<IniEntry> joined;
        joined.reserve(section.entries.size());
        const std::size_t count = section.entries.size();
        std::size_t i = 0;
        while (i < count) {
            std::string_view base;
            std::int32_t number = 0;
            const IniEntry& first = section.entries[i];
            if (!SplitForm(first.tag, base, number) || number != 1) {
                joined.push_back(first);
                ++i;
                continue;
            }
            IniEntry run{std::string(base), first.rawValue, first.quoted};
            ++i;
            while (i < count) {
                std::string_view nextBase;
                std::int32_t nextNumber = 0;
                if (!SplitForm(section.entries[i].tag, nextBase, nextNumber) || nextNumber == 1) {
                    break;
                }
                run.rawValue += section.entries[i].rawValue;
                ++i;
            }
            joined.push_back(std::move(run));
        }
        section.entries.swap(joined);
    }
}

void AppendPieceNumber(std::string& out, std::size_t number) {
    const std::string digits = std::to_string(number);
    if (digits.size() < kIniPieceDigits)
        out.append(kIniPieceDigits - digits.size(), '0');
    out += digits;
}

void AppendEntryLine(std::string& out, std::string_view tag, std::size_t pieceNumber,
                     std::string_view value, bool quoted) {
    out += tag;
    if (pieceNumber > 0) {
        out += kIniPieceSuffix;
        AppendPieceNumber(out, pieceNumber);
    }
    out += kIniSeparator;
    if (quoted)
        out += '"';
    out += value;
    if (quoted)
        out += '"';
    out += kIniLineEnd;
}

int PlaceEntry(IniDocument* document, std::string_view section, std::string_view tag,
               std::string rawValue, bool quoted) {
    const std::string_view sectionName = Trim(section);
    const std::string_view tagName = Trim(tag);
    if (!SectionNameWritable(sectionName) || !TagWritable(tagName))
        return kIniBadName;

    IniEntry entry{std::string(tagName), std::move(rawValue), quoted};
    IniSection* target = FindSection(*document, sectionName);
    if (target == nullptr) {
        IniSection added{std::string(sectionName), {}};
        added.entries.push_back(std::move(entry));
        document->sections.push_back(std::move(added));
        return kIniOk;
    }
    auto& entries = target->entries;
    const auto matches = [&](const IniEntry& e) { return NamesMatch(e.tag, tagName); };
    const auto first = std::find_if(entries.begin(), entries.end(), matches);
    if (first == entries.end()) {
        entries.push_back(std::move(entry));
        return kIniOk;
    }
    // From here on nothing allocates, so a failure cannot leave the section half changed.
    *first = std::move(entry);
    entries.erase(std::remove_if(first + 1, entries.end(), matches), entries.end());
    return kIniOk;
}

// Reads `text` into the document. Text cut short by a read error (`readError`) stays in the
// document as far as it goes, unjoined, and gives kIniReadError.
int ReadIniText(IniDocument& document, std::string_view text, bool readError) {
    try {
        LineReader reader(document);
        reader.Feed(text);
        if (readError)
            return kIniReadError;
        reader.Finish();
        JoinSplitValues(document);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }
    return kIniOk;
}

}  // namespace

// ---- The document -------------------------------------------------------------------------------

std::unique_ptr<IniDocument> CreateIniDocument() {
    return std::unique_ptr<IniDocument>(new (std::nothrow) IniDocument());
}

void DisposeIniDocument(std::unique_ptr<IniDocument> document) {
    document.reset();
}

// ---- Reading ------------------------------------------------------------------------------------

int ReadIniString(IniDocument* document, std::string_view text) {
    if (document == nullptr)
        return kIniNoDocument;
    return ReadIniText(*document, text, false);
}

int ReadIniFile(IniDocument* document, const fs::path& path) {
    if (document == nullptr)
        return kIniNoDocument;
    std::string text;
    const int result = ReadSmallFile(path, kIniMaxFileBytes, text);
    if (result != kIniOk && result != kIniReadError)
        return result;
    return ReadIniText(*document, text, result == kIniReadError);
}

// ---- Writing ------------------------------------------------------------------------------------

int WriteIniString(const IniDocument* document, std::string& text) {
    text.clear();
    if (document == nullptr)
        return kIniNoDocument;
    try {
        std::string out;
        for (const IniSection& section : document->sections) {
            out += '[';
            out += section.name;
            out += ']';
            out += kIniLineEnd;
            for (const IniEntry& entry : section.entries) {
                const std::string_view value = entry.rawValue;
                if (value.size() <= kIniPieceBytes) {
                    AppendEntryLine(out, entry.tag, 0, value, entry.quoted);
                    continue;
                }
                std::size_t piece = 1;
                for (std::size_t at = 0; at < value.size(); at += kIniPieceBytes, ++piece) {
                    AppendEntryLine(out, entry.tag, piece, value.substr(at, kIniPieceBytes),
                                    entry.quoted);
                }
            }
            out += kIniLineEnd;
        }
        text = std::move(out);
    } catch (const std::bad_alloc&) {
        text.clear();
        return kIniOutOfMemory;
    }
    return kIniOk;
}

int WriteIniFile(const IniDocument* document, const fs::path& path) {
    if (document == nullptr)
        return kIniNoDocument;
    std::string content;
    const int result = WriteIniString(document, content);
    if (result != kIniOk)
        return result;
    return ReplaceFileContent(path, content, TempNaming::Numbered);
}

// ---- Puts and gets ------------------------------------------------------------------------------

int PutIniString(IniDocument* document, std::string_view section, std::string_view tag,
                 std::string_view text) {
    if (document == nullptr)
        return kIniNoDocument;
    try {
        return PlaceEntry(document, section, tag, EscapeIniString(text), true);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }
}

int PutIniString(IniDocument* document, std::string_view section, std::string_view tag,
                 const char* text) {
    return PutIniString(document, section, tag,
                        text != nullptr ? std::string_view(text) : std::string_view());
}

int PutIniInt(IniDocument* document, std::string_view section, std::string_view tag,
              std::int32_t value) {
    if (document == nullptr)
        return kIniNoDocument;
    try {
        return PlaceEntry(document, section, tag, std::to_string(value), false);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }
}

int GetIniString(const IniDocument* document, std::string_view section, std::string_view tag,
                 std::string& buffer, std::size_t bufferSize) {
    buffer.clear();
    if (document == nullptr)
        return kIniNoDocument;
    const IniEntry* entry = FindEntry(*document, section, tag);
    if (entry == nullptr)
        return 0;
    try {
        std::string text = UnescapeIniString(entry->rawValue);
        const std::size_t room = bufferSize > 0 ? bufferSize - 1 : 0;
        if (text.size() > room)
            text.resize(room);
        buffer = std::move(text);
    } catch (const std::bad_alloc&) {
        buffer.clear();
        return kIniOutOfMemory;
    }
    return 1;
}

int GetIniInt(const IniDocument* document, std::string_view section, std::string_view tag,
              std::int32_t& value) {
    if (document == nullptr)
        return kIniNoDocument;
    const IniEntry* entry = FindEntry(*document, section, tag);
    if (entry == nullptr)
        return 0;
    const std::string_view text = Trim(entry->rawValue);
    if (text.empty())
        return 0;

    std::size_t i = 0;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return kIniNotAnInteger;
    // Trimming took the blanks around the number; anything but digits from here on (a blank
    // after the sign, a blank inside, "; comment") makes it no number.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i]))
            return kIniNotAnInteger;
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), kLimit + 1);
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue < std::numeric_limits<std::int32_t>::min() ||
        signedValue > std::numeric_limits<std::int32_t>::max()) {
        return kIniNotAnInteger;
    }
    value = static_cast<std::int32_t>(signedValue);
    return 1;
}

// ---- Escaping -----------------------------------------------------------------------------------

std::string EscapeIniString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (byte < 32 || byte == 127) {
                    out += "\\x";
                    AppendHexByte(out, byte);
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string UnescapeIniString(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const char c = raw[i];
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 == raw.size())
            break;  // a backslash at the very end is dropped
        const char code = raw[i + 1];
        if (code == 'x') {
            const int byte = i + 3 < raw.size() ? HexByteValue(raw[i + 2], raw[i + 3]) : -1;
            if (byte >= 0) {
                out += static_cast<char>(byte);
                i += 4;
            } else {
                out += 'x';  // no byte value follows: a plain "x"
                i += 2;
            }
            continue;
        }
        switch (code) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += code;
        }
        i += 2;
    }
    return out;
}
