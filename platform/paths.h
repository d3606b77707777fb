// Paths: joining, splitting and checking file names. Standard C++ only, so that code without the
// user interface (the job-file fuzz target) shares the very same rules.
#pragma once

#include <string>
#include <string_view>

// Joins a directory and a file name with the platform's separator (a backslash on Windows, a slash
// elsewhere); no separator is doubled.
std::string JoinPath(const std::string& dir, const std::string& name);
// The directory part of a path, without trailing separator except at a root ("/", "C:\\"); ""
// when there is none.
std::string DirectoryOf(const std::string& path);
// True when `name` is a plain file name: not empty, no directory separator of any platform, no
// drive letter, not "." or "..", and no Windows device name (CON, NUL, COM1, "nul.txt", ...).
bool IsPlainFileName(std::string_view name);
