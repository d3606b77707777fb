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
// Where the file pop-ups start and where a proposed default file name lands: the current directory
// while this user may write there (the build folder, a copy in the user's own folders), else the
// user's documents folder, made when missing (the home folder when it cannot be made). An installed
// program's folder is current after start-up and is not the user's to write into. A folder whose
// mode lets nobody write counts as read-only for the superuser too, who passes every access check.
std::string WorkingFolder();
// True when this user may make files in `dir`, by the rule of WorkingFolder.
bool FolderWritable(const std::string& dir);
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

// Opens the null device on any of the standard streams (0, 1, 2) that is closed, so that no file
// the program opens later (a serial line) takes a standard stream's number and gets its output.
void KeepStandardStreamsOpen();
