#pragma once

// The POSIX loops every file writer needs: calls retried on EINTR, whole
// writes that survive short writes, a whole-file read, and errno turned into
// an exception.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/Posix/RetryOnInterrupt.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

// std::system_error(err, generic_category(), context).
[[noreturn]] void throwErrno(const std::string& context, int err = errno);
// std::filesystem::filesystem_error naming the path, for file operations.
[[noreturn]] void throwErrno(const std::string& context, const std::filesystem::path& path, int err = errno);

// A write that failed for want of room (no space left, or over a quota):
// the text of such an error names the file it came from, which may be the
// source of a copy, so callers say "the disk is full" instead.
bool isDiskFull(const std::system_error& error);
inline constexpr const char* diskFullText = "the disk is full";

// Calls `call` again for as long as it fails with EINTR (returns -1 with
// errno EINTR); returns its last result, errno left as that call set it.
// The one the stand-ins below the core use too.
using platform::retryOnInterrupt;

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

// Makes the range read as zeros by punching a hole into it (the file keeps
// its length). False when the file system cannot punch holes: the caller
// then writes the zeros itself. Raises std::system_error on other failures.
bool punchHole(int fd, uint64_t offset, uint64_t length);
// Tests only: punchHole answers as on a file system that cannot punch.
void setPunchHoleRefusedForTesting(bool refused);

// Best effort for logs and diagnostics, where a failing write has nowhere
// to be reported: false when a write failed.
bool tryWriteAll(int fd, std::string_view bytes) noexcept;

// The whole file; raises std::system_error ("cannot open <path>",
// "cannot read <path>").
std::string readWholeFile(const std::filesystem::path& path);

// Files of machine bundles and images. A root server's machine user can
// write there and could plant a link (to a file of root's) or a FIFO (which
// blocks a plain open), so the one way in is: the directory opened without
// following a link, the file opened from it with O_NOFOLLOW and O_NONBLOCK,
// and only a regular file accepted; as root, also only one owned by the
// directory's owner or by root (root's only with a single link, unless the
// directory is root's too). A file is only ever created from the
// directory descriptor with O_EXCL, never through a link.
//
// The directory, its last component not followed unless it is an image
// tag: a link to a directory beside it. Invalid with errno set on failure
// (ELOOP or ENOTDIR for any other link).
FileDescriptor openBundleDirectory(const std::filesystem::path& dir);
// The file `name` of the directory with the access mode of `flags` (plus
// O_CREAT|O_EXCL to create it, with `mode`). Invalid with errno set on
// failure: ELOOP for a link, EISDIR for a directory, EINVAL for any other
// kind of file, EPERM (as root) for a file of another owner.
FileDescriptor openBundleFileAt(int dirFd, const std::string& name, int flags, mode_t mode = 0644) noexcept;
// The same opener; without `rootOwnerRule` the owner is not judged (for a
// thread that works as another user, whose rights the kernel checks).
FileDescriptor openRegularFileAt(int dirFd, const std::string& name, int flags, mode_t mode,
                                 bool rootOwnerRule) noexcept;
// The same for the path's directory and file name.
FileDescriptor openBundleFile(const std::filesystem::path& path, int flags);

// What a bundle record read whole may be, per kind: the machine user writes
// these files, so nothing larger is ever read into memory.
namespace BundleRecordLimit {
// A machine's config.json, in either form: it carries the machine's metadata
// (VMBundle::maxMetadataSize, which holds it below this bound even escaped).
inline constexpr size_t machineConfig = size_t{8} << 20;
// An image's config.json.
inline constexpr size_t imageConfig = size_t{1} << 20;
// metadata.json of a machine or an image.
inline constexpr size_t metadata = size_t{1} << 20;
// An image archive's manifest.json.
inline constexpr size_t archiveManifest = size_t{1} << 20;
}  // namespace BundleRecordLimit

// A bundle file past its bound: the std::system_error EFBIG "cannot read
// <path>" of any failed read, which also keeps the file and the bound so that
// a caller can say which record and why.
class BundleFileTooLargeError : public std::system_error {
public:
    BundleFileTooLargeError(std::filesystem::path path, size_t limit);
    const std::filesystem::path& path() const noexcept { return path_; }
    size_t limit() const noexcept { return limit_; }
    // "its <file name> is larger than <limit> bytes", for a caller's message
    // about the machine or image the file belongs to.
    std::string cause() const;

private:
    std::filesystem::path path_;
    size_t limit_;
};

// A bundle file that the opener refused for what stands at its name: a link
// (ELOOP), a directory (EISDIR), a FIFO or other non-regular file (EINVAL),
// or as root a file of another owner (EPERM). The std::system_error "cannot
// open <path>" of any failed open, keeping the file so that a caller can say
// which record and why.
class BundleFileRefusedError : public std::system_error {
public:
    BundleFileRefusedError(std::filesystem::path path, int error);
    const std::filesystem::path& path() const noexcept { return path_; }
    // "its <file name> is a symbolic link", "... is not a regular file", or
    // "... belongs to another user".
    std::string cause() const;

private:
    std::filesystem::path path_;
};

// The whole bundle file, refusing one of more than `limit` bytes before more
// than limit + 1 bytes are read; raises std::system_error ("cannot open
// <path>", "cannot read <path>", BundleFileTooLargeError for one too large,
// BundleFileRefusedError for something planted in its place).
// There is no unbounded form: every such file is outside input.
std::string readBundleFile(const std::filesystem::path& path, size_t limit);
// The same for the file `name` of a directory held open; `path` names it in
// errors.
std::string readBundleFileAt(int dirFd, const std::string& name, size_t limit, const std::filesystem::path& path);

// Writes over the bundle file in place, keeping its inode (locks other
// processes hold on it stay valid): creates it when missing. The new length
// is reserved before a byte is overwritten, so a full disk fails the write
// with the old content whole; truncates to the new length after the write
// and syncs the data (and the directory's entry of a file it made) before
// it returns. Raises std::system_error naming the path and the cause.
void writeFileInPlace(const std::filesystem::path& path, std::string_view bytes);
// Writes a temporary file beside the bundle file, syncs it and renames it
// into place, so that readers see either the old or the new content, then
// syncs the directory; keeps the replaced file's mode and, where allowed,
// its owner.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tesk
