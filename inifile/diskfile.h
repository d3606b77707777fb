// The files on disk behind the job file and the EEPROM backup: reading a small regular file whole,
// and replacing a file's content in one atomic step. Every job-file and backup-file access goes
// through here, so the safety rules below hold for both. Standard C++ with POSIX or Win32 calls,
// each system's in a file of its own (diskfile_posix.cpp, diskfile_win.cpp); no Qt.
//
// Results are the codes of the INI reader and writer (inifile/inifile.h). Where a caller wants the
// system's words for a failure, `error` receives the system error number behind it (0 when the
// failure has none, e.g. a target that is a directory).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// ---- Reading ------------------------------------------------------------------------------------

// Reads the regular file at `path` whole into `content` (emptied first), fetching it in blocks of
// kIniReadBlockBytes. Anything that is not a regular file is refused without being read, and
// without blocking: a directory, a device (/dev/zero never ends), a pipe (opening one waits for a
// writer). The type and size are checked before the file is opened, and again on the opened
// handle, which is opened non-blocking, so a pipe put in place of the file meanwhile cannot hold
// the thread either.
//
// Returns 0; kIniCannotOpen when the file is missing, is not a regular file or cannot be opened;
// kIniTooLarge when it holds more than `maxBytes` bytes (by its size, or while reading, for files
// that grow or whose size the system does not know); kIniReadError on a read error, with `content`
// holding what was read before it; kIniOutOfMemory. On the other failures `content` is empty.
int ReadSmallFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& content,
                  int* error = nullptr);

// ---- Replacing ----------------------------------------------------------------------------------

// How the temporary file beside the target is named.
enum class TempNaming {
    // "ini$$<n>.TMP" with the first n from 0 to 999 whose name is free (the INI writer's names).
    // A name that exists, a symbolic link included, is never used. At most 100 names refused with
    // access denied (or taken meanwhile) are skipped; kIniNoTempName when all 1000 exist.
    Numbered,
    // The target's file name, a dot, 12 random letters and digits, ".tmp": a name no one can
    // foresee and plant a file or link under. kIniNoTempName when 100 such names in a row exist.
    Unpredictable,
};

// Replaces the content of the file at `target` with `content`, so that at every moment the
// target's path holds either the complete old or the complete new content. The steps:
//  1. A target that is a symbolic link is followed (a relative link from the link's directory, at
//     most 40 links in a row; a loop gives kIniStateUnknown): the file it points to is replaced and
//     the link stays a link. The target, and the "target" below, is that file.
//  2. The target must be writable: an existing target must be a regular file that opens for
//     reading and writing and carries at least one write permission bit (a file marked read-only
//     is refused even where the process could write it anyway, as root can); a target that does
//     not exist must be creatable (it is created, closed and deleted again). kIniStateUnknown
//     when its state cannot be determined, kIniNotWritable when it cannot be written. Nothing is
//     changed on these failures.
//  3. The temporary file is created in the target's directory under a name of `naming`, always
//     exclusively (O_CREAT | O_EXCL: an existing file or link of that name is never opened). While
//     a target exists the temporary file is readable by its owner only until step 4 gives it the
//     target's bits. kIniStateUnknown when the state of a name cannot be determined,
//     kIniCannotCreateTemp on any other failure to create it.
//  4. The content goes into it through a kIniWriteBufferBytes buffer, which is flushed and
//     committed to the disk. An existing target's permission bits (0777) are set on it, and, where
//     the process is allowed to, its owner and group. A failed write, flush, commit or close
//     gives: out of memory kIniOutOfMemory, access denied or not permitted kIniNotWritable, disk
//     full or quota exhausted kIniDiskFull, anything else kIniIoError.
//  5. It is renamed over the target in one step (rename(2); MoveFileExW on Windows) and the
//     directory is committed. The target is never deleted first. A failed rename gives
//     kIniNotWritable (access denied, not permitted) or kIniIoError.
// On any failure after step 3 the temporary file is closed and deleted, and the target is exactly
// as it was. Returns 0 or the failure's code; kIniOutOfMemory when the buffer cannot be had (before
// anything on disk is touched).
int ReplaceFileContent(const std::filesystem::path& target, std::string_view content,
                       TempNaming naming, int* error = nullptr);
