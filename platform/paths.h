// Paths: joining, splitting and checking file names. Standard C++ only, so that code without the
// user interface (the job-file fuzz target, the backup file) shares the very same rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The separator the platform's paths are joined with; both '/' and '\\' are read as one.
#ifdef _WIN32
constexpr char NATIVE_SEPARATOR = '\\';
#else
constexpr char NATIVE_SEPARATOR = '/';
#endif

// Joins a directory and a file name with `separator`; no separator is doubled (none is added
// when the directory ends in either one), and an empty directory gives the name alone.
std::string JoinPath(std::string_view dir, std::string_view name,
                     char separator = NATIVE_SEPARATOR);
// The directory part of a path, without trailing separator except at a root ("/", "C:\\"); ""
// when there is none.
std::string DirectoryOf(const std::string& path);
// True when `name` is a plain file name: not empty, no directory separator of any platform, no
// drive letter, not "." or "..", and no Windows device name (CON, NUL, COM1, "nul.txt", ...).
bool IsPlainFileName(std::string_view name);

// A path held as UTF-8 text (as the user interface gives it) for the file functions.
std::filesystem::path PathFromText(const std::string& text);

// Who the file at `path` is on the disk, links followed: two paths give the same text exactly when
// they name the same file, device files and pipes included (which std::filesystem::equivalent
// refuses to compare with libstdc++: two names of one serial device would never be the same).
// "" when there is no such file or it cannot be told. One file per system: paths_posix.cpp,
// paths_win.cpp.
std::string FileIdentity(const std::filesystem::path& path);
