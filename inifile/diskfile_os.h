// The operating-system primitives behind diskfile.cpp, one file per system: diskfile_posix.cpp
// (POSIX calls) and diskfile_win.cpp (the C run-time's wide-character calls and Win32). Only the
// disk-file code includes it; the contract for everyone else is diskfile.h.
//
// Each primitive leaves the system's error number in errno when it fails, unless it says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace diskos {

// Shared by both systems, in diskfile.cpp.

// Stores `value` in `*error` where the caller asked for it.
void SetError(int* error, int value);
// The result code for a failed write, flush, commit, close or rename with system error `error`.
int CodeForErrno(int error);
// Whether a file of this type and size may be read; 0 or the refusal's code (kIniCannotOpen,
// kIniTooLarge), with its error number in `*error`.
int CheckReadable(bool regular, bool directory, unsigned long long size, std::size_t maxBytes,
                  int* error);

struct StreamCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// Provided by each system.

// Reads the regular file at `path` whole, appending to `content`, as ReadSmallFile describes:
// refuses what is no regular file without blocking on it. Returns 0 or the failure's code, with
// its error number in `*error`.
int ReadWhole(const std::filesystem::path& path, std::size_t maxBytes, std::string& content,
              int* error);
// fopen with a path of any characters.
std::FILE* OpenStream(const std::filesystem::path& path, const char* mode);
// Opens a new file for writing; fails when anything, a link included, already has that name.
// `ownerOnly`: readable by the owner only, else by whom the creation mask allows.
std::FILE* CreateExclusive(const std::filesystem::path& path, bool ownerOnly);
// Commits the written bytes of `f` to the disk; 0, or -1 with errno.
int CommitToDisk(std::FILE* f);
// Gives the new file `f` the permission bits of the file at `old`, and its owner and group where
// the process may set them. Best effort: no failure is reported.
void TakeOverAttributes(std::FILE* f, const std::filesystem::path& old);
// Makes a rename in `directory` durable. Best effort.
void CommitDirectory(const std::filesystem::path& directory);
// Replaces `target` by `source` in one step; on failure both files stay as they were. Returns 0
// or the failure's code, with its error number in `*error`.
int RenameOver(const std::filesystem::path& source, const std::filesystem::path& target,
               int* error);

}  // namespace diskos
