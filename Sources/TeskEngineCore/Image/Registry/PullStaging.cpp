#include "TeskEngineCore/Image/Registry/PullStaging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"

namespace tesk::PullStaging {

namespace fs = std::filesystem;

CheckedDirectory open(const CheckedDirectory& tmp, const fs::path& relative) {
    ActingAsProcess self;
    return tmp.makeOwned(relative, FileSystemIdentity::process().uid, 0755, 0700);
}

std::vector<std::string> names(const CheckedDirectory& staging) {
    ActingAsProcess self;
    return staging.names();
}

bool hasMarker(const CheckedDirectory& staging, const std::string& name) {
    ActingAsProcess self;
    auto st = staging.status(name);
    if (!st) return false;
    if (S_ISREG(st->st_mode) && st->st_size == 0 && st->st_uid == FileSystemIdentity::current().uid) return true;
    // Not one this pull's kind writes: it vouches for nothing.
    try {
        staging.removeTree(name);
    } catch (const fs::filesystem_error&) {
        // Left in place, still trusted for nothing.
    }
    return false;
}

void writeMarker(const CheckedDirectory& staging, const std::string& name) {
    ActingAsProcess self;
    FileDescriptor fd = openBundleFileAt(staging.fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)fd;
}

void removeMarker(const CheckedDirectory& staging, const std::string& name) {
    ActingAsProcess self;
    (void)::unlinkat(staging.fd(), name.c_str(), 0);
}

void writeFile(const CheckedDirectory& staging, const std::string& name, std::string_view bytes) {
    ActingAsProcess self;
    if (::unlinkat(staging.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throwErrno("cannot replace", staging / name);
    }
    FileDescriptor fd = openBundleFileAt(staging.fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) throwErrno("cannot create", staging / name);
    writeAll(fd.get(), bytes.data(), bytes.size(), staging / name);
    if (::fsync(fd.get()) != 0) throwErrno("cannot sync", staging / name);
}

FileDescriptor openFile(const CheckedDirectory& staging, const std::string& name) {
    ActingAsProcess self;
    FileDescriptor fd = openBundleFileAt(staging.fd(), name, O_RDONLY);
    if (!fd) throwErrno("cannot open", staging / name);
    return fd;
}

void copyOut(const CheckedDirectory& staging, const std::string& name, const CheckedDirectory& content,
             const std::string& toName) {
    FileDescriptor from = openFile(staging, name);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) throwErrno("cannot read", staging / name);
    if (::unlinkat(content.fd(), toName.c_str(), 0) != 0 && errno != ENOENT) {
        throwErrno("cannot replace", content / toName);
    }
    FileDescriptor to = openBundleFileAt(content.fd(), toName, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!to) throwErrno("cannot create", content / toName);
    copyFileRange(from.get(), to.get(), 0, st.st_size, staging / name);
    if (::ftruncate(to.get(), st.st_size) != 0) throwErrno("cannot write", content / toName);
}

void moveOut(const CheckedDirectory& staging, const std::string& name, const CheckedDirectory& content,
             const std::string& toName, const std::optional<Owner>& owner) {
    ActingAsProcess self;
    ImageUtil::moveFile(staging, name, content, toName);
    if (!owner) return;
    FileDescriptor moved = openBundleFileAt(content.fd(), toName, O_RDONLY);
    struct stat st {};
    if (!moved || ::fstat(moved.get(), &st) != 0) throwErrno("cannot hand over", content / toName);
    // Only what this process made: anything else there is not the pull's.
    if (st.st_uid == FileSystemIdentity::current().uid && st.st_nlink == 1 &&
        ::fchown(moved.get(), owner->uid, owner->gid) != 0) {
        throwErrno("cannot hand over", content / toName);
    }
}

std::optional<Owner> receiver() {
    if (!actingAsAnotherUser()) return std::nullopt;
    const FileSystemIdentity self = FileSystemIdentity::current();
    return Owner{self.uid, self.gid};
}

}  // namespace tesk::PullStaging
