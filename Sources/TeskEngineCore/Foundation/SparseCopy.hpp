#pragma once

// Copies one regular file so that holes stay holes: a clone where the file
// system offers one, else the data ranges (SEEK_DATA/SEEK_HOLE) copied with
// copy_file_range, else a plain read and write.

#include <filesystem>
#include <string>

namespace tesk {

// Whether a copy's writes go to the device while the copy runs: for a
// caller that syncs the copy once it is made, which then waits for little
// more than the copy itself. Else they are left to the kernel's write-back.
enum class CopyFlush { later, whileCopying };

// Creates `to` (it must not exist) with the mode of `from`. Both are opened
// the way bundle files are (PosixIO): a link, FIFO or other non-regular
// source is refused, and `to` is never created through a link. Raises
// std::filesystem::filesystem_error; on failure `to` is removed again. A
// flush during the copy that fails fails the copy.
void sparseCopy(const std::filesystem::path& from, const std::filesystem::path& to,
                CopyFlush flush = CopyFlush::later);
// The same between checked directory descriptors: fromName of fromDir to
// toName of toDir; the paths name the files in messages only.
void sparseCopyAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
                  const std::filesystem::path& from, const std::filesystem::path& to,
                  CopyFlush flush = CopyFlush::later);

// The data of [offset, offset + length) of in, written at the same offset
// of out: copy_file_range, else pread/pwrite where the kernel cannot.
void copyFileRange(int in, int out, off_t offset, off_t length, const std::filesystem::path& from);

}  // namespace tesk
