/*
 * Reads, copies and replaces files in directories that a caller named, and keeps track of
 * unfinished export archives there. Entries are reached by name relative to a held directory. What
 * is written into a caller's directory first gets a random partial name and is then renamed over
 * the final one, so a reader finds the old file or the complete new one. A flock tells a partial
 * archive still being written from an abandoned one: makePartialArchive takes it, and
 * sweepPartialArchives removes the partials whose lock it can get.
 */
#include "TeskEngineCore/Image/Archive/CallerPlaces.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/Archive/ArchiveRecords.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"

namespace tesk::archive {

namespace fs = std::filesystem;

namespace {

// Archives an export is still writing, beside the finished one.
constexpr const char* partialArchivePrefix = ".image.aar.partial-";

// A descriptor's data into a new file of the staging directory: a clone where
// the file system has one, else the data ranges, so holes stay holes.
void copyDescriptorInto(int in, const fs::path& source, const CheckedDirectory& staging, const std::string& name) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throwErrno("cannot read file", source);
    FileDescriptor out = openBundleFileAt(staging.fd(), name, O_WRONLY | O_CREAT, 0644);
    if (!out) throwErrno("cannot create file", staging / name);
    try {
        if (::ioctl(out.get(), FICLONE, in) != 0) {
            // Any failure of the clone leads here. The size is set first because the loop writes
            // only data: without it a hole at the end of the source would be missing from the
            // copy's length.
            if (::ftruncate(out.get(), st.st_size) != 0) throwErrno("cannot size file", staging / name);
            for (off_t at = 0; at < st.st_size;) {
                // For a 16384-byte file with data at 0-4096 and 8192-12288, two rounds copy those
                // ranges; the search from 12288 then fails with ENXIO, which means only a hole is
                // left. A file that ends in data ends the loop through its size, since SEEK_HOLE
                // reports the end of file as a hole.
                off_t data = ::lseek(in, at, SEEK_DATA);
                if (data < 0) {
                    if (errno == ENXIO) break;
                    throwErrno("cannot read file", source);
                }
                off_t hole = ::lseek(in, data, SEEK_HOLE);
                if (hole < 0) throwErrno("cannot read file", source);
                copyFileRange(in, out.get(), data, hole - data, source);
                at = hole;
            }
        }
        // A write error of a network file system may surface only at close.
        if (out.close() != 0) throwErrno("cannot write file", staging / name);
    } catch (...) {
        out.reset();
        (void)::unlinkat(staging.fd(), name.c_str(), 0);
        throw;
    }
}

// The current form is tried before the older one. Bytes that decode as neither give no version,
// which sourceVersion() reports just like a missing configuration.
std::optional<std::string> versionOfConfiguration(const std::string& bytes) {
    if (auto current = coding::decodedAs<ImageConfiguration>(bytes)) return current->version;
    if (auto older = coding::decodedAs<VMProperties>(bytes)) return older->version;
    return std::nullopt;
}

}  // namespace

std::optional<struct stat> entryStatus(const ProcessDirectory& dir, const std::string& name) {
    try {
        return dir.status(name);
    } catch (const fs::filesystem_error&) {
        // Not to be looked at is as good as missing here.
        return std::nullopt;
    }
}

bool hasEntry(const ProcessDirectory& dir, const std::string& name) { return entryStatus(dir, name).has_value(); }

uint64_t allocatedSizeOf(const ProcessDirectory& dir, std::initializer_list<const char*> names) {
    uint64_t allocated = 0;
    for (const char* name : names) {
        auto st = entryStatus(dir, name);
        // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse
        // disk counts with what it occupies: 8 blocks add 4096, however long the file is.
        if (st && S_ISREG(st->st_mode)) allocated += static_cast<uint64_t>(st->st_blocks) * 512;
    }
    return allocated;
}

void replaceNamedFile(const ProcessDirectory& dir, const std::string& name, std::string_view bytes) {
    const std::string partial = "." + name + ".partial-" + randomSuffix();
    FileDescriptor out = dir.openEntry(partial, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) throwErrno("cannot create", dir / partial);
    try {
        writeAll(out.get(), bytes.data(), bytes.size(), dir / name);
        // Closed and checked before the rename, so that a write error reported only at close
        // leaves the old file at the name.
        if (out.close() != 0) throwErrno("cannot write file", dir / name);
        dir.asProcess([&](const CheckedDirectory& own) {
            if (::renameat(own.fd(), partial.c_str(), own.fd(), name.c_str()) != 0) {
                throwErrno("cannot rename", own / name);
            }
        });
    } catch (...) {
        dir.unlinkQuietly(partial);
        throw;
    }
}

void copyInto(const ProcessDirectory& source, const std::string& name, const CheckedDirectory& staging) {
    FileDescriptor in = source.openFile(name, O_RDONLY);
    if (!in) throwErrno("cannot open file", source / name);
    copyDescriptorInto(in.get(), source / name, staging, name);
}

ImageVersion sourceVersion(const ProcessDirectory& source) {
    ImageVersion version;
    FileDescriptor fd = source.openFile(ImageBundle::configFileName, O_RDONLY);
    if (!fd) {
        // Only a missing file means "no version"; any other failure to open must not pass for one,
        // as the import compares versions to decide what to replace.
        if (errno == ENOENT) return version;
        throwErrno("cannot open file", source / ImageBundle::configFileName);
    }
    version.version = versionOfConfiguration(readRecord(fd.get(), source / ImageBundle::configFileName));
    return version;
}

PartialArchive makePartialArchive(const ProcessDirectory& destination) {
    PartialArchive partial{partialArchivePrefix + randomSuffix(), FileDescriptor()};
    partial.held = destination.openEntry(partial.name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!partial.held) throwErrno("cannot create", destination / partial.name);
    // The lock belongs to the open file description: it lasts while `held` or a duplicate of it is
    // open, and the kernel drops it when the process dies.
    if (::flock(partial.held.get(), LOCK_EX | LOCK_NB) != 0) throwErrno("cannot lock", destination / partial.name);
    return partial;
}

void placePartialArchive(const ProcessDirectory& destination, const PartialArchive& partial,
                         const std::string& finalName) {
    destination.asProcess([&](const CheckedDirectory& dir) {
        // The rename keeps the inode, so `held` still refers to the archive under its new name.
        if (::renameat(dir.fd(), partial.name.c_str(), dir.fd(), finalName.c_str()) != 0) {
            throwErrno("cannot rename", dir / finalName);
        }
    });
}

void sweepPartialArchives(const ProcessDirectory& destination) {
    for (const auto& name : destination.names()) {
        if (name.rfind(partialArchivePrefix, 0) != 0) continue;
        FileDescriptor fd = destination.openFile(name, O_RDONLY);
        // A lock refused at once means an export still holds the file, and it stays. This open has
        // a description of its own, so the test also works against an export in the same process.
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) destination.unlinkQuietly(name);
    }
}

}  // namespace tesk::archive
