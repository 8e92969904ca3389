#include "TeskEngineCore/Image/Registry/PullStaging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "Platform/DirectIO/SparseFileWriter.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Image/StoreContent.hpp"

namespace tesk::PullStaging {

namespace fs = std::filesystem;

namespace {

// What a staging is renamed to for its removal: never a digest, so no pull
// opens it as a staging.
constexpr std::string_view setAsideKind = ".removing-";

std::mutex removalHookMutex;
std::function<void()> removalHook;

void runRemovalHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(removalHookMutex);
        hook = removalHook;
    }
    if (hook) hook();
}

void logRemovalFailure(const fs::path& path, const std::exception& error) {
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        if (const auto* fsError = dynamic_cast<const fs::filesystem_error*>(&error)) {
            logger->error("cannot remove staging " + fsError->path1().string());
        } else {
            logger->error("cannot remove staging " + path.string() + ": " + error.what());
        }
    }
}

bool isSetAside(const std::string& name) { return imagestore::isDigestPartial(name, setAsideKind); }

// An exclusive flock on the directory's own description, without waiting
// unless told to: what a removal of a set-aside staging holds while it runs.
bool lockDirectory(const ProcessDirectory& dir, bool wait) {
    return dir.asProcess([wait](const CheckedDirectory& own) {
        if (retryOnInterrupt([&] { return ::flock(own.fd(), wait ? LOCK_EX : LOCK_EX | LOCK_NB); }) == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        throwErrno("cannot lock", own.path());
    });
}

// The set-aside staging `name` of `parent`, held (`whenHeld` runs then),
// removed through that hold: its contents, then its name while it is still
// the one held. False when a removal holds it (and `wait` is not given) or
// it went meanwhile.
bool removeSetAside(const ProcessDirectory& parent, const std::string& name, bool wait,
                    const std::function<void()>& whenHeld = {}) {
    const std::optional<ProcessDirectory> held = parent.openIfPresent(name);
    if (!held || !lockDirectory(*held, wait)) return false;
    if (whenHeld) whenHeld();
    return parent.removeHeld(name, *held);
}

// Whether the directory is the process's own and nobody else may write in
// it: then every name in it is one the process gave.
bool onlyProcessWrites(const ProcessDirectory& dir) {
    return dir.asProcess([](const CheckedDirectory& own) {
        struct stat st {};
        return ::fstat(own.fd(), &st) == 0 && st.st_uid == FileSystemIdentity::process().uid &&
               (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    });
}

}  // namespace

ProcessDirectory open(const CheckedDirectory& tmp, const fs::path& relative) {
    return ProcessDirectory::makeOwnedIn(tmp, relative, 0755, 0700);
}

ProcessDirectory open(const ProcessDirectory& parent, const fs::path& relative) {
    return parent.makeOwned(relative, 0755, 0700);
}

struct DirectWrites::Notice {
    std::string path;
    std::atomic<bool> told{false};

    void refused(int error) {
        if (told.exchange(true)) return;
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->warning("writing " + path + " through the page cache: direct writes refused (" +
                            errnoText(error) + ")");
        }
    }
};

DirectWrites::DirectWrites(const ProcessDirectory& staging, int fd, const std::string& name)
    : notice_(std::make_shared<Notice>()) {
    notice_->path = (staging / name).string();
    int error = 0;
    fd_ = staging.forOpenedFiles([&] {
        FileDescriptor direct(platform::SparseFileWriter::openDirect(fd));
        error = errno;
        return direct;
    });
    if (!fd_) notice_->refused(error);
}

std::function<void(int error)> DirectWrites::refusalHandler() const {
    return [notice = notice_](int error) { notice->refused(error); };
}

std::vector<std::string> names(const ProcessDirectory& staging) { return staging.names(); }

bool hasMarker(const ProcessDirectory& staging, const std::string& name) {
    auto st = staging.status(name);
    if (!st) return false;
    if (S_ISREG(st->st_mode) && st->st_size == 0 && st->st_uid == FileSystemIdentity::process().uid) return true;
    // Not one this pull's kind writes: it vouches for nothing.
    try {
        staging.removeTree(name);
    } catch (const fs::filesystem_error&) {
        // Left in place, still trusted for nothing.
    }
    return false;
}

void writeMarker(const ProcessDirectory& staging, const std::string& name) {
    FileDescriptor fd = staging.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)fd;
}

void removeMarker(const ProcessDirectory& staging, const std::string& name) { staging.unlinkQuietly(name); }

FileDescriptor createFile(const ProcessDirectory& staging, const std::string& name) {
    staging.asProcess([&](const CheckedDirectory& dir) {
        if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) throwErrno("cannot replace", dir / name);
    });
    FileDescriptor fd = staging.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) throwErrno("cannot create", staging / name);
    return fd;
}

void writeFile(const ProcessDirectory& staging, const std::string& name, std::string_view bytes) {
    FileDescriptor fd = createFile(staging, name);
    writeAll(fd.get(), bytes.data(), bytes.size(), staging / name);
    if (::fsync(fd.get()) != 0) throwErrno("cannot sync", staging / name);
}

FileDescriptor openFile(const ProcessDirectory& staging, const std::string& name) {
    FileDescriptor fd = staging.openFile(name, O_RDONLY);
    if (!fd) throwErrno("cannot open", staging / name);
    return fd;
}

void copyOut(const ProcessDirectory& staging, const std::string& name, const CheckedDirectory& content,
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

void moveOut(const ProcessDirectory& staging, const std::string& name, const CheckedDirectory& content,
             const std::string& toName, const std::optional<Owner>& receiver) {
    // As the process throughout: the move out of its staging, and the
    // hand-over, which only the process may make.
    staging.asProcess([&](const CheckedDirectory& from) {
        ImageUtil::moveFile(from, name, content, toName);
        if (!receiver) return;
        FileDescriptor moved = openBundleFileAt(content.fd(), toName, O_RDONLY);
        struct stat st {};
        if (!moved || ::fstat(moved.get(), &st) != 0) throwErrno("cannot hand over", content / toName);
        // Only what this process made: anything else there is not the pull's.
        if (st.st_uid == FileSystemIdentity::current().uid && st.st_nlink == 1 &&
            ::fchown(moved.get(), receiver->uid, receiver->gid) != 0) {
            throwErrno("cannot hand over", content / toName);
        }
    });
}

// MARK: Removal

void remove(const ProcessDirectory& parent, const std::string& name, const ProcessDirectory& staged,
            const std::string& lockName) {
    try {
        std::unique_ptr<ImageBundle::Lock> lock;
        staged.asProcess([&](const CheckedDirectory& dir) {
            lock = std::make_unique<ImageBundle::Lock>(dir.fd(), lockName, ImageLockOperation::imagePull);
        });
        try {
            lock->lock();
        } catch (const ImageLockError& error) {
            // Another pull resumes from it now, and sets it aside when done.
            if (error.kind == ImageLockError::Kind::imageLocked) return;
            throw;
        }
        // Only while the name still holds this staging: once that went
        // (evicted, or set aside by a pull that took it over), the name is
        // another pull's.
        const auto held = staged.asProcess([](const CheckedDirectory& dir) {
            struct stat st {};
            if (::fstat(dir.fd(), &st) != 0) throwErrno("cannot read", dir.path());
            return st;
        });
        const auto now = parent.status(name);
        if (!now || now->st_dev != held.st_dev || now->st_ino != held.st_ino) return;
        const std::string aside = name + std::string(setAsideKind) + imagestore::uniqueSuffix();
        parent.rename(name, parent, aside, RENAME_NOREPLACE);
        // The lock goes with the thread: a pull that opened the staging just
        // before the rename is refused while the locked file is there (once
        // it is unlinked, such a pull fails on the files that go).
        auto running = std::make_shared<ImageCacheManager::BackgroundRemoval>();
        std::thread([parent = parent.duplicate(), aside, lock = std::move(lock), running = std::move(running)] {
            try {
                removeSetAside(parent, aside, true, runRemovalHook);
            } catch (const std::exception& error) {
                logRemovalFailure(parent / aside, error);
            }
        }).detach();
    } catch (const std::exception& error) {
        // The call's outcome stands: a staging left at its name is for
        // eviction or the next pull, one set aside for the start's sweep.
        logRemovalFailure(parent / name, error);
    }
}

void sweepSetAside(const CheckedDirectory& tmp) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const uid_t own = FileSystemIdentity::process().uid;
    auto ownDirectory = [own](const std::optional<struct stat>& st) {
        return st && S_ISDIR(st->st_mode) && st->st_uid == own;
    };
    // One entry at a time: one gone, swapped or closed meanwhile leaves the rest.
    auto eachEntry = [&](const std::vector<std::string>& names, const std::function<void(const std::string&)>& visit) {
        for (const auto& name : names) {
            try {
                visit(name);
            } catch (const fs::filesystem_error& error) {
                if (logger && !imagestore::vanished(error.code())) {
                    logger->warning("cannot sweep " + error.path1().string() + ": " + error.code().message());
                }
            }
        }
    };
    // As the start's sweep of the image directory: never into a link,
    // deeper than any repository's name is left, and so is what lies past
    // a bound of directories looked at.
    constexpr size_t bound = 20000;
    size_t looked = 0;
    std::function<void(const ProcessDirectory&, int)> sweep = [&](const ProcessDirectory& dir, int depth) {
        if (depth > 32 || !onlyProcessWrites(dir)) return;
        eachEntry(dir.names(), [&](const std::string& name) {
            if (looked == bound || !ownDirectory(dir.status(name))) return;
            ++looked;
            if (isSetAside(name)) {
                if (removeSetAside(dir, name, false) && logger) {
                    logger->info("removed a staging set aside for removal " + (dir / name).string());
                }
                return;
            }
            // A staging, for the next pull of its digest to resume from.
            if (OCI::Digest::isValid(name)) return;
            if (auto child = dir.openIfPresent(name)) sweep(*child, depth + 1);
        });
    };
    // tmp/ itself is no staging's parent (the machine user may write in
    // it): only the process's own directories in it are walked.
    eachEntry(imagestore::fromRandomPlace(tmp.names()), [&](const std::string& name) {
        // An import's directory holds the names of the archive it unpacks.
        if (name.rfind("import-", 0) == 0) return;
        if (looked == bound || !ownDirectory(tmp.status(name))) return;
        if (auto child = ProcessDirectory::openIfPresentIn(tmp, name)) sweep(*child, 1);
    });
    if (looked == bound && logger) {
        logger->info("the sweep of set-aside stagings in " + tmp.path().string() + " stopped after " +
                     std::to_string(bound) + " directories; the rest is left for the next");
    }
}

void setRemovalHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(removalHookMutex);
    removalHook = std::move(hook);
}

}  // namespace tesk::PullStaging
