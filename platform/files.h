// File services: paths, file information and line-by-line reading of text files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/paths.h"

constexpr std::size_t MAX_PATHNAME_LEN = 260;  // bytes, terminator included: 259 characters

// The program's own directory (where the executable lies). Returns 0.
int GetProjectDir(std::string& dir);
// Makes `dir` the current directory. Returns 0, or -1 on failure.
int SetDir(const std::string& dir);
// 1 = a regular file exists at `path` (size in bytes stored), 0 = not found, negative = error.
int GetFileInfo(const std::string& path, long long& size);
// Reading text files line by line. OpenFile returns a handle > 0, or -1 when the file cannot be
// opened. ReadLine stores at most maxChars characters of the next line (the rest of a longer line
// is read by the next call) without its line end (LF, CR LF or CR), and returns the number of
// characters stored: 0 for an empty line, -2 at the end of the file, -1 on a read error or a bad
// handle.
constexpr int READLINE_EOF = -2;
int OpenFile(const std::string& path);
int ReadLine(int handle, std::string& line, int maxChars);
int CloseFile(int handle);
