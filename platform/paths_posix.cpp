/*
 * Tells files apart by what stat reports, not by their paths.
 */
#include <sys/stat.h>

#include "platform/paths.h"

std::string FileIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return "";
    // Inodes repeat across devices; the colon keeps 1:23 and 12:3 distinct.
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}
