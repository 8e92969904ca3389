#pragma once

// The POSIX loops every file writer needs: whole writes that survive short
// writes and EINTR, a whole-file read, and errno turned into an exception.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tesk {

// std::system_error(err, generic_category(), context).
[[noreturn]] void throwErrno(const std::string& context, int err = errno);
// std::filesystem::filesystem_error naming the path, for file operations.
[[noreturn]] void throwErrno(const std::string& context, const std::filesystem::path& path, int err = errno);

// Writes every byte (short writes and EINTR retried); raises std::system_error.
void writeAll(int fd, const void* data, size_t size);
void writeAll(int fd, std::string_view bytes);
// The same at a fixed offset, leaving the file position alone.
void pwriteAll(int fd, const void* data, size_t size, off_t offset);
// For file writers: std::filesystem::filesystem_error(context, path).
void writeAll(int fd, const void* data, size_t size, const std::filesystem::path& path,
              const std::string& context = "cannot write file");
void pwriteAll(int fd, const void* data, size_t size, off_t offset, const std::filesystem::path& path,
               const std::string& context = "cannot write file");

// Best effort for logs and diagnostics, where a failing write has nowhere
// to be reported: false when a write failed.
bool tryWriteAll(int fd, std::string_view bytes) noexcept;

// The whole file; raises std::system_error ("cannot open <path>",
// "cannot read <path>").
std::string readWholeFile(const std::filesystem::path& path);

// Writes over the file in place, keeping its inode (locks other processes
// hold on it stay valid): creates it when missing, truncates it to the new
// length after the write. Raises std::system_error naming the path.
void writeFileInPlace(const std::filesystem::path& path, std::string_view bytes);
// Writes a temporary file beside the target, syncs it and renames it into
// place, so that readers see either the old or the new content; keeps the
// replaced file's mode and, where allowed, its owner.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tesk
