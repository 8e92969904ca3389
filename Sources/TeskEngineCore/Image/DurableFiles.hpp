#pragma once

// Puts what a transfer wrote on the device before the step that lists the
// image: a crash afterwards must never leave a listed image whose disk is
// partly old bytes or holes. Each sync costs a flush of the device's cache,
// so every file is synced once, where it is complete.

#include <filesystem>
#include <functional>
#include <string>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// A file or directory that could not be made durable; the image it belongs
// to is not listed.
class ImageDurabilityError : public TeskEngineError {
public:
    ImageDurabilityError(std::string path, int error) : path(std::move(path)), error(error) {}
    std::string errorMessage() const override;
    std::string path;
    int error;
};

namespace DurableFiles {

// The file's data, length and extents (fsync), reached without following a
// link; only a regular file is accepted.
void syncFile(const std::filesystem::path& path);
// An open file's data and what reading it back needs (fdatasync), as the
// step a record of that data (a chunk's marker) must follow; `path` names
// it in the error and for the test hook.
void syncData(int fd, const std::filesystem::path& path);
// The directory's entries: what was created or renamed into it.
void syncDirectory(const std::filesystem::path& path);
// The same for a directory already opened and checked, as a root server
// reaches the store's.
void syncDirectory(const CheckedDirectory& directory);
// Every regular file and directory below `directory`, then `directory`
// itself; links are neither followed nor synced (their entries are the
// directory's).
void syncTree(const CheckedDirectory& directory);
// The directory and the one that holds its entry, not the files in it.
void syncEntries(const std::filesystem::path& bundleDirectory);

// Opens `relative` below `top`, creating the missing directories; the
// directory above each one made here is synced right after it is made.
CheckedDirectory makeDirectories(const CheckedDirectory& top, const std::filesystem::path& relative);

// Test hook, off by default: consulted before each sync with the path; a
// non-zero result is taken as that sync's error number.
void setFailureForTesting(std::function<int(const std::filesystem::path&)> failure);

}  // namespace DurableFiles

}  // namespace tesk
