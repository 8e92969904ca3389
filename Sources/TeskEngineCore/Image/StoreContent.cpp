/*
 * Keeps a repository's content directories and tag links consistent while pulls, readers and
 * sweeps work side by side. Users hold a shared flock on a content directory, and a remover must
 * win the exclusive one without waiting. A lock follows the directory and not its name, so code
 * that takes one by name compares device and inode afterwards. New content and new tags are
 * prepared under another name and put in place by a rename, and replaced or untagged directories
 * are removed only once nobody holds them.
 */
#include "TeskEngineCore/Image/StoreContent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>

#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageBundleError.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk::imagestore {

namespace fs = std::filesystem;

namespace {

// The names the repository's tag links lead to, wherever their text puts
// them (a store moved since its tags were made still has its content
// named); hidden links are half-made tags, not tags.
std::set<std::string> taggedContent(const CheckedDirectory& repository) {
    std::set<std::string> tagged;
    for (const auto& name : repository.names()) {
        if (name.front() == '.') continue;
        auto st = repository.status(name);
        if (!st || !S_ISLNK(st->st_mode)) continue;
        try {
            // Only the last component counts: a link to "/old/place/sha256:ab" protects
            // "sha256:ab" in this repository.
            tagged.insert(fs::path(repository.readLink(name)).filename().string());
        } catch (const fs::filesystem_error&) {
            // Gone meanwhile: it names nothing.
        }
    }
    return tagged;
}

}  // namespace

bool vanished(const std::error_code& ec) {
    // ENOTDIR counts as well: a parent that is no longer a directory cannot hold the entry either.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Two 32-bit draws, zero-padded to eight digits each, always give 16 lowercase hex digits, the
// form isDigestPartial requires of a suffix.
std::string uniqueSuffix() {
    std::random_device rd;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", rd(), rd());
    return buffer;
}

// Rotates the list and keeps its cyclic order: a, b, c, d starting from index 2 becomes c, d, a,
// b. A caller that stops early thus reaches different names on different runs. The size test also
// keeps size() - 1 from wrapping around on an empty list.
std::vector<std::string> fromRandomPlace(std::vector<std::string> names) {
    if (names.size() > 1) {
        std::random_device random;
        const auto from = std::uniform_int_distribution<size_t>(0, names.size() - 1)(random);
        std::rotate(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
    }
    return names;
}

// Opens "." anew instead of duplicating the descriptor, because an flock belongs to the open file
// and a duplicate would share it. The shared lock waits for a remover to finish, so the directory
// may already be gone from its name when this returns; callers ask isAt.
ContentInUse::ContentInUse(const CheckedDirectory& content)
    : fd_(::openat(content.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throwErrno("cannot open", content.path());
    if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_SH); }) != 0) {
        throwErrno("cannot lock", content.path());
    }
}

bool ContentInUse::isAt(const CheckedDirectory& repository, const std::string& name) const {
    struct stat held {}, named {};
    return ::fstat(fd_.get(), &held) == 0 &&
           ::fstatat(repository.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Between making the directory and locking it, a sweep can take the exclusive lock and remove it.
// The check after locking notices that, and the next round starts with a fresh name; the ninth
// loss in a row throws ENOENT.
HeldDirectory makeHeldDirectory(const CheckedDirectory& parent, const std::function<std::string()>& freshName) {
    for (int round = 0;; ++round) {
        const std::string name = freshName();
        CheckedDirectory made = parent.makeExclusive(name, 0755);
        auto held = std::make_unique<ContentInUse>(made);
        if (held->isAt(parent, name)) return {name, std::move(made), std::move(held)};
        if (round == 8) throwErrno("cannot keep directory", parent / name, ENOENT);
    }
}

std::optional<std::pair<CheckedDirectory, std::unique_ptr<ContentInUse>>> holdExistingContent(
    const CheckedDirectory& repository, const std::string& name) {
    auto st = repository.status(name);
    if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    try {
        CheckedDirectory content = repository.open(name);
        auto held = std::make_unique<ContentInUse>(content);
        // The name may have been removed or exchanged between the open and the lock; a lock on the
        // former directory would protect nothing that the name now leads to.
        if (!held->isAt(repository, name)) return std::nullopt;
        return std::make_pair(std::move(content), std::move(held));
    } catch (const fs::filesystem_error&) {
        // Swapped or gone meanwhile: there is nothing to take.
        return std::nullopt;
    }
}

// Gives nothing while anyone holds the content, since the exclusive lock is tried without waiting.
// The caller must keep the descriptor until the tree is removed: closing it releases the lock.
std::optional<FileDescriptor> holdForRemoval(const CheckedDirectory& repository, const std::string& name) {
    const CheckedDirectory content = repository.open(name);
    FileDescriptor held(::openat(content.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held || retryOnInterrupt([&] { return ::flock(held.get(), LOCK_EX | LOCK_NB); }) != 0) return std::nullopt;
    return held;
}

// Checks only that the four files exist as regular files; a link in place of one fails, but sizes
// and bytes are not looked at.
bool holdsWholeContent(const CheckedDirectory& content) {
    try {
        for (const char* file : {ImageBundle::configFileName, ImageBundle::diskFileName, ImageBundle::diskAuxFileName,
                                 ImageBundle::metadataFileName}) {
            auto st = content.status(file);
            if (!st || !S_ISREG(st->st_mode)) return false;
        }
        return true;
    } catch (const fs::filesystem_error&) {
        // Gone meanwhile: nothing to rely on.
        return false;
    }
}

// Accepts a link only when it names an entry of this same repository. For a repository at
// /store/repo, "sha256:ab" and "/store/repo/sha256:ab" both give "sha256:ab", while
// "../other/sha256:ab" and even "./sha256:ab" give nothing.
std::optional<std::string> contentBeside(const CheckedDirectory& repository, const std::string& tag) {
    std::string text;
    try {
        text = repository.readLink(tag);
    } catch (const fs::filesystem_error&) {
        // No link (or gone meanwhile): it names no content.
        return std::nullopt;
    }
    const fs::path target(text);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (target.is_absolute()) {
        const fs::path parent = target.parent_path().lexically_normal();
        std::error_code ec;
        const fs::path here = fs::absolute(repository.path(), ec).lexically_normal();
        // The link's text may spell the repository with its own links resolved, so both spellings
        // are compared.
        const fs::path canonical = fs::weakly_canonical(here, ec);
        if (parent != here && (ec || parent != canonical)) return std::nullopt;
    } else if (!target.parent_path().empty()) {
        return std::nullopt;
    }
    return name;
}

// Matches a valid digest, then the kind, then exactly 16 lowercase hex digits, as in
// "<digest>.pull-0123456789abcdef"; a shorter suffix or an uppercase digit is refused.
bool isDigestPartial(const std::string& name, std::string_view kind) {
    const size_t at = name.rfind(kind);
    if (at == std::string::npos || !OCI::Digest::isValid(name.substr(0, at))) return false;
    const std::string suffix = name.substr(at + kind.size());
    return suffix.size() == 16 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool isPullPartial(const std::string& name) { return isDigestPartial(name, ".pull-"); }

void sweepDeadContent(const CheckedDirectory& repository) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const std::set<std::string> tagged = taggedContent(repository);
    for (const auto& name : repository.names()) {
        // Only the prefix is tested, so a directory with more text after its digest is swept too
        // unless it is held.
        if (name.rfind("sha256:", 0) != 0 || tagged.count(name)) continue;
        try {
            auto st = repository.status(name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            // Held to the end of this round, so that nobody can start using the directory while
            // its tree is being removed.
            const std::optional<FileDescriptor> held = holdForRemoval(repository, name);
            if (!held) continue;
            // Tagged meanwhile, or no longer what the name holds.
            if (taggedContent(repository).count(name)) continue;
            // placeContent can exchange the directory behind the name before the lock is taken;
            // the lock would then cover the old one while removeTree took the new.
            struct stat heldStatus {};
            const auto now = repository.status(name);
            if (::fstat(held->get(), &heldStatus) != 0 || !now || now->st_dev != heldStatus.st_dev ||
                now->st_ino != heldStatus.st_ino) {
                continue;
            }
            repository.removeTree(name);
            if (logger) logger->info("removed untagged content " + (repository / name).string());
        } catch (const fs::filesystem_error& error) {
            // Another sweep or a Delete removed it first, or it cannot go:
            // the call that met it goes on either way.
            if (logger && !vanished(error.code())) {
                logger->error("cannot remove untagged content " + error.path1().string());
            }
        }
    }
}

// Where the digest already exists, the exchange puts the new content there with no moment in which
// the name is missing, and the old content ends up under `fresh`. On a first pull the exchange
// fails with ENOENT and the plain rename places it. If another pull gets in between, that rename
// fails with EEXIST and the next round exchanges.
void placeContent(const CheckedDirectory& repository, const std::string& fresh, const std::string& digest) {
    for (int round = 0;; ++round) {
        try {
            repository.rename(fresh, repository, digest, RENAME_EXCHANGE);
            // Synced before the old content goes, so that the exchange is on disk before anything
            // is deleted.
            DurableFiles::syncDirectory(repository);
            removeReplacedContent(repository, fresh);
            return;
        } catch (const fs::filesystem_error& error) {
            // ENOENT can also mean that `fresh` itself is missing; the rename below then fails the
            // same way and throws.
            if (error.code() != std::errc::no_such_file_or_directory || round == 8) throw;
        }
        try {
            repository.rename(fresh, repository, digest, RENAME_NOREPLACE);
            DurableFiles::syncDirectory(repository);
            return;
        } catch (const fs::filesystem_error& error) {
            // Another pull placed its content meanwhile: swap again.
            if (error.code() != std::errc::file_exists || round == 8) throw;
        }
    }
}

void removeReplacedContent(const CheckedDirectory& repository, const std::string& name) {
    try {
        auto st = repository.status(name);
        if (!st) return;
        // Declared outside the branch so that the lock lasts through removeTree. Content still in
        // use stays under this name; an entry that is no directory is removed without a lock.
        std::optional<FileDescriptor> held;
        if (S_ISDIR(st->st_mode)) {
            held = holdForRemoval(repository, name);
            if (!held) return;
        }
        repository.removeTree(name);
    } catch (const fs::filesystem_error& error) {
        // The new content is in place; what is left is never listed.
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->error("cannot remove replaced content " + error.path1().string());
        }
    }
}

// The link is made under a hidden name and renamed over the tag, so a reader finds either the old
// target or the new one. For "latest" the hidden name looks like ".latest.link-0123456789abcdef",
// which taggedContent skips. A directory at the tag's name is refused beforehand.
void setTagAt(const CheckedEntry& tag, const fs::path& content) {
    auto st = tag.parent.status(tag.name);
    if (st && S_ISDIR(st->st_mode)) throw ImageBundleError::alreadyExists(tag.path().string());
    const std::string partial = "." + tag.name + ".link-" + uniqueSuffix();
    tag.parent.makeLink(content.string(), partial);
    if (::renameat(tag.parent.fd(), partial.c_str(), tag.parent.fd(), tag.name.c_str()) != 0) {
        // Saved first, because the unlinkat below may overwrite errno.
        int error = errno;
        ::unlinkat(tag.parent.fd(), partial.c_str(), 0);
        throwErrno("cannot create tag link", tag.path(), error);
    }
    DurableFiles::syncDirectory(tag.parent);
}

}  // namespace tesk::imagestore
