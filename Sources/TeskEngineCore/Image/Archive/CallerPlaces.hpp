#pragma once

// The places a caller names: an export's destination and an import's
// source, outside the store, possibly in a directory another user can
// write. Each is a ProcessDirectory opened once by ProcessDirectory::openNamed
// (a walk that follows no other user's link), so everything done in it runs
// as the process; below it nothing follows a link, new files are made with
// O_EXCL.

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"

namespace tesk::archive {

// The entry `name` of a caller's directory as it is; none when it cannot be
// looked at (missing among them).
std::optional<struct stat> entryStatus(const ProcessDirectory& dir, const std::string& name);
bool hasEntry(const ProcessDirectory& dir, const std::string& name);

// The blocks the regular files among `names` of a caller's directory take;
// what is missing or no regular file counts nothing.
uint64_t allocatedSizeOf(const ProcessDirectory& dir, std::initializer_list<const char*> names);

// A file the process makes in a caller's directory, written and then renamed
// over `name`: what sat under that name (a link among them) is replaced,
// never followed.
void replaceNamedFile(const ProcessDirectory& dir, const std::string& name, std::string_view bytes);

// The source file `name` (the caller's) into the staging directory under the
// same name; the new file is the calling thread's.
void copyInto(const ProcessDirectory& source, const std::string& name, const CheckedDirectory& staging);

// The version of the caller's config.json; none when it is missing.
ImageVersion sourceVersion(const ProcessDirectory& source);

// An archive an export is still writing beside the finished one: made under
// a name of its own with O_EXCL, and locked while it is written.
struct PartialArchive {
    std::string name;
    FileDescriptor held;
};
PartialArchive makePartialArchive(const ProcessDirectory& destination);
// The written archive renamed to `finalName`.
void placePartialArchive(const ProcessDirectory& destination, const PartialArchive& partial,
                         const std::string& finalName);
// Removes the partial archives of the directory that no running export
// holds: what an export that died left there.
void sweepPartialArchives(const ProcessDirectory& destination);

}  // namespace tesk::archive
