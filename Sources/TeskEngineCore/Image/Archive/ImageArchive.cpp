#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/NamedPlace.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"

namespace tesk {

namespace fs = std::filesystem;
using platform::ArchiveByteStream;

// MARK: Manifest

nlohmann::json ImageArchiveManifest::toJSON() const {
    return {{"diskSizeFull", diskSizeFull}, {"diskSizeArchived", diskSizeArchived}, {"diskUsage", diskUsage}};
}

ImageArchiveManifest ImageArchiveManifest::fromJSON(const nlohmann::json& json) {
    try {
        namespace R = JSONReader;
        ImageArchiveManifest m;
        m.diskSizeFull = R::requireInt64(json, "diskSizeFull", R::Floats::rejected);
        m.diskSizeArchived = R::requireInt64(json, "diskSizeArchived", R::Floats::rejected);
        m.diskUsage = R::requireInt64(json, "diskUsage", R::Floats::rejected);
        return m;
    } catch (const JSONDecodingError& e) {
        throw std::invalid_argument("manifest.json: " + e.description());
    }
}

ImageArchiveManifest ImageArchiveManifest::read(const fs::path& url) {
    return fromJSON(nlohmann::json::parse(readBundleFile(url, BundleRecordLimit::archiveManifest)));
}

void ImageArchiveManifest::write(const fs::path& url) const {
    FileDescriptor dir = openBundleDirectory(url.parent_path().empty() ? fs::path(".") : url.parent_path());
    if (!dir) throwErrno("cannot write", url);
    const std::string name = url.filename().string();
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("cannot write", url);
    FileDescriptor out = openBundleFileAt(dir.get(), name, O_WRONLY | O_CREAT, 0644);
    if (!out) throwErrno("cannot write", url);
    const std::string text = toJSON().dump();
    writeAll(out.get(), text.data(), text.size(), url);
    if (out.close() != 0) throwErrno("cannot write", url);
}

namespace {

const std::set<std::string>& bundleFileNames() {
    static const std::set<std::string> names = {ImageBundle::configFileName, ImageBundle::diskFileName,
                                                ImageBundle::diskAuxFileName, ImageBundle::metadataFileName};
    return names;
}

// Records read whole from a caller's directory: far above any real one.
constexpr size_t kMaxRecordBytes = 1u << 20;

// Closes the streams in order; the first close failure is thrown only when
// the work itself succeeded (a failed final flush is a broken archive).
void closeAll(std::initializer_list<std::function<void()>> closers, std::exception_ptr work) {
    std::exception_ptr first = work;
    for (const auto& close : closers) {
        try {
            close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

std::string fileURLText(const fs::path& path) {
    std::string text = fs::absolute(path).lexically_normal().string();
    if (text.empty() || text.back() != '/') text += '/';
    return "file://" + text;
}

// The first 8 bytes of the digest: enough to tell imports apart.
std::string shortDigest(const std::string& text) { return sha256Hex(text).substr(0, 16); }

std::string randomSuffix() {
    std::random_device random;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", random(), random());
    return buffer;
}

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::string&)>& stepHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

void runStepHook(const std::string& step) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(hookMutex());
        hook = stepHook();
    }
    if (hook) hook(step);
}

[[noreturn]] void throwCancelled() { throw std::runtime_error("cancelled"); }

// A byte stream that counts what passes and stops at a cancellation, so
// that a cancelled export or import fails at its next block and cleans up.
class WatchedStream final : public ArchiveByteStream {
public:
    WatchedStream(ArchiveByteStream& inner, const CancellationToken* cancel) : inner_(inner), cancel_(cancel) {}

    void write(const uint8_t* data, size_t size) override {
        check();
        inner_.write(data, size);
        bytes_ += size;
    }
    size_t read(uint8_t* data, size_t size) override {
        check();
        size_t n = inner_.read(data, size);
        bytes_ += n;
        return n;
    }
    void close() override { inner_.close(); }
    uint64_t bytes() const { return bytes_; }

private:
    void check() const {
        if (cancel_ && cancel_->isCancelled()) throwCancelled();
    }
    ArchiveByteStream& inner_;
    const CancellationToken* cancel_;
    uint64_t bytes_ = 0;
};

// MARK: Places a caller names

// A directory the caller named, outside the store, opened once with the
// process's identity, walked from the root so that no other user's link in
// any component leads it elsewhere (NamedPlace); with `create`, what is
// missing of it is made on that walk.
FileDescriptor openNamedDirectory(const fs::path& named, bool create) {
    ActingAsProcess self;
    FileDescriptor fd = NamedPlace::openDirectory(named, create);
    if (fd) return fd;
    if (errno == ELOOP) throwErrno("refusing a link of another user", named, ELOOP);
    throwErrno(create ? "cannot create directory" : "cannot open directory", named);
}

// The regular file `name` of a caller's directory, opened with the process's
// identity, never through a link or a FIFO. Invalid with errno set.
FileDescriptor openNamedFile(int dir, const std::string& name) {
    ActingAsProcess self;
    return openBundleFileAt(dir, name, O_RDONLY);
}

// Bounded read of a small record from a descriptor.
std::string readRecord(int fd, const fs::path& path) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) throwErrno("cannot read file", path);
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(n) > kMaxRecordBytes) throwErrno("file too large", path, EFBIG);
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// A file the process makes in a caller's directory, written and then renamed
// over `name`: what sat under that name (a link among them) is replaced,
// never followed.
void replaceNamedFile(int dir, const fs::path& dirPath, const std::string& name, std::string_view bytes) {
    ActingAsProcess self;
    const std::string partial = "." + name + ".partial-" + randomSuffix();
    FileDescriptor out(::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throwErrno("cannot create", dirPath / partial);
    try {
        writeAll(out.get(), bytes.data(), bytes.size(), dirPath / name);
        if (out.close() != 0) throwErrno("cannot write file", dirPath / name);
        if (::renameat(dir, partial.c_str(), dir, name.c_str()) != 0) throwErrno("cannot rename", dirPath / name);
    } catch (...) {
        (void)::unlinkat(dir, partial.c_str(), 0);
        throw;
    }
}

// A descriptor's data into a new file of the staging directory: a clone where
// the file system has one, else the data ranges, so holes stay holes.
void copyDescriptorInto(int in, const fs::path& source, const CheckedDirectory& staging, const std::string& name) {
    struct stat st {};
    if (::fstat(in, &st) != 0) throwErrno("cannot read file", source);
    FileDescriptor out = openBundleFileAt(staging.fd(), name, O_WRONLY | O_CREAT, 0644);
    if (!out) throwErrno("cannot create file", staging / name);
    try {
        if (::ioctl(out.get(), FICLONE, in) != 0) {
            if (::ftruncate(out.get(), st.st_size) != 0) throwErrno("cannot size file", staging / name);
            for (off_t at = 0; at < st.st_size;) {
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

// The source file `name` (the caller's) into the staging directory under the
// same name.
void copyInto(int sourceDir, const fs::path& from, const std::string& name, const CheckedDirectory& staging) {
    FileDescriptor in = openNamedFile(sourceDir, name);
    if (!in) throwErrno("cannot open file", from / name);
    copyDescriptorInto(in.get(), from / name, staging, name);
}

std::optional<std::string> versionOfConfiguration(const std::string& bytes) {
    if (auto current = coding::decodedAs<ImageConfiguration>(bytes)) return current->version;
    if (auto older = coding::decodedAs<VMProperties>(bytes)) return older->version;
    return std::nullopt;
}

// The version of the caller's config.json; none when it is missing.
ImageVersion sourceVersion(int sourceDir, const fs::path& from) {
    ImageVersion version;
    FileDescriptor fd = openNamedFile(sourceDir, ImageBundle::configFileName);
    if (!fd) {
        if (errno == ENOENT) return version;
        throwErrno("cannot open file", from / ImageBundle::configFileName);
    }
    version.version = versionOfConfiguration(readRecord(fd.get(), from / ImageBundle::configFileName));
    return version;
}

bool hasEntry(int dir, const char* name) {
    ActingAsProcess self;
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The archive import's space: the diskUsage of the source's manifest.json
// plus the margin, or twice the source's allocated size plus the margin when
// that record cannot be used; every record read through the source's
// descriptor.
struct HeldSourceImportStrategy : EnsureSpaceStrategy {
    HeldSourceImportStrategy(int dir, fs::path from) : dir(dir), from(std::move(from)) {}
    uint64_t computeRequiredSpace() const override {
        std::optional<int64_t> diskUsage;
        if (FileDescriptor fd = openNamedFile(dir, ImageArchiveManifest::fileName)) {
            try {
                diskUsage = ImageArchiveManifest::fromJSON(
                                nlohmann::json::parse(readRecord(fd.get(), from / ImageArchiveManifest::fileName)))
                                .diskUsage;
            } catch (const std::exception&) {
                // A manifest that does not decode is no statement of size:
                // the allocated size below stands in for it.
                diskUsage.reset();
            }
        }
        if (diskUsage) {
            uint64_t total = 0;
            if (*diskUsage < 0 ||
                __builtin_add_overflow(static_cast<uint64_t>(*diskUsage), kSpaceSafetyMargin, &total)) {
                throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange,
                                         "diskUsage " + std::to_string(*diskUsage));
            }
            return total;
        }
        uint64_t allocated = 0;
        for (const auto& name : {ImageArchive::archiveFileName, ImageBundle::configFileName, ImageBundle::diskFileName,
                                 ImageBundle::diskAuxFileName, ImageBundle::metadataFileName}) {
            ActingAsProcess self;
            struct stat st {};
            if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
                allocated += static_cast<uint64_t>(st.st_blocks) * 512;
            }
        }
        uint64_t twice = 0, total = 0;
        if (__builtin_mul_overflow(allocated, 2, &twice) || __builtin_add_overflow(twice, kSpaceSafetyMargin, &total)) {
            throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "image size");
        }
        return total;
    }
    int dir;
    fs::path from;
};

// MARK: Import staging

bool tryLockDescriptor(int fd) {
    int rc = retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); });
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    throw ImageLockError::couldNotAcquireLock(errnoText());
}

// Everything an import leaves in tmp starts with this: its own directory
// ("import-<random>"), the lock of its destination ("import-<hash>.lock")
// and a fresh lock file on its way to that name.
constexpr const char* importPrefix = "import-";
constexpr const char* destinationLockSuffix = ".lock";
constexpr const char* freshLockSuffix = ".new";
// The root-only file an import locks inside its directory: the machine
// user can open the directory (and so hold its lock), not this file.
constexpr const char* rootLockFileName = ".lock";
// Inside an import's directory: the staging directory, and the directory an
// image it replaces is set aside in (with the record of where it belongs).
// Older imports gave both a random suffix.
constexpr const char* stagingName = "staging";
constexpr const char* asidePrefix = "aside";
constexpr const char* asideBundleName = "bundle";
constexpr const char* asideTargetName = "target";

bool startsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Whether `name` of tmp is still the file or directory held open.
bool stillAt(const CheckedDirectory& tmp, const std::string& name, const struct stat& held) {
    auto now = tmp.status(name);
    return now && now->st_ino == held.st_ino && now->st_dev == held.st_dev;
}

// True when the import directory is held by a running import: its own lock,
// or a root import's lock file in it (which a user other than root cannot
// open, and so cannot tell apart from a live one).
bool importIsRunning(const CheckedDirectory& dir) {
    if (!tryLockDescriptor(dir.fd())) return true;
    if (!dir.status(rootLockFileName)) return false;
    FileDescriptor lock = openBundleFileAt(dir.fd(), rootLockFileName, O_RDONLY);
    return !lock || !tryLockDescriptor(lock.get());
}

// A file of tmp opened read-only, never through a link, never blocking on a
// FIFO; invalid with errno set.
FileDescriptor openLockFile(const CheckedDirectory& tmp, const std::string& name) {
    return FileDescriptor(::openat(tmp.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool isOwnLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The lock of imports into one destination: a regular file of the process's
// own at `name` of tmp, locked through a read-only descriptor. Whatever else
// sits at the name (the machine user may make anything there first, again
// and again) is exchanged for a fresh lock file of this import's in one
// rename and then removed, so that it neither blocks nor steers the import.
// Nullopt when another import holds the lock.
std::optional<FileDescriptor> lockDestination(const CheckedDirectory& tmp, const std::string& name) {
    ActingAsProcess self;
    std::string freshName;
    FileDescriptor fresh;
    struct stat freshStatus {};
    auto dropFresh = [&] {
        if (!freshName.empty()) (void)::unlinkat(tmp.fd(), freshName.c_str(), 0);
    };
    try {
        for (int attempt = 0; attempt < 64; ++attempt) {
            FileDescriptor fd = openLockFile(tmp, name);
            struct stat st {};
            if (fd && ::fstat(fd.get(), &st) != 0) throwErrno("cannot open", tmp / name);
            if (fd && isOwnLockFile(st)) {
                if (!tryLockDescriptor(fd.get())) {
                    dropFresh();
                    return std::nullopt;
                }
                // Removed by its last holder meanwhile: not the lock any more.
                if (!stillAt(tmp, name, st)) continue;
                dropFresh();
                return fd;
            }
            const bool missing = !fd && errno == ENOENT;
            fd.reset();
            if (!fresh) {
                do {
                    freshName = importPrefix + randomSuffix() + freshLockSuffix;
                    fresh = FileDescriptor(
                        ::openat(tmp.fd(), freshName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                } while (!fresh && errno == EEXIST);
                if (!fresh) throwErrno("cannot create", tmp / freshName);
                if (::fstat(fresh.get(), &freshStatus) != 0) throwErrno("cannot open", tmp / freshName);
                if (!tryLockDescriptor(fresh.get())) throwErrno("cannot lock", tmp / freshName, EAGAIN);
            }
            if (missing) {
                if (::renameat2(tmp.fd(), freshName.c_str(), tmp.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
                    return fresh;
                }
                if (errno != EEXIST) throwErrno("cannot rename", tmp / name);
                continue;
            }
            if (::renameat2(tmp.fd(), freshName.c_str(), tmp.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                throwErrno("cannot rename", tmp / name);
            }
            // What was at the name now sits at the fresh one.
            FileDescriptor displaced = openLockFile(tmp, freshName);
            struct stat was {};
            if (displaced && ::fstat(displaced.get(), &was) == 0 && isOwnLockFile(was) &&
                !tryLockDescriptor(displaced.get())) {
                // Another import's lock, put there since it was looked at:
                // that import keeps it.
                if (::renameat2(tmp.fd(), freshName.c_str(), tmp.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
                    dropFresh();
                } else {
                    tmp.removeTree(freshName);
                }
                return std::nullopt;
            }
            displaced.reset();
            try {
                tmp.removeTree(freshName);
            } catch (const fs::filesystem_error&) {
                // Still changing under its maker: the next sweep takes it.
            }
            return fresh;
        }
    } catch (...) {
        if (fresh) {
            auto now = tmp.status(freshName);
            if (now && now->st_ino == freshStatus.st_ino) dropFresh();
        }
        throw;
    }
    dropFresh();
    throwErrno("cannot lock", tmp / name, EAGAIN);
}

// The import's own directory: made exclusively under a random name of tmp
// (so nothing the machine user made first is taken for it), the process's,
// mode 0755, and its root-only lock file, held.
std::pair<std::string, CheckedDirectory> makeImportDirectory(const CheckedDirectory& tmp, FileDescriptor& lock) {
    ActingAsProcess self;
    for (;;) {
        const std::string name = importPrefix + randomSuffix();
        if (tmp.status(name)) continue;
        CheckedDirectory dir;
        try {
            dir = tmp.makeExclusive(name, 0755);
        } catch (const fs::filesystem_error& error) {
            if (error.code().value() == EEXIST) continue;
            throw;
        }
        (void)::fchmod(dir.fd(), 0755);
        lock = FileDescriptor(
            ::openat(dir.fd(), rootLockFileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) throwErrno("cannot create", dir / rootLockFileName);
        if (!tryLockDescriptor(lock.get())) throwErrno("cannot lock", dir / rootLockFileName, EAGAIN);
        // Taken too where it can be, for those that only know this one.
        (void)tryLockDescriptor(dir.fd());
        return {name, std::move(dir)};
    }
}

// Puts a set-aside image of a dead import back when its place in the image
// directory is empty. False when it must stay (its place is taken or
// unknown, or the move failed): the dead import's directory then stays too.
bool restoreSetAside(const CheckedDirectory& aside, const fs::path& imageDir) {
    if (!aside.status(asideBundleName)) return true;
    try {
        FileDescriptor record = openBundleFileAt(aside.fd(), asideTargetName, O_RDONLY);
        if (!record) return false;
        const fs::path target = readRecord(record.get(), aside / asideTargetName);
        // A record that climbs out of the image directory names no image.
        const fs::path normal = target.lexically_normal();
        if (target.empty() || target.is_absolute() || normal.empty() || *normal.begin() == ".." ||
            std::any_of(target.begin(), target.end(), [](const fs::path& part) { return part == ".."; })) {
            return false;
        }
        const CheckedEntry place = ImageUtil::makeStoreEntry(imageDir / target, imageDir);
        if (place.parent.status(place.name)) return false;
        aside.rename(asideBundleName, place.parent, place.name, RENAME_NOREPLACE);
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->info("restored image " + place.path().string() + " that a failed import had set aside");
        }
        return true;
    } catch (const std::exception& error) {
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->error("cannot restore the image set aside in " + aside.path().string() + ": " + error.what());
        }
        return false;
    }
}

// An import directory of tmp that no running import holds, locked (so that
// a sweep beside this one leaves it alone); nullopt when one holds it.
std::optional<CheckedDirectory> deadImportDirectory(const CheckedDirectory& tmp, const std::string& name) {
    std::optional<CheckedDirectory> dir = tmp.openIfPresent(name);
    if (!dir || importIsRunning(*dir)) return std::nullopt;
    struct stat held {};
    if (::fstat(dir->fd(), &held) != 0 || !stillAt(tmp, name, held)) return std::nullopt;
    return dir;
}

// A destination lock (or a fresh one) of tmp that no import holds, removed;
// anything else at such a name (a link, a FIFO) is no import's lock and
// goes too.
void sweepDeadLock(const CheckedDirectory& tmp, const std::string& name) {
    FileDescriptor fd = openLockFile(tmp, name);
    struct stat st {};
    if (!fd && errno == ENOENT) return;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (!tryLockDescriptor(fd.get()) || !stillAt(tmp, name, st)) return;
        // Removed while held: an import that opened it meanwhile finds it
        // gone once it has the lock, and makes another.
        tmp.unlink(name);
        return;
    }
    tmp.removeTree(name);
}

// Removes what imports that died left in tmp, none that a running import
// holds: their directories, after putting back an image one had set aside,
// and the locks of their destinations. Locks and lists with the process's
// identity (what a root import makes is root's); puts back with the
// caller's.
void sweepDeadImports(const CheckedDirectory& tmp, const fs::path& imageDir) {
    std::vector<std::string> names;
    {
        ActingAsProcess self;
        names = tmp.names();
    }
    for (const auto& name : names) {
        if (!startsWith(name, importPrefix)) continue;
        try {
            std::optional<CheckedDirectory> dead;
            std::vector<CheckedDirectory> asides;
            {
                ActingAsProcess self;
                auto st = tmp.status(name);
                if (!st) continue;
                if (!S_ISDIR(st->st_mode)) {
                    sweepDeadLock(tmp, name);
                    continue;
                }
                dead = deadImportDirectory(tmp, name);
                if (!dead) continue;
                for (const auto& inner : dead->names()) {
                    if (!startsWith(inner, asidePrefix)) continue;
                    if (auto aside = dead->openIfPresent(inner)) asides.push_back(std::move(*aside));
                }
            }
            bool allBack = true;
            for (const auto& aside : asides) allBack = restoreSetAside(aside, imageDir) && allBack;
            if (!allBack) continue;
            ActingAsProcess self;
            tmp.removeTree(name);
        } catch (const fs::filesystem_error&) {
            // Changed meanwhile: the next sweep looks again.
        } catch (const ImageLockError&) {
            // Not lockable now: the next sweep looks again.
        }
    }
}

// Archives an export is still writing, beside the finished one.
constexpr const char* partialArchivePrefix = ".image.aar.partial-";

// Removes the partial archives of the directory that no running export
// holds: what an export that died left there.
void sweepPartialArchives(int dir) {
    ActingAsProcess self;
    CheckedDirectory view(FileDescriptor(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), ".");
    for (const auto& name : view.names()) {
        if (name.rfind(partialArchivePrefix, 0) != 0) continue;
        FileDescriptor fd = openBundleFileAt(dir, name, O_RDONLY);
        if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(dir, name.c_str(), 0);
    }
}

// A directory made inside a root import's own directory for the identity the
// import works under: made by root (the user cannot write there), then handed
// to that identity through its descriptor.
CheckedDirectory makeForActingUser(const CheckedDirectory& parent, const std::string& name,
                                   const FileSystemIdentity& acting) {
    ActingAsProcess self;
    CheckedDirectory dir = parent.makeExclusive(name, 0755);
    if (acting.uid != ::geteuid() && ::fchown(dir.fd(), acting.uid, acting.gid) != 0) {
        throwErrno("cannot hand over", parent / name);
    }
    return dir;
}

std::string destinationLockName(const fs::path& bundleURL) {
    return importPrefix + shortDigest(fs::absolute(bundleURL).lexically_normal().string()) + destinationLockSuffix;
}

// The import's own places under tmp, used only through descriptors: the
// lock of its destination, held for the whole import, named after the
// destination bundle (never the source path, so that a source named ".."
// cannot point it anywhere else) so that two imports into one bundle
// exclude each other; and the import's own directory of a random name,
// holding the staging directory and the one an image it replaces is set
// aside in (the machine user can write in tmp and must not get it to
// extract anywhere else).
class ImportStaging {
public:
    ImportStaging(const fs::path& tmpDir, const fs::path& imageDir, const fs::path& bundleURL) {
        fs::create_directories(tmpDir);
        tmp_ = CheckedDirectory::openTop(tmpDir);
        lockName_ = destinationLockName(bundleURL);
        auto locked = lockDestination(tmp_, lockName_);
        if (!locked) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
        destinationLock_ = std::move(*locked);
        try {
            // Imports that died; an image one of them set aside for this
            // destination is back before this one looks at its place.
            sweepDeadImports(tmp_, imageDir);
            const FileSystemIdentity acting = FileSystemIdentity::current();
            auto made = makeImportDirectory(tmp_, rootLock_);
            ownName_ = made.first;
            own_ = std::move(made.second);
            staging_ = makeForActingUser(own_, stagingName, acting);
            aside_ = makeForActingUser(own_, asidePrefix, acting);
            // The cache cleanup skips staging directories it cannot lock.
            if (!tryLockDescriptor(staging_.fd())) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
        } catch (...) {
            release();
            throw;
        }
    }
    ~ImportStaging() { release(); }
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    const CheckedDirectory& staging() const { return staging_; }
    const CheckedDirectory& aside() const { return aside_; }
    void keepAside() { keepAside_ = true; }

private:
    void release() noexcept {
        try {
            ActingAsProcess self;
            if (own_ && keepAside_) {
                // The set-aside image stays where the error said, in a
                // directory the next sweep finds unlocked.
                for (const auto& name : own_.names()) {
                    if (name != asidePrefix) own_.removeTree(name);
                }
            } else if (own_) {
                tmp_.removeTree(ownName_);
            }
        } catch (const std::exception& error) {
            // A clean-up must not replace the import's own outcome; what
            // stays is an unlocked directory the next sweep removes.
            if (auto logger = TeskEngineCoreLogger::shared().logger()) {
                logger->error("cannot remove import staging " + (tmp_ / ownName_).string() + ": " + error.what());
            }
        }
        own_ = CheckedDirectory();
        rootLock_.reset();
        if (destinationLock_) {
            ActingAsProcess self;
            // Removed while held, when it is still this import's.
            struct stat held {};
            try {
                if (::fstat(destinationLock_.get(), &held) == 0 && stillAt(tmp_, lockName_, held)) {
                    (void)::unlinkat(tmp_.fd(), lockName_.c_str(), 0);
                }
            } catch (const std::exception&) {
                // Left for the next sweep.
            }
            destinationLock_.reset();
        }
    }

    CheckedDirectory tmp_;
    std::string lockName_;
    FileDescriptor destinationLock_;
    std::string ownName_;
    CheckedDirectory own_;
    FileDescriptor rootLock_;
    CheckedDirectory staging_;
    CheckedDirectory aside_;
    bool keepAside_ = false;
};

// Writes a record the import makes into its staging directory.
void writeStagedFile(const CheckedDirectory& staging, const std::string& name, std::string_view bytes) {
    (void)::unlinkat(staging.fd(), name.c_str(), 0);
    FileDescriptor out = openBundleFileAt(staging.fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!out) throwErrno("cannot create", staging / name);
    writeAll(out.get(), bytes.data(), bytes.size(), staging / name);
    if (out.close() != 0) throwErrno("cannot write file", staging / name);
}

// Makes the staged directory the bundle it is to be, then checks it whole:
// a configuration of the older form is split into the current form and
// metadata.json, as the image's first use would; anything missing then
// fails the import before the image it replaces is touched.
void completeStagedBundle(const CheckedDirectory& staging) {
    const fs::path configPath = staging / ImageBundle::configFileName;
    std::string bytes;
    try {
        bytes = readBundleFileAt(staging.fd(), ImageBundle::configFileName, BundleRecordLimit::machineConfig, configPath);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) throw ImageBundleError::missingFiles();
        throw;
    }
    if (auto split = VMMigration::splitImageConfigurationRecord(bytes)) {
        // The identity first, as the conversion in place writes it.
        writeStagedFile(staging, ImageBundle::metadataFileName, split->second.encoded());
        writeStagedFile(staging, ImageBundle::configFileName, split->first.encoded());
    }
    ImageBundle::validateBundleAt(staging);
}

// Puts the staged files in place of the bundle's, once they are a whole
// bundle (checked here, so no import form places less). With
// replaceExisting the old bundle directory is set aside first (into the
// import's own directory, with a record of its place) and restored when the
// move fails, so a failed import never leaves the store without its image;
// when the restore fails too, it stays set aside and the error says where.
// What an import found at its name when it decided: nothing (the name is
// then made here, and anything put there meanwhile refused), a bundle it
// completes in place, or one of another version that it replaces.
enum class Placement { freshName, intoExisting, replacing };

void placeStagedBundle(const ImageBundle& bundle, ImportStaging& staging, Placement placement) {
    const bool replaceExisting = placement == Placement::replacing;
    completeStagedBundle(staging.staging());
    DurableFiles::syncTree(staging.staging());
    const fs::path imageDir = bundle.imageCacheManager().imageDirURL();
    const CheckedEntry target = ImageUtil::makeStoreEntry(bundle.baseURL, imageDir);
    bool setAside = false;
    if (replaceExisting && target.parent.status(target.name)) {
        const fs::path relative = fs::absolute(bundle.baseURL).lexically_normal().lexically_relative(
            fs::absolute(imageDir).lexically_normal());
        const std::string record = relative.empty() || *relative.begin() == ".." ? std::string() : relative.string();
        FileDescriptor out = openBundleFileAt(staging.aside().fd(), asideTargetName, O_WRONLY | O_CREAT, 0644);
        if (!out) throwErrno("cannot create", staging.aside() / asideTargetName);
        writeAll(out.get(), record.data(), record.size(), staging.aside() / asideTargetName);
        if (out.close() != 0) throwErrno("cannot write file", staging.aside() / asideTargetName);
        DurableFiles::syncTree(staging.aside());
        target.parent.rename(target.name, staging.aside(), asideBundleName, RENAME_NOREPLACE);
        setAside = true;
    }
    // A name that was free (or set aside) is made here, never found:
    // whatever another import or the machine user put there meanwhile is
    // refused, not filled or removed.
    bool placed = false;
    try {
        runStepHook("place");
        const CheckedDirectory into = placement == Placement::intoExisting
                                          ? target.parent.make(target.name)
                                          : target.parent.makeExclusive(target.name, 0755);
        placed = placement != Placement::intoExisting;
        ImageArchive::moveExtractedFiles(staging.staging(), into);
    } catch (...) {
        const std::exception_ptr original = std::current_exception();
        if (placed && !setAside) {
            try {
                target.parent.removeTree(target.name);
            } catch (const std::exception&) {
                // The import's own failure is the one reported.
            }
        }
        if (setAside) {
            try {
                runStepHook("restore");
                if (placed) target.parent.removeTree(target.name);
                staging.aside().rename(asideBundleName, target.parent, target.name, RENAME_NOREPLACE);
            } catch (const std::exception& restore) {
                staging.keepAside();
                std::string cause = "import failed";
                try {
                    std::rethrow_exception(original);
                } catch (const std::exception& e) {
                    cause = e.what();
                } catch (...) {
                    // Not one of ours: the generic cause above stands.
                }
                throw std::runtime_error(cause + "; the image it replaced could not be put back (" + restore.what() +
                                         ") and is kept at " + (staging.aside() / asideBundleName).string());
            }
        }
        throw;
    }
}

void importFromArchive(const ImageBundle& bundle, int source, const fs::path& from, Placement placement,
                       const CancellationToken* cancel) {
    if (!hasEntry(source, ImageArchive::archiveFileName) || !hasEntry(source, ImageBundle::configFileName)) {
        throw ImageBundleError::missingFiles();
    }
    std::cout << "unpacking ..." << std::endl;
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.imageCacheManager().imageDirURL(),
                          bundle.baseURL);
    FileDescriptor archive = openNamedFile(source, ImageArchive::archiveFileName);
    if (!archive) throwErrno("cannot open file", from / ImageArchive::archiveFileName);
    ImageArchive::extract(archive.get(), from / ImageArchive::archiveFileName, staging.staging(), cancel);
    // The configuration beside the archive wins over the one inside it.
    (void)::unlinkat(staging.staging().fd(), ImageBundle::configFileName, 0);
    copyInto(source, from, ImageBundle::configFileName, staging.staging());
    if (cancel && cancel->isCancelled()) throwCancelled();
    placeStagedBundle(bundle, staging, placement);
    DurableFiles::syncEntries(bundle.baseURL);
}

// One retry per file; corruptedImageError when both attempts fail.
void importLegacy(const ImageBundle& bundle, int source, const fs::path& from, Placement placement,
                  const CancellationToken* cancel) {
    ImportStaging staging(bundle.imageCacheManager().tmpDirURL(), bundle.imageCacheManager().imageDirURL(),
                          bundle.baseURL);
    for (const char* name : {ImageBundle::configFileName, ImageBundle::diskFileName, ImageBundle::diskAuxFileName}) {
        bool copied = false;
        for (int attempt = 1; attempt <= 2 && !copied; ++attempt) {
            if (cancel && cancel->isCancelled()) throwCancelled();
            try {
                copyInto(source, from, name, staging.staging());
                copied = true;
            } catch (const std::exception& e) {
                std::cout << "Attempt " << attempt << " failed to copy file: " << e.what() << std::endl;
                (void)::unlinkat(staging.staging().fd(), name, 0);
            }
        }
        if (!copied) throw ImageBundleError::corruptedImageError();
    }
    placeStagedBundle(bundle, staging, placement);
    DurableFiles::syncEntries(bundle.baseURL);
}

void writeArchiveTo(ArchiveByteStream& out, const ImageBundle& bundle) {
    uint64_t flags = platform::ArchiveFlagDeduplicateData;
    auto compressed = platform::compressionStream(out, platform::ArchiveCompression::lz4, ImageArchive::blockSize, flags);
    if (!compressed) throw ImageBundleError::failedCreatingFileStream(bundle.baseURL.string());
    platform::ArchiveEncodeStream encoder(*compressed, flags);
    std::exception_ptr failure;
    try {
        encoder.writeDirectoryContents(
            bundle.baseURL, platform::ArchiveFieldKeySet::parse(ImageArchive::fieldKeys),
            [](platform::ArchiveEntryMessage message, const std::string& path) {
                if (message != platform::ArchiveEntryMessage::searchExclude) return platform::ArchiveSelection::ok;
                return bundleFileNames().count(path) ? platform::ArchiveSelection::ok : platform::ArchiveSelection::skip;
            });
    } catch (...) {
        failure = std::current_exception();
    }
    closeAll({[&] { encoder.close(); }, [&] { compressed->close(); }}, failure);
}

}  // namespace

fs::path ImageArchive::importLockFile(const fs::path& tmpDirURL, const fs::path& bundleURL) {
    return tmpDirURL / destinationLockName(bundleURL);
}

void ImageArchive::sweepImportLeftovers(const fs::path& tmpDirURL, const fs::path& imageDirURL) {
    std::optional<CheckedDirectory> tmp;
    {
        ActingAsProcess self;
        tmp = CheckedDirectory::openTopIfPresent(tmpDirURL);
    }
    if (tmp) sweepDeadImports(*tmp, imageDirURL);
}

void ImageArchive::setImportStepHookForTesting(std::function<void(const std::string& step)> hook) {
    std::lock_guard lock(hookMutex());
    stepHook() = std::move(hook);
}

// MARK: Export

void ImageArchive::exportBundle(const ImageBundle& bundle, const fs::path& to, const CancellationToken* cancel) {
    bundle.validateBundle();
    // The destination is opened once and used only through its descriptor.
    // The archive is written under a name of its own made with O_EXCL,
    // locked while it is written, and renamed into place when complete: an
    // export that fails removes it, one that was killed leaves it to the
    // next export here.
    const FileDescriptor destination = openNamedDirectory(to, true);
    const int dir = destination.get();
    sweepPartialArchives(dir);
    const std::string partial = partialArchivePrefix + randomSuffix();
    FileDescriptor held;
    std::unique_ptr<ArchiveByteStream> file;
    {
        ActingAsProcess self;
        held = FileDescriptor(::openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!held) throwErrno("cannot create", to / partial);
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) throwErrno("cannot lock", to / partial);
        int writeFD = ::fcntl(held.get(), F_DUPFD_CLOEXEC, 0);
        if (writeFD < 0) throwErrno("cannot open", to / partial);
        file = platform::fileWriteStream(writeFD, (to / partial).string());
    }
    std::cout << "packing ..." << std::endl;
    try {
        WatchedStream watched(*file, cancel);
        std::exception_ptr failure;
        try {
            writeArchiveTo(watched, bundle);
        } catch (...) {
            failure = std::current_exception();
        }
        closeAll({[&] { file->close(); }}, failure);
        struct stat written {};
        if (::fstat(held.get(), &written) != 0) throwErrno("cannot read", to / partial);
        if (static_cast<uint64_t>(written.st_size) != watched.bytes()) {
            throwErrno("incomplete archive", to / partial, EIO);
        }
        ActingAsProcess self;
        if (::renameat(dir, partial.c_str(), dir, ImageArchive::archiveFileName) != 0) {
            throwErrno("cannot rename", to / ImageArchive::archiveFileName);
        }
    } catch (...) {
        ActingAsProcess self;
        (void)::unlinkat(dir, partial.c_str(), 0);
        throw;
    }

    // Exporting into the bundle directory itself must not replace its
    // configuration: the copy is then already in place.
    struct stat into {}, own {};
    bool intoBundle = false;
    if (FileDescriptor bundleDir = openBundleDirectory(bundle.baseURL)) {
        intoBundle = ::fstat(dir, &into) == 0 && ::fstat(bundleDir.get(), &own) == 0 && into.st_dev == own.st_dev &&
                     into.st_ino == own.st_ino;
    }
    if (!intoBundle) {
        FileDescriptor config = openBundleFile(bundle.configURL(), O_RDONLY);
        if (!config) throwErrno("cannot open file", bundle.configURL());
        replaceNamedFile(dir, to, ImageBundle::configFileName, readRecord(config.get(), bundle.configURL()));
    }

    struct stat archived {};
    if (::fstat(held.get(), &archived) != 0) throwErrno("cannot read", to / ImageArchive::archiveFileName);
    ImageArchiveManifest manifest;
    manifest.diskSizeArchived = static_cast<int64_t>(archived.st_size);
    manifest.diskUsage = static_cast<int64_t>(getAllocatedSize(bundle.diskURL()));
    manifest.diskSizeFull = static_cast<int64_t>(fs::file_size(bundle.diskURL()));
    replaceNamedFile(dir, to, ImageArchiveManifest::fileName, manifest.toJSON().dump());
}

void ImageArchive::write(const fs::path& at, const Entries& entries) {
    auto file = platform::openFileWriteStream(at, 0644);
    if (!file) throw ImageBundleError::failedCreatingFileStream(at.string());
    uint64_t flags = platform::ArchiveFlagDeduplicateData;
    auto compressed = platform::compressionStream(*file, platform::ArchiveCompression::lz4, ImageArchive::blockSize, flags);
    if (!compressed) throw ImageBundleError::failedCreatingFileStream(at.string());
    platform::ArchiveEncodeStream encoder(*compressed, flags);

    std::exception_ptr failure;
    try {
        entries(encoder, platform::ArchiveFieldKeySet::parse(ImageArchive::fieldKeys));
    } catch (...) {
        failure = std::current_exception();
    }
    closeAll({[&] { encoder.close(); }, [&] { compressed->close(); }, [&] { file->close(); }}, failure);
}

// MARK: Import

void ImageArchive::extract(int archiveFD, const fs::path& archive, const CheckedDirectory& to,
                           const CancellationToken* cancel) {
    auto file = platform::fileReadStreamAt(archiveFD, archive.string());
    if (!file) throwErrno("cannot open file", archive);
    WatchedStream watched(*file, cancel);
    auto plain = platform::decompressionStream(watched, platform::ArchiveFlagNone);
    platform::ArchiveDecodeStream decoder(*plain, platform::ArchiveFlagNone);
    // Only the bundle's own files, directly in the destination.
    platform::ArchiveExtractStream extractor(to.fd(), to.path(), platform::ArchiveFlagIgnoreOperationNotPermitted,
                                             bundleFileNames());
    std::exception_ptr failure;
    try {
        platform::processArchive(decoder, extractor);
    } catch (...) {
        failure = std::current_exception();
    }
    closeAll({[&] { extractor.close(); }, [&] { plain->close(); }, [&] { file->close(); }}, failure);
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        for (const auto& name : extractor.skippedNames()) {
            logger->info("skipping unexpected archive entry " + percentEncodedMetadataValue(name));
        }
    }
}

void ImageArchive::moveExtractedFiles(const CheckedDirectory& from, const CheckedDirectory& to) {
    for (const auto& name : from.names()) {
        (void)::unlinkat(to.fd(), name.c_str(), 0);
        ImageUtil::moveFile(from, name, to, name);
    }
}

void ImageArchive::importBundle(const ImageBundle& bundle, const fs::path& from, const CancellationToken* cancel) {
    FileDescriptor source;
    try {
        source = openNamedDirectory(from, false);
    } catch (const fs::filesystem_error& error) {
        if (error.code().value() == ENOENT) throw ImageBundleError::doesNotExist(from.string());
        if (error.code().value() == EACCES) throw ImageBundleError::notReadable(from.string());
        throw;
    }

    const ImageVersion sourceVer = sourceVersion(source.get(), from);
    ImageVersion destination(bundle.configURL());
    if (sourceVer == destination && bundle.isValidBundle()) {
        std::cout << "image " << fileURLText(from) << " already imported" << std::endl;
        return;
    }
    bool replaceExisting = destination.version.has_value() && sourceVer != destination;
    if (replaceExisting) {
        std::cout << "Removing image " << bundle.baseURL.string() << " because versions differ: srcVersion ("
                  << sourceVer.version.value_or("nil") << ") != dstVersion (" << *destination.version << ")"
                  << std::endl;
    }

    struct stat existing {};
    const Placement placement = replaceExisting                                   ? Placement::replacing
                                : ::lstat(bundle.baseURL.c_str(), &existing) == 0 ? Placement::intoExisting
                                                                                  : Placement::freshName;
    bundle.imageCacheManager().ensureAvailableSpaceFor(HeldSourceImportStrategy(source.get(), from), true);

    // Both forms are staged completely under tmp first; the old bundle goes
    // only once the new one is ready to take its place.
    if (hasEntry(source.get(), ImageArchive::archiveFileName)) {
        importFromArchive(bundle, source.get(), from, placement, cancel);
    } else {
        importLegacy(bundle, source.get(), from, placement, cancel);
    }
}

}  // namespace tesk
