#include "inifile/inifile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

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

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Letters are compared as upper case; only ASCII letters have a case here, so the result does not
// depend on the locale the program runs in.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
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

bool NamesMatch(std::string_view a, std::string_view b) {
    a = Trim(a);
    b = Trim(b);
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i]))
            return false;
    }
    return true;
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

// ---- Files --------------------------------------------------------------------------------------

std::FILE* OpenStream(const fs::path& path, const char* mode) {
#ifdef _WIN32
    // The C run-time of MinGW builds (msvcrt) ignores the "x" of a mode and truncates a file that
    // exists; an exclusive create therefore goes through the descriptor layer, which has _O_EXCL.
    if (std::strchr(mode, 'x') != nullptr) {
        const int fd =
            _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0)
            return nullptr;
        std::FILE* f = _fdopen(fd, "wb");
        if (f == nullptr) {
            const int error = errno;
            _close(fd);
            errno = error;
        }
        return f;
    }
    std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

int CodeForErrno(int error) {
    switch (error) {
        case ENOMEM:
            return kIniOutOfMemory;
        case EACCES:
        case EPERM:
            return kIniNotWritable;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return kIniDiskFull;
        default:
            return kIniIoError;  // a missing error number included
    }
}

// Commits the written bytes to the disk, so that the rename never puts an empty or partial file in
// place of the old one after a power loss.
int CommitToDisk(std::FILE* f) {
#ifdef _WIN32
    return _commit(_fileno(f));
#else
    return ::fsync(fileno(f));
#endif
}

// Makes the rename itself durable. Best effort: the new content is complete either way.
void CommitDirectory(const fs::path& directory) {
#ifndef _WIN32
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)directory;
#endif
}

// Replaces `target` by `source` in one step: the target's path never stops holding a complete
// file, and on failure both files stay as they were.
int ReplaceFile(const fs::path& source, const fs::path& target) {
#ifdef _WIN32
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return kIniOk;
    }
    switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return kIniNotWritable;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return kIniDiskFull;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return kIniOutOfMemory;
        default:
            return kIniIoError;
    }
#else
    if (::rename(source.c_str(), target.c_str()) == 0)
        return kIniOk;
    return CodeForErrno(errno);
#endif
}

// Step 1 of writing: the target must be writable; nothing is changed.
int CheckTargetWritable(const fs::path& target) {
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    switch (status.type()) {
        case fs::file_type::none:
            return kIniStateUnknown;
        case fs::file_type::not_found: {
            // "x": never truncate a file that appeared since the status was taken.
            Stream probe(OpenStream(target, "wbx"));
            if (!probe)
                return kIniNotWritable;
            probe.reset();
            fs::remove(target, ec);
            return kIniOk;
        }
        case fs::file_type::regular: {
            Stream probe(OpenStream(target, "r+b"));
            return probe ? kIniOk : kIniNotWritable;
        }
        default:
            return kIniNotWritable;  // a directory, a device, ...: no file can replace it
    }
}

// The temporary file of one write; deleted again unless the write got as far as the rename.
class TempFile {
  public:
    ~TempFile() { Discard(); }

    // Step 2 of writing. Returns 0 with the file open for writing, or the failure's code.
    int Create(const fs::path& directory) {
        constexpr int kNames = 1000;
        constexpr int kMaxRefused = 100;
        int refused = 0;
        for (int n = 0; n < kNames; ++n) {
            const fs::path candidate = directory / ("ini$$" + std::to_string(n) + ".TMP");
            std::error_code ec;
            const fs::file_status status = fs::symlink_status(candidate, ec);
            if (status.type() == fs::file_type::none)
                return kIniStateUnknown;
            if (status.type() != fs::file_type::not_found)
                continue;  // taken
            errno = 0;
            std::FILE* f = OpenStream(candidate, "wbx");
            if (f) {
                file_ = f;
                path_ = candidate;
                return kIniOk;
            }
            // Access denied (on Windows also a file that is being deleted) or a name another
            // process took meanwhile: the next number may do.
            if (errno != EACCES && errno != EEXIST)
                return kIniCannotCreateTemp;
            if (++refused >= kMaxRefused)
                return kIniCannotCreateTemp;
        }
        return refused > 0 ? kIniCannotCreateTemp : kIniNoTempName;
    }

    std::FILE* Get() const { return file_; }
    const fs::path& Path() const { return path_; }

    // Closes the file; returns 0 or the code of a failed close.
    int Close() {
        std::FILE* f = std::exchange(file_, nullptr);
        errno = 0;
        if (f != nullptr && std::fclose(f) != 0)
            return CodeForErrno(errno);
        return kIniOk;
    }

    void Keep() { keep_ = true; }

  private:
    void Discard() {
        if (file_ != nullptr)
            std::fclose(std::exchange(file_, nullptr));
        if (!keep_ && !path_.empty()) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }

    std::FILE* file_ = nullptr;
    fs::path path_;
    bool keep_ = false;
};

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
    try {
        LineReader reader(*document);
        reader.Feed(text);
        reader.Finish();
        JoinSplitValues(*document);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }
    return kIniOk;
}

int ReadIniFile(IniDocument* document, const fs::path& path) {
    if (document == nullptr)
        return kIniNoDocument;
    // Some systems open a directory for reading and fail only at the first read; it is no file.
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return kIniCannotOpen;
    Stream file(OpenStream(path, "rb"));
    if (!file)
        return kIniCannotOpen;
    try {
        std::vector<char> block(kIniReadBlockBytes);
        LineReader reader(*document);
        for (;;) {
            const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
            reader.Feed(std::string_view(block.data(), got));
            if (got < block.size()) {
                // What was read so far stays in the document, unjoined.
                if (std::ferror(file.get()))
                    return kIniReadError;
                break;
            }
        }
        reader.Finish();
        JoinSplitValues(*document);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }
    return kIniOk;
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
    int result = WriteIniString(document, content);
    if (result != kIniOk)
        return result;
    // The stream buffer is had before anything on disk is touched, and outlives the stream.
    std::vector<char> buffer;
    try {
        buffer.resize(kIniWriteBufferBytes);
    } catch (const std::bad_alloc&) {
        return kIniOutOfMemory;
    }

    result = CheckTargetWritable(path);
    if (result != kIniOk)
        return result;

    const fs::path directory = path.parent_path();
    TempFile temp;
    result = temp.Create(directory);
    if (result != kIniOk)
        return result;

    std::FILE* f = temp.Get();
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
        return CodeForErrno(errno);
    }
    errno = 0;
    if (std::fflush(f) != 0)
        return CodeForErrno(errno);
    errno = 0;
    if (CommitToDisk(f) != 0)
        return CodeForErrno(errno);
    result = temp.Close();
    if (result != kIniOk)
        return result;

    result = ReplaceFile(temp.Path(), path);
    if (result != kIniOk)
        return result;
    temp.Keep();  // it is the target now
    CommitDirectory(directory);
    return kIniOk;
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
    static constexpr char kHex[] = "0123456789abcdef";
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
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0f];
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
            const int high = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
            const int low = i + 3 < raw.size() ? HexValue(raw[i + 3]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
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
