// The program's own files in the user's data folder (QStandardPaths::AppDataLocation; on Linux
// $XDG_DATA_HOME/TessmarkV40/TessmarkV40), appended one line at a time so that a line is either
// whole on the disk or not there at all; and the facts a record of the program's work carries: the
// time and the computer's name.
#pragma once

#include <chrono>
#include <string>

// The full path of `name` in the data folder, which is made when it is missing. "" when there is
// no such folder or it cannot be made; `why` then says so.
std::string AppDataFilePath(const std::string& name, std::string& why);

// How long an append waits for another program's lock on the file before it gives up. The
// program's own appends hold the lock only while one line goes in and is flushed; a lock held for
// seconds is someone else's (an editor, a sync tool) and must not freeze the operation for good.
constexpr std::chrono::milliseconds kAppendLockWait{3000};

// Appends `line` (which must end with its own line break) to the file at `path`, made with
// owner-only permissions when it is missing, and flushes it to the disk before it returns.
// Processes that append to the same file at the same time do not mix their lines: the file is
// locked while a line goes in. A lock that another process holds is waited for at most `lockWait`
// (tests pass less than kAppendLockWait); then the append fails with "it is locked by another
// program (waited 3 s)" and writes nothing. When the file does not end in a line break (a line cut
// short by a crash mid-append, or written by another program), a line break goes in before
// `line`, so that the cut line does not swallow it; an empty file takes `line` as it is. A write
// that fails part-way is taken back, line break included, so the file never keeps half of this
// line. A symbolic link in the file's place is not followed (the open fails); a pipe, a device or
// anything else that is not a regular file is refused at once, before anything is written to it
// and without waiting for a reader: "it is not a regular file". Returns 0, or -1 with the reason
// in `why` (naming the system call that failed, where one did). On Windows the file is not locked
// and `lockWait` is unused.
int AppendLineDurably(const std::string& path, const std::string& line, std::string& why,
                      std::chrono::milliseconds lockWait = kAppendLockWait);

// The computer's host name.
std::string ComputerName();
// The present time in UTC, ISO 8601 with milliseconds: "2024-05-17T08:15:02.431Z".
std::string UtcTimestamp();
