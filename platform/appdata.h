// The program's own files in the user's data folder (QStandardPaths::AppDataLocation; on Linux
// $XDG_DATA_HOME/TessmarkV40/TessmarkV40), appended one line at a time so that a line is either
// whole on the disk or not there at all; and the facts a record of the program's work carries: the
// time and the computer's name.
#pragma once

#include <string>

// The full path of `name` in the data folder, which is made when it is missing. "" when there is
// no such folder or it cannot be made; `why` then says so.
std::string AppDataFilePath(const std::string& name, std::string& why);

// Appends `line` (which must end with its own line break) to the file at `path`, made with
// owner-only permissions when it is missing, and flushes it to the disk before it returns.
// Processes that append to the same file at the same time do not mix their lines: the file is
// locked while a line goes in. A write that fails part-way is taken back, so the file never keeps
// half a line. Returns 0, or -1 with the reason in `why`.
int AppendLineDurably(const std::string& path, const std::string& line, std::string& why);

// The computer's host name.
std::string ComputerName();
// The present time in UTC, ISO 8601 with milliseconds: "2024-05-17T08:15:02.431Z".
std::string UtcTimestamp();
