#include "TeskEngineCore/Image/Archive/ImportStaging.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/Archive/ArchiveRecords.hpp"
#include "TeskEngineCore/Image/ContentVouch.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/StoreCopy.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"

namespace tesk::archive {

namespace fs = std::filesystem;
using imagestore::displacedName;

namespace {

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

// The first 8 bytes of the digest: enough to tell imports apart.
std::string shortDigest(const std::string& text) { return sha256Hex(text).substr(0, 16); }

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
// What a root import's own directory is marked as made for.
constexpr const char* importPurpose = "import";
// Inside an import's directory: the staging directory. Imports before the
// one-rename placing also set a replaced image aside (with a record of where
// it belongs) in a directory "aside", both once with a random suffix.
constexpr const char* stagingName = "staging";
constexpr const char* asidePrefix = "aside";
constexpr const char* asideBundleName = "bundle";
constexpr const char* asideTargetName = "target";

bool startsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Whether an entry of tmp, as it is `now`, is still the file or directory
// held open.
bool stillAt(const std::optional<struct stat>& now, const struct stat& held) {
    return now && now->st_ino == held.st_ino && now->st_dev == held.st_dev;
}

// MARK: The destination's lock

// A file of tmp opened read-only, never through a link, never blocking on a
// FIFO; invalid with errno set.
FileDescriptor openLockFile(const CheckedDirectory& tmp, const std::string& name) {
    return FileDescriptor(::openat(tmp.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool isOwnLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// A lock file of this import's on its way to the destination's lock name,
// made exclusively under a random name and locked.
struct FreshLock {
    std::string name;
    FileDescriptor fd;
    struct stat status {};

    void make(const CheckedDirectory& tmp) {
        do {
            name = importPrefix + randomSuffix() + freshLockSuffix;
            fd = FileDescriptor(
                ::openat(tmp.fd(), name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        } while (!fd && errno == EEXIST);
        if (!fd) throwErrno("cannot create", tmp / name);
        if (::fstat(fd.get(), &status) != 0) throwErrno("cannot open", tmp / name);
        if (!tryLockDescriptor(fd.get())) throwErrno("cannot lock", tmp / name, EAGAIN);
    }
    void drop(const CheckedDirectory& tmp) const {
        if (!name.empty()) (void)::unlinkat(tmp.fd(), name.c_str(), 0);
    }
};

// Once the fresh lock was exchanged with what sat at `name` (which now sits
// at the fresh one's name): the fresh lock when that was no running import's
// lock, removed; nullopt when it was, and is put back.
std::optional<FileDescriptor> keepExchanged(const CheckedDirectory& tmp, const std::string& name, FreshLock& fresh) {
    FileDescriptor displaced = openLockFile(tmp, fresh.name);
    struct stat was {};
    if (displaced && ::fstat(displaced.get(), &was) == 0 && isOwnLockFile(was) &&
        !tryLockDescriptor(displaced.get())) {
        // Another import's lock, put there since it was looked at:
        // that import keeps it.
        if (::renameat2(tmp.fd(), fresh.name.c_str(), tmp.fd(), name.c_str(), RENAME_EXCHANGE) == 0) {
            fresh.drop(tmp);
        } else {
            // Never a tree: a directory renamed here meanwhile is not ours.
            (void)::unlinkat(tmp.fd(), fresh.name.c_str(), 0);
        }
        return std::nullopt;
    }
    displaced.reset();
    // A directory is left at the fresh name: nothing proves it an import's
    // (the machine user may have renamed root's own there), and a sweep
    // removes it only when it is marked as one.
    auto now = tmp.status(fresh.name);
    if (now && !S_ISDIR(now->st_mode)) (void)::unlinkat(tmp.fd(), fresh.name.c_str(), 0);
    return std::move(fresh.fd);
}

// What one look at the destination's lock name decided: the lock (none when
// another import holds it), or nothing yet when what sat there changed
// meanwhile.
using LockDecision = std::optional<std::optional<FileDescriptor>>;

LockDecision decided(std::optional<FileDescriptor> lock) { return LockDecision(std::in_place, std::move(lock)); }

LockDecision tryLockAt(const CheckedDirectory& tmp, const std::string& name, FreshLock& fresh) {
    FileDescriptor fd = openLockFile(tmp, name);
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0) throwErrno("cannot open", tmp / name);
    if (fd && isOwnLockFile(st)) {
        if (!tryLockDescriptor(fd.get())) {
            fresh.drop(tmp);
            return decided(std::nullopt);
        }
        // Removed by its last holder meanwhile: not the lock any more.
        if (!stillAt(tmp.status(name), st)) return std::nullopt;
        fresh.drop(tmp);
        return decided(std::move(fd));
    }
    const bool missing = !fd && errno == ENOENT;
    fd.reset();
    if (!fresh.fd) fresh.make(tmp);
    if (missing) {
        if (::renameat2(tmp.fd(), fresh.name.c_str(), tmp.fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
            return decided(std::move(fresh.fd));
        }
        if (errno != EEXIST) throwErrno("cannot rename", tmp / name);
        return std::nullopt;
    }
    if (::renameat2(tmp.fd(), fresh.name.c_str(), tmp.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) return std::nullopt;  // gone meanwhile
        throwErrno("cannot rename", tmp / name);
    }
    return decided(keepExchanged(tmp, name, fresh));
}

// The lock of imports into one destination: a regular file of the process's
// own at `name` of tmp, locked through a read-only descriptor. Whatever else
// sits at the name (the machine user may make anything there first, again
// and again) is exchanged for a fresh lock file of this import's in one
// rename and then removed, so that it neither blocks nor steers the import.
// Nullopt when another import holds the lock.
std::optional<FileDescriptor> lockDestination(const ProcessDirectory& tmpDir, const std::string& name) {
    return tmpDir.asProcess([&](const CheckedDirectory& tmp) -> std::optional<FileDescriptor> {
        FreshLock fresh;
        try {
            for (int attempt = 0; attempt < 64; ++attempt) {
                if (auto decided = tryLockAt(tmp, name, fresh)) return std::move(*decided);
            }
        } catch (...) {
            if (fresh.fd) {
                auto now = tmp.status(fresh.name);
                if (now && now->st_ino == fresh.status.st_ino) fresh.drop(tmp);
            }
            throw;
        }
        fresh.drop(tmp);
        throwErrno("cannot lock", tmp / name, EAGAIN);
    });
}

// MARK: The import's own directory

// The import's own directory: made exclusively under a random name of tmp
// (so nothing the machine user made first is taken for it), the process's,
// mode 0755, and its root-only lock file, held.
std::pair<std::string, ProcessDirectory> makeImportDirectory(const ProcessDirectory& tmp, FileDescriptor& lock,
                                                             bool& marked) {
    for (;;) {
        const std::string name = importPrefix + randomSuffix();
        if (tmp.status(name)) continue;
        ProcessDirectory dir;
        try {
            dir = tmp.makeExclusive(name, 0755);
        } catch (const fs::filesystem_error& error) {
            if (error.code().value() == EEXIST) continue;
            throw;
        }
        dir.setMode(0755);
        dir.asProcess([&](const CheckedDirectory& own) {
            marked = ContentVouch::markMadeFor(own, importPurpose);
            lock = FileDescriptor(
                ::openat(own.fd(), rootLockFileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!lock) throwErrno("cannot create", own / rootLockFileName);
            if (!tryLockDescriptor(lock.get())) throwErrno("cannot lock", own / rootLockFileName, EAGAIN);
            // Taken too where it can be, for those that only know this one.
            (void)tryLockDescriptor(own.fd());
        });
        return {name, std::move(dir)};
    }
}

// MARK: What dead imports left

// True when the import directory is held by a running import: its own lock,
// or a root import's lock file in it (which a user other than root cannot
// open, and so cannot tell apart from a live one).
bool importIsRunning(const ProcessDirectory& dir) {
    if (!dir.asProcess([](const CheckedDirectory& own) { return tryLockDescriptor(own.fd()); })) return true;
    if (!dir.status(rootLockFileName)) return false;
    FileDescriptor lock = dir.openFile(rootLockFileName, O_RDONLY);
    return !lock || !tryLockDescriptor(lock.get());
}

// A directory holding nothing but bundle files (none, or some of them):
// what a placing cut short leaves, never an image or a repository.
bool holdsBundleFilesOnly(const CheckedDirectory& dir) {
    for (const auto& name : dir.names()) {
        if (std::find(std::begin(ImageBundle::fileNames), std::end(ImageBundle::fileNames), name) ==
            std::end(ImageBundle::fileNames)) {
            return false;
        }
    }
    return true;
}

bool isWholeBundle(const CheckedDirectory& dir) {
    try {
        ImageBundle::validateBundleAt(dir);
        return true;
    } catch (const ImageBundleError&) {
        return false;
    }
}

// No image to complete or replace: neither a whole bundle nor bundle files
// alone.
bool holdsNoBundle(const CheckedDirectory& there) { return !isWholeBundle(there) && !holdsBundleFilesOnly(there); }

// The directory at `place` (its status `st`), opened once without following
// a link and checked through that descriptor by `fits`, held for an exchange
// to compare with what it takes out; nullopt when it does not fit, or is no
// directory by the time it is opened.
std::optional<CheckedDirectory> checkedDirectoryAt(const CheckedEntry& place, const struct stat& st,
                                                   const std::function<bool(const CheckedDirectory&)>& fits) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    std::optional<CheckedDirectory> there;
    try {
        there = place.parent.open(place.name);
    } catch (const fs::filesystem_error& error) {
        const int code = error.code().value();
        if (code == ENOENT || code == ELOOP || code == ENOTDIR) return std::nullopt;
        throw;
    }
    if (!fits(*there)) return std::nullopt;
    return there;
}

// Puts a set-aside image of a dead import back when its place in the image
// directory holds nothing, or only an incomplete bundle the dead import's
// files went into one by one (exchanged for the image in one rename, and
// removed with the dead import's directory). False when it must stay (its
// place holds anything else or is unknown, or the move failed): the dead
// import's directory then stays too.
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
        if (auto st = place.parent.status(place.name)) {
            // Only what the import had moved there so far is taken out, and
            // only the directory checked: the dead import's is removed next.
            const auto checked = checkedDirectoryAt(place, *st, [](const CheckedDirectory& there) {
                return !isWholeBundle(there) && holdsBundleFilesOnly(there);
            });
            runStepHook("restore");
            if (!checked ||
                !aside.exchangeIfHolding(asideBundleName, place.parent, place.name, *checked, displacedName(place.name))) {
                return false;
            }
        } else {
            aside.rename(asideBundleName, place.parent, place.name, RENAME_NOREPLACE);
        }
        DurableFiles::syncDirectory(place.parent);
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
std::optional<ProcessDirectory> deadImportDirectory(const ProcessDirectory& tmp, const std::string& name) {
    std::optional<ProcessDirectory> dir = tmp.openIfPresent(name);
    // Only what an import made: the machine user may rename root's other
    // directories of tmp (a pull's staging) to an import's name.
    if (!dir || !dir->asProcess([](const CheckedDirectory& own) { return ContentVouch::madeFor(own, importPurpose); })) {
        return std::nullopt;
    }
    if (importIsRunning(*dir)) return std::nullopt;
    struct stat held {};
    if (!dir->asProcess([&](const CheckedDirectory& own) { return ::fstat(own.fd(), &held) == 0; }) ||
        !stillAt(tmp.status(name), held)) {
        return std::nullopt;
    }
    return dir;
}

// A destination lock (or a fresh one) of tmp that no import holds, removed;
// anything else but a directory at such a name (a link, a FIFO) is no
// import's lock and goes too: its name only, which the machine user could
// remove itself.
void sweepDeadLock(const ProcessDirectory& tmp, const std::string& name) {
    FileDescriptor fd = tmp.openEntry(name, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!fd && errno == ENOENT) return;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (!tryLockDescriptor(fd.get()) || !stillAt(tmp.status(name), st)) return;
        // Removed while held: an import that opened it meanwhile finds it
        // gone once it has the lock, and makes another.
        tmp.unlink(name);
        return;
    }
    // The name only, never a tree: a directory renamed here since it was
    // looked at is no lock.
    tmp.unlinkQuietly(name);
}

// A dead import's directory, held, and its set-aside directories, opened by
// the process and used as the caller, who puts them back.
struct DeadImport {
    ProcessDirectory dir;
    std::vector<CheckedDirectory> asides;
};

// The dead import at `name` of tmp; nullopt when `name` is no dead import's
// directory (a lock that goes is swept here).
std::optional<DeadImport> deadImportAt(const ProcessDirectory& tmp, const std::string& name) {
    auto st = tmp.status(name);
    if (!st) return std::nullopt;
    if (!S_ISDIR(st->st_mode)) {
        sweepDeadLock(tmp, name);
        return std::nullopt;
    }
    std::optional<ProcessDirectory> dead = deadImportDirectory(tmp, name);
    if (!dead) return std::nullopt;
    std::vector<CheckedDirectory> asides;
    for (const auto& inner : dead->names()) {
        if (!startsWith(inner, asidePrefix)) continue;
        auto aside = dead->openIfPresentForCaller(inner);
        if (aside) asides.push_back(std::move(*aside));
    }
    return DeadImport{std::move(*dead), std::move(asides)};
}

// What lies at an import's staging name belongs to whom the staging was made
// for (the staged bundle, or the image the placing took out), who may move
// into it, at any time, a tree of another owner's. So it is emptied with its
// owner's rights alone and then removed by a plain rmdir: the process never
// reaches below it. False, with the reason logged, when it is not emptied so;
// the import's directory is then left as it is.
bool emptyUsersStaging(const ProcessDirectory& own) {
    try {
        auto slot = own.openIfPresentForCaller(stagingName);
        if (!slot) return true;
        struct stat st {};
        if (::fstat(slot->fd(), &st) != 0) throwErrno("cannot stat", own / stagingName);
        if (st.st_uid == FileSystemIdentity::process().uid) return true;
        {
            ActingAs owner(FileSystemIdentity{st.st_uid, st.st_gid, {}});
            slot->removeContents();
        }
        runStepHook("emptied");
        // Whatever came into it meanwhile stays, and the directory with it.
        own.removeDirectory(stagingName);
        return true;
    } catch (const std::exception& error) {
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->warning("cannot empty import staging " + (own / stagingName).string() + " as its owner: " +
                            error.what());
        }
        return false;
    }
}

// Entries one sweep looks at, at most: names planted by the thousand must
// not hold up the import or the server start that sweeps.
constexpr size_t sweepBound = 2000;

// Removes what imports that died left in tmp, none that a running import
// holds: their directories, after putting back an image one had set aside,
// and the locks of their destinations. Locks and lists with the process's
// identity (what a root import makes is root's); puts back with the
// caller's. As root, only directories marked as an import's.
void sweepDeadImports(const ProcessDirectory& tmp, const fs::path& imageDir) {
    std::vector<std::string> names;
    for (auto& name : tmp.names()) {
        if (startsWith(name, importPrefix)) names.push_back(std::move(name));
    }
    if (names.size() > sweepBound) {
        // From a random place on, so that what one sweep leaves the next reaches.
        std::random_device random;
        const size_t from = std::uniform_int_distribution<size_t>(0, names.size() - 1)(random);
        std::rotate(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->info("sweeping " + std::to_string(sweepBound) + " of the " + std::to_string(names.size()) +
                         " import entries in " + tmp.path().string() + "; the rest is left for the next sweep");
        }
        names.resize(sweepBound);
    }
    for (const auto& name : names) {
        try {
            std::optional<DeadImport> dead = deadImportAt(tmp, name);
            if (!dead) continue;
            bool allBack = true;
            for (const auto& aside : dead->asides) allBack = restoreSetAside(aside, imageDir) && allBack;
            if (!allBack) continue;
            if (!emptyUsersStaging(dead->dir)) continue;
            // The directory the checks looked at, whatever now bears its name.
            tmp.removeHeld(name, dead->dir);
        } catch (const fs::filesystem_error&) {
            // Changed meanwhile: the next sweep looks again.
        } catch (const ImageLockError&) {
            // Not lockable now: the next sweep looks again.
        }
    }
}

// MARK: Completing and setting aside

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

}  // namespace

// MARK: ImportStaging

ImportStaging::ImportStaging(const fs::path& tmpDir, const fs::path& imageDir, const fs::path& bundleURL,
                             const FileSystemIdentity& user) {
    fs::create_directories(tmpDir);
    // Opened as the call's identity, which made it: a link put in its place
    // leads only where that identity reaches.
    tmp_ = ProcessDirectory(CheckedDirectory::openTop(tmpDir));
    lockName_ = destinationLockName(bundleURL);
    auto locked = lockDestination(tmp_, lockName_);
    if (!locked) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
    destinationLock_ = std::move(*locked);
    try {
        // Imports that died; an image one of them set aside for this
        // destination is back before this one looks at its place.
        sweepDeadImports(tmp_, imageDir);
        makeOwnPlaces(user);
    } catch (...) {
        release();
        throw;
    }
}

void ImportStaging::makeOwnPlaces(const FileSystemIdentity& user) {
    auto made = makeImportDirectory(tmp_, rootLock_, marked_);
    ownName_ = made.first;
    own_ = std::move(made.second);
    staging_ = own_.makeExclusiveFor(stagingName, user, 0755);
    // The cache cleanup skips staging directories it cannot lock.
    if (!tryLockDescriptor(staging_.fd())) throw ImageLockError::imageLocked(ImageLockOperation::imageImport);
}

void ImportStaging::release() noexcept {
    try {
        // By the directory it made, not by its name: the machine user may
        // have renamed another import's directory to it. Only while it is
        // known to hold nothing but the import's own, by the mark where
        // there is one: a placing cut short may have left what it took out.
        if (own_ && settled_ &&
            (!marked_ || own_.asProcess([](const CheckedDirectory& own) {
                return ContentVouch::madeFor(own, importPurpose);
            }))) {
            if (emptyUsersStaging(own_)) {
                tmp_.removeHeld(ownName_, own_);
            } else {
                // Left unmarked, so that no sweep removes it as root either.
                own_.asProcess([](const CheckedDirectory& own) { ContentVouch::unmarkMadeFor(own); });
                if (auto logger = TeskEngineCoreLogger::shared().logger()) {
                    logger->warning("leaving import staging " + (tmp_ / ownName_).string() +
                                    " in place: it holds what its user cannot remove");
                }
            }
        } else if (own_) {
            if (auto logger = TeskEngineCoreLogger::shared().logger()) {
                logger->warning("leaving import staging " + (tmp_ / ownName_).string() +
                                " in place: it may hold what the import did not make");
            }
        }
    } catch (const std::exception& error) {
        // A clean-up must not replace the import's own outcome; what
        // stays is an unlocked directory the next sweep removes.
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->error("cannot remove import staging " + (tmp_ / ownName_).string() + ": " + error.what());
        }
    }
    own_ = ProcessDirectory();
    rootLock_.reset();
    releaseDestinationLock();
}

void ImportStaging::releaseDestinationLock() noexcept {
    if (!destinationLock_) return;
    // Removed while held, when it is still this import's.
    struct stat held {};
    try {
        if (::fstat(destinationLock_.get(), &held) == 0 && stillAt(tmp_.status(lockName_), held)) {
            tmp_.unlinkQuietly(lockName_);
        }
    } catch (const std::exception&) {
        // Left for the next sweep.
    }
    destinationLock_.reset();
}

// MARK: Placing

void ImportStaging::moveStagingTo(const CheckedEntry& target) const {
    own_.rename(stagingName, target.parent, target.name, RENAME_NOREPLACE);
}

bool ImportStaging::exchangeStagingWith(const CheckedEntry& target, const CheckedDirectory& checked,
                                        const std::optional<FileSystemIdentity>& servedUser) {
    struct stat staged {};
    if (::fstat(staging_.fd(), &staged) != 0) throwErrno("cannot move", own_ / stagingName);
    // Unmarked from before the exchange until the staging's name is known to
    // hold the checked image or the staged bundle again: whatever a failure
    // or a crash leaves here in between, neither the release nor a sweep
    // removes it.
    settled_ = false;
    if (marked_) own_.asProcess([](const CheckedDirectory& own) { ContentVouch::unmarkMadeFor(own); });
    auto stagedIsBack = [&] { return stillAt(own_.status(stagingName), staged); };
    bool took = false;
    try {
        took = own_.exchangeIfHolding(stagingName, target.parent, target.name, checked, displacedName(target.name),
                                      [] { runStepHook("exchanged"); });
    } catch (...) {
        if (stagedIsBack()) settle();
        throw;
    }
    if (took) {
        struct stat out {};
        if (::fstat(checked.fd(), &out) != 0) throwErrno("cannot move", own_ / stagingName);
        // Root's image where the store serves another user (one made before
        // it did): that user could not remove it, so no import for it does.
        if (servedUser && out.st_uid != servedUser->uid && !parkOutOfStaging(target, out.st_uid)) return true;
    } else if (own_.status(stagingName) && !stagedIsBack()) {
        return false;
    }
    settle();
    return took;
}

void ImportStaging::settle() {
    if (marked_) {
        own_.asProcess([this](const CheckedDirectory& own) { marked_ = ContentVouch::markMadeFor(own, importPurpose); });
    }
    settled_ = true;
}

bool ImportStaging::parkOutOfStaging(const CheckedEntry& target, uid_t owner) const {
    const std::string parked = displacedName(target.name);
    auto logger = TeskEngineCoreLogger::shared().logger();
    try {
        own_.rename(stagingName, target.parent, parked, RENAME_NOREPLACE);
    } catch (const std::exception& error) {
        if (logger) {
            logger->error("cannot keep the image of uid " + std::to_string(owner) + " taken out of " +
                          target.path().string() + " beside it: " + error.what() + "; it stays in " +
                          (own_ / stagingName).string());
        }
        return false;
    }
    if (logger) {
        logger->info("kept the image of uid " + std::to_string(owner) + " taken out of " + target.path().string() +
                     " at " + (target.parent / parked).string() + ": not the served user's, so not removed");
    }
    return true;
}

namespace {

// What lies at `name` of `parent` (its status `st`) is no image to complete
// or replace: anything but a whole bundle or a directory of bundle files.
bool holdsNoBundle(const CheckedDirectory& parent, const std::string& name, const struct stat& st) {
    return !S_ISDIR(st.st_mode) || holdsNoBundle(parent.open(name));
}

}  // namespace

void refuseNoBundleAt(const ImageBundle& bundle) {
    const fs::path imageDir = bundle.imageCacheManager().imageDirURL();
    std::optional<CheckedEntry> target;
    try {
        target = ImageUtil::storeEntry(fs::absolute(bundle.baseURL), {imageDir});
    } catch (const fs::filesystem_error&) {
        // Nothing above the name yet, or nothing to walk: the placing
        // decides what it finds.
        return;
    }
    auto st = target->parent.status(target->name);
    if (st && holdsNoBundle(target->parent, target->name, *st)) {
        throw ImageBundleError::alreadyExists(bundle.baseURL.string());
    }
}

void placeStagedBundle(const ImageBundle& bundle, ImportStaging& staging, Placement placement,
                       const std::function<void()>& replaced) {
    runStepHook("staged");
    completeStagedBundle(staging.staging());
    DurableFiles::syncTree(staging.staging());
    const fs::path imageDir = bundle.imageCacheManager().imageDirURL();
    const CheckedEntry target = ImageUtil::makeStoreEntry(bundle.baseURL, imageDir);
    runStepHook("place");
    // What the name holds now decides, not what it held at the start: an
    // import that found an image or some of its files there exchanges the
    // staged bundle for the directory it checks now when that is still an
    // image or bundle files alone; anything else another call or the machine
    // user put there, before the check or in place of what it checked, and
    // anything at a name that was free, is refused, never filled or removed.
    std::optional<CheckedDirectory> checked;
    if (auto st = target.parent.status(target.name)) {
        if (placement == Placement::freshName) throw ImageBundleError::alreadyExists(bundle.baseURL.string());
        checked = checkedDirectoryAt(target, *st, [](const CheckedDirectory& there) { return !holdsNoBundle(there); });
        if (!checked) throw ImageBundleError::alreadyExists(bundle.baseURL.string());
    }
    runStepHook("checked");
    try {
        if (!checked) {
            staging.moveStagingTo(target);
        } else if (!staging.exchangeStagingWith(target, *checked, bundle.imageCacheManager().servedUser())) {
            throw ImageBundleError::alreadyExists(bundle.baseURL.string());
        }
    } catch (const fs::filesystem_error& error) {
        // Taken or emptied between the look and the rename.
        if (error.code() == std::errc::file_exists || error.code() == std::errc::directory_not_empty ||
            error.code() == std::errc::no_such_file_or_directory) {
            throw ImageBundleError::alreadyExists(bundle.baseURL.string());
        }
        throw;
    }
    const bool replacingImage = checked && placement == Placement::replacing;
    DurableFiles::syncDirectory(target.parent);
    runStepHook("placed");
    // What was replaced lies in the import's own directory (unless it was
    // kept beside the name), which goes when the import ends, or with the
    // next sweep when it is killed first.
    if (replacingImage && replaced) replaced();
}

std::string destinationLockName(const fs::path& bundleURL) {
    return importPrefix + shortDigest(fs::absolute(bundleURL).lexically_normal().string()) + destinationLockSuffix;
}

void sweepImportLeftovers(const fs::path& tmpDirURL, const fs::path& imageDirURL) {
    if (auto tmp = ProcessDirectory::openTopIfPresent(tmpDirURL)) sweepDeadImports(*tmp, imageDirURL);
}

void setImportStepHook(std::function<void(const std::string& step)> hook) {
    std::lock_guard lock(hookMutex());
    stepHook() = std::move(hook);
}

}  // namespace tesk::archive
