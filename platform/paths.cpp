#include "platform/paths.h"

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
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
    return path.substr(0, last);
}

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        if (IsSeparator(c) || c == ':' || c == '\0')
            return false;
    }
    return true;
}

std::filesystem::path PathFromText(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
