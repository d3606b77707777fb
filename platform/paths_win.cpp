#include <system_error>

#include "platform/paths.h"

// Windows gives no inode through the C library (st_ino is 0): the file's canonical path stands for
// it, which a link or a junction resolves to.
std::string FileIdentity(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec)
        return "";
    const std::u8string text = canonical.u8string();
    return std::string(text.begin(), text.end());
}
