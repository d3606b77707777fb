#include "platform/paths.h"

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
#ifdef _WIN32
    constexpr char separator = '\\';
#else
    constexpr char separator = '/';
#endif
    if (IsSeparator(dir.back()))
        return dir + name;
    return dir + separator + name;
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
