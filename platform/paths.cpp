#include "platform/paths.h"

#include <array>

#include "inifile/letters.h"

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Windows opens a device, not a file, for these names in any directory and with any extension
// ("nul.s19", "COM1.txt"): a job naming one would read a serial port or the null device as its
// record file.
bool IsDeviceName(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                                 "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kDevices) {
        if (SameLetters(base, device))
            return true;
    }
    if (base.size() < 4 ||
        !(SameLetters(base.substr(0, 3), "COM") || SameLetters(base.substr(0, 3), "LPT"))) {
        return false;
    }
    const std::string_view number = base.substr(3);
    if (number.size() == 1)
        return number[0] >= '0' && number[0] <= '9';
    // The superscript digits one, two and three in UTF-8 count as well.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name, char separator) {
    std::string path(dir);
    if (!path.empty() && !IsSeparator(path.back()))
        path.push_back(separator);
    path += name;
    return path;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return "";
    if (last == 0)
        return path.substr(0, 1);
    // "C:" alone would be the drive's current directory, not its root.
    if (last == 2 && path[1] == ':')
        return path.substr(0, 3);
    return path.substr(0, last);
}

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (IsSeparator(c) || c == ':' || c == '\0')
            return false;
    }
    return !IsDeviceName(name);
}

std::filesystem::path PathFromText(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
