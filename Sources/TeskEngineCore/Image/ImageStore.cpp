#include "TeskEngineCore/Image/ImageStore.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <system_error>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/ContentVouch.hpp"
#include "TeskEngineCore/Image/DurableFiles.hpp"
#include "TeskEngineCore/Image/ImageConfigurationSupport.hpp"
#include "TeskEngineCore/Image/ImageTransfer.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/Registry/PullStaging.hpp"
#include "TeskEngineCore/Image/Registry/PushCache.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/Registry/ArchivedLayout.hpp"
#include "TeskEngineCore/Image/Registry/ChunkedLayout.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// A push's working files, inside the image it pushes.
constexpr const char* pushCacheName = ".cache";

bool sameDirectory(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    return fs::equivalent(a, b, ec1) && !ec1 && !ec2;
}

std::string uniqueSuffix() {
    std::random_device rd;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08x%08x", rd(), rd());
    return buffer;
}

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool vanished(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Content a pull or a copy is filling, until its tag names it: a shared
// flock on a description of the directory of its own, which the sweep of
// dead content needs exclusively. Other processes see it too; released
// when the pull or copy ends, also when it is killed.
class ContentInUse {
public:
    // Waits while a sweep holds the directory.
    explicit ContentInUse(const CheckedDirectory& content)
        : fd_(::openat(content.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_) throwErrno("cannot open", content.path());
        if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_SH); }) != 0) {
            throwErrno("cannot lock", content.path());
        }
    }
    // Whether `name` of the repository is still this directory: a sweep may
    // have removed it between its making and this lock.
    bool isAt(const CheckedDirectory& repository, const std::string& name) const {
        struct stat held {}, named {};
        return ::fstat(fd_.get(), &held) == 0 &&
               ::fstatat(repository.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

private:
    FileDescriptor fd_;
};

// A directory of the call's own, made beside others and held in use from the
// start (a pull's content until its tag names it, a Copy's partial), so that
// no sweep of what dead calls left takes it. A sweep that removed it before
// the lock was taken leaves a fresh one to make; a few rounds at most.
struct HeldDirectory {
    std::string name;
    CheckedDirectory directory;
    std::unique_ptr<ContentInUse> inUse;
};

HeldDirectory makeHeldDirectory(const CheckedDirectory& parent, const std::function<std::string()>& freshName) {
    for (int round = 0;; ++round) {
        const std::string name = freshName();
        CheckedDirectory made = parent.makeExclusive(name, 0755);
        auto held = std::make_unique<ContentInUse>(made);
        if (held->isAt(parent, name)) return {name, std::move(made), std::move(held)};
        if (round == 8) throwErrno("cannot keep directory", parent / name, ENOENT);
    }
}

std::optional<FileDescriptor> holdForRemoval(const CheckedDirectory& repository, const std::string& name);
bool holdsWholeContent(const CheckedDirectory& content);

// An empty directory at a name is what a call cut short left (a Copy or a
// pull that made its way first), never an image: it goes, and the name is
// free. Anything else there stays.
void removeIfEmpty(const CheckedDirectory& parent, const std::string& name) {
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0) return;
    if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT || errno == ENOTDIR) return;
    throwErrno("cannot remove", parent / name);
}

// The directories below the image directory that making `path` adds, found
// before they are made: when the call that makes them fails, those it left
// empty go again, and nothing that was there before.
class MadeDirectories {
public:
    MadeDirectories(const fs::path& imageDir, const fs::path& path) : imageDir_(imageDir) {
        fs::path relative;
        std::optional<CheckedDirectory> current;
        try {
            relative = relativeBeneath(imageDir, path);
            current = CheckedDirectory::openTopIfPresent(imageDir);
        } catch (const fs::filesystem_error&) {
            // Not below the image directory, or none to walk: nothing of the
            // store's own is made.
            return;
        }
        if (!current) return;
        for (const auto& part : relative) {
            if (part.empty() || part == ".") continue;
            if (!missing_.empty()) {
                missing_ /= part;
                continue;
            }
            try {
                if (auto next = current->openIfPresent(part)) {
                    existing_ /= part;
                    current = std::move(*next);
                    continue;
                }
            } catch (const fs::filesystem_error&) {
                // A link or a file on the way: the make fails there itself.
                return;
            }
            missing_ = part;
        }
    }

    // Deepest first, each only while it is empty.
    void removeEmpty() const noexcept {
        if (missing_.empty()) return;
        try {
            std::vector<std::string> parts;
            for (const auto& part : missing_) parts.push_back(part.string());
            while (!parts.empty()) {
                fs::path parent = existing_;
                for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
                const CheckedDirectory top = CheckedDirectory::openTop(imageDir_);
                std::optional<CheckedDirectory> dir = parent.empty() ? std::optional(top.duplicate())
                                                                     : top.openIfPresent(parent);
                if (!dir) return;
                if (::unlinkat(dir->fd(), parts.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
                parts.pop_back();
            }
        } catch (const std::exception&) {
            // The call's own failure is the one to report.
        }
    }

private:
    fs::path imageDir_;
    fs::path existing_;
    fs::path missing_;
};

// The name a Copy gives what it makes beside its destination,
// ".<name>.copy-<suffix>": its partial, then the copy it replaced.
bool isCopyLeftover(const std::string& name) {
    constexpr std::string_view kind = ".copy-";
    if (name.size() < 2 || name.front() != '.') return false;
    const size_t at = name.rfind(kind);
    if (at == std::string::npos || at == 0) return false;
    const std::string suffix = name.substr(at + kind.size());
    return suffix.size() == 16 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The name a pull gives the content it fills, "<digest>.pull-<suffix>".
bool isPullPartial(const std::string& name) {
    constexpr std::string_view kind = ".pull-";
    const size_t at = name.rfind(kind);
    if (at == std::string::npos || !OCI::Digest::isValid(name.substr(0, at))) return false;
    const std::string suffix = name.substr(at + kind.size());
    return suffix.size() == 16 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// What Copies killed before their swap left beside a destination: hidden
// directories, often gigabytes, that no listing shows. A running Copy holds
// its partial (ContentInUse), so it stays.
void sweepDeadCopies(const CheckedDirectory& parent) {
    for (const auto& name : parent.names()) {
        if (!isCopyLeftover(name)) continue;
        try {
            auto st = parent.status(name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            const std::optional<FileDescriptor> held = holdForRemoval(parent, name);
            if (!held) continue;
            parent.removeTree(name);
        } catch (const fs::filesystem_error& error) {
            // Another Copy removed it first, or it cannot go: this Copy goes on.
            if (auto logger = TeskEngineCoreLogger::shared().logger(); logger && !vanished(error.code())) {
                logger->error("cannot remove what a copy left " + error.path1().string());
            }
        }
    }
}

// Copy beside the destination and swap it in when complete, so an existing
// copy is never lost to a failed one. Both sides are reached through
// descriptors from the image directory.
// A content name (a tagged copy's "sha256:..." in its repository) is the
// store's own: whatever it holds is swapped out, as a pull does. At an
// image's own name only a whole image is.
// Returns the copy held in use: its tag is yet to name it.
std::unique_ptr<ContentInUse> replaceDirectoryWithCopy(const fs::path& imageDir, const CheckedDirectory& source,
                                                       const fs::path& destContent, bool contentName) {
    const CheckedEntry dest = ImageUtil::storeEntry(destContent, {imageDir});
    sweepDeadCopies(dest.parent);
    removeIfEmpty(dest.parent, dest.name);
    HeldDirectory partial =
        makeHeldDirectory(dest.parent, [&] { return "." + dest.name + ".copy-" + uniqueSuffix(); });
    auto dropPartial = [&] {
        try {
            dest.parent.removeTree(partial.name);
        } catch (const fs::filesystem_error&) {
            // The copy's own failure is the one to report; the next Copy
            // here sweeps the partial.
        }
    };
    try {
        ImageUtil::copyContents(source, partial.directory);
        DurableFiles::syncTree(partial.directory);
    } catch (...) {
        dropPartial();
        throw;
    }
    // What is replaced goes in one exchange: the name holds the old copy or
    // the new, never nothing, and the old one is left at the partial's name.
    const auto st = dest.parent.status(dest.name);
    bool replacing = st && contentName;
    if (st && !contentName && S_ISDIR(st->st_mode)) {
        try {
            replacing = holdsWholeContent(dest.parent.open(dest.name));
        } catch (const fs::filesystem_error&) {
            // Gone or swapped meanwhile: nothing whole to replace.
        }
    }
    try {
        try {
            dest.parent.rename(partial.name, dest.parent, dest.name, replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE);
        } catch (const fs::filesystem_error& error) {
            if (error.code() == std::errc::file_exists || error.code() == std::errc::directory_not_empty) {
                throw ImageBundleError::alreadyExists(dest.path().string());
            }
            throw;
        }
        DurableFiles::syncDirectory(dest.parent);
    } catch (...) {
        dropPartial();
        throw;
    }
    if (replacing) {
        try {
            dest.parent.removeTree(partial.name);
        } catch (const fs::filesystem_error& error) {
            // The copy is in place; what is left is hidden, never listed,
            // and the next Copy here sweeps it.
            if (auto logger = TeskEngineCoreLogger::shared().logger()) {
                logger->error("cannot remove the replaced copy " + error.path1().string());
            }
        }
    }
    return std::move(partial.inUse);
}

// One rename, so the tag never points nowhere in between. A real directory
// there may be another repository and stays.
void setTagAt(const CheckedEntry& tag, const fs::path& content) {
    auto st = tag.parent.status(tag.name);
    if (st && S_ISDIR(st->st_mode)) throw ImageBundleError::alreadyExists(tag.path().string());
    const std::string partial = "." + tag.name + ".link-" + uniqueSuffix();
    tag.parent.makeLink(content.string(), partial);
    if (::renameat(tag.parent.fd(), partial.c_str(), tag.parent.fd(), tag.name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(tag.parent.fd(), partial.c_str(), 0);
        throwErrno("cannot create tag link", tag.path(), error);
    }
    DurableFiles::syncDirectory(tag.parent);
}

// The content a tag link in the repository names, when it lies beside the
// link (the only place the store puts content): its name there.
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
        const fs::path canonical = fs::weakly_canonical(here, ec);
        if (parent != here && (ec || parent != canonical)) return std::nullopt;
    } else if (!target.parent_path().empty()) {
        return std::nullopt;
    }
    return name;
}

// The content directory the name holds now, held in use; nullopt when it
// holds no directory (nothing yet, or a link or file put there).
std::optional<std::pair<CheckedDirectory, std::unique_ptr<ContentInUse>>> holdExistingContent(
    const CheckedDirectory& repository, const std::string& name) {
    auto st = repository.status(name);
    if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
    try {
        CheckedDirectory content = repository.open(name);
        auto held = std::make_unique<ContentInUse>(content);
        if (!held->isAt(repository, name)) return std::nullopt;
        return std::make_pair(std::move(content), std::move(held));
    } catch (const fs::filesystem_error&) {
        // Swapped or gone meanwhile: there is nothing to take.
        return std::nullopt;
    }
}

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
            tagged.insert(fs::path(repository.readLink(name)).filename().string());
        } catch (const fs::filesystem_error&) {
            // Gone meanwhile: it names nothing.
        }
    }
    return tagged;
}

// An exclusive hold on the content directory `name` for its removal; none
// while a pull or copy fills it (ContentInUse holds it shared until its tag
// names it).
std::optional<FileDescriptor> holdForRemoval(const CheckedDirectory& repository, const std::string& name) {
    const CheckedDirectory content = repository.open(name);
    FileDescriptor held(::openat(content.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held || retryOnInterrupt([&] { return ::flock(held.get(), LOCK_EX | LOCK_NB); }) != 0) return std::nullopt;
    return held;
}

// Content directories ("sha256:..." names, which no tag can take) that no
// tag names and no pull or copy holds: what one killed before its tag left,
// often gigabytes that no listing shows. Checked again under the sweep's
// own exclusive lock, so a pull that tagged its content meanwhile keeps it.
void sweepDeadContent(const CheckedDirectory& repository) {
    auto logger = TeskEngineCoreLogger::shared().logger();
    const std::set<std::string> tagged = taggedContent(repository);
    for (const auto& name : repository.names()) {
        if (name.rfind("sha256:", 0) != 0 || tagged.count(name)) continue;
        try {
            auto st = repository.status(name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
            const std::optional<FileDescriptor> held = holdForRemoval(repository, name);
            if (!held) continue;
            // Tagged meanwhile, or no longer what the name holds.
            if (taggedContent(repository).count(name)) continue;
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

// A pull's staging once it is of no more use; it is the server's own.
void removeStaging(const ProcessDirectory& parent, const std::string& name) {
    try {
        parent.removeTree(name);
    } catch (const fs::filesystem_error& error) {
        // The call's outcome stands; eviction or the next pull meets it.
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->error("cannot remove staging " + error.path1().string());
        }
    }
}

// Whole content as the store makes it: every bundle file, each a regular
// file, looked at from the content's descriptor. Links for its files are not
// the store's and vouch for nothing.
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

// What a placed content directory replaced, now at `name`: removed unless a
// pull or copy still holds it, for the sweep of dead content to meet later.
void removeReplacedContent(const CheckedDirectory& repository, const std::string& name) {
    try {
        auto st = repository.status(name);
        if (!st) return;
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

// Puts the filled content at the digest's name in one rename: readers of the
// name see the old content or the new, never a half. Whatever the name held
// (content fetched before, a link or a file put there) is swapped out.
void placeContent(const CheckedDirectory& repository, const std::string& fresh, const std::string& digest) {
    for (int round = 0;; ++round) {
        try {
            repository.rename(fresh, repository, digest, RENAME_EXCHANGE);
            DurableFiles::syncDirectory(repository);
            removeReplacedContent(repository, fresh);
            return;
        } catch (const fs::filesystem_error& error) {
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

// The layout a manifest's config type names: archived for the legacy type.
bool isArchivedLayout(const OCI::Manifest& manifest) {
    switch (manifest.config.mediaType) {
        case OCI::MediaType::configJSONLegacy: return true;
        case OCI::MediaType::configJSON: return false;
        default: throw OCIError::configTypeNotSupported();
    }
}

// The machine user a root process's store serves, when it is not the
// process's own user.
std::optional<Owner> servedUserOf(const std::optional<std::string>& machineUser) {
    const auto identity = FileSystemIdentity::servedUser(machineUser);
    if (!identity) return std::nullopt;
    return Owner{identity->uid, identity->gid};
}

}  // namespace

// MARK: Places

ImageStore::ImageStore(StoreDirectories directories, std::optional<std::string> lockOwner)
    : ImageStore(std::make_shared<ImageCacheManager>(std::move(directories), TeskEngineCoreLogger::shared().logger(),
                                                     std::move(lockOwner))) {}

// Whom the store serves is read from the one value it was made with, so no
// way of making a store leaves it untold.
ImageStore::ImageStore(std::shared_ptr<ImageCacheManager> cacheManager)
    : cacheManager_(std::move(cacheManager)), servedUser_(servedUserOf(cacheManager_->lockOwner())) {}

ImageStore::Location ImageStore::locate(const ImageNameComponents& reference) const {
    return locate(reference, directory(reference.basePath()));
}

ImageStore::Location ImageStore::locateAsWritten(const ImageNameComponents& reference) const {
    return locate(reference, directory(reference.server ? *reference.server + "/" + reference.name : reference.name));
}

ImageStore::Location ImageStore::locate(const ImageNameComponents& remote, const fs::path& repository) const {
    Location location;
    location.repository = repository;
    location.tag = repository / remote.reference;
    location.staging = tmpDirURL() / remote.basePath();
    return location;
}

fs::path ImageStore::directory(const std::string& relativePath) const {
    return ImageNameComponents::deriveImageURL(relativePath, imageDirURL());
}

ImageBundle ImageStore::bundle(const fs::path& directory) const { return ImageBundle(directory, cacheManager_); }

ImageBundle ImageStore::entry(const Location& location) const {
    std::error_code ec;
    return bundle(fs::exists(location.tag, ec) ? location.tag : location.repository);
}

ImageBundle ImageStore::findBundle(const std::string& name) const {
    fs::path bundleDir;
    try {
        Location location = locate(ImageNameComponents(name));
        std::error_code ec;
        // A tag counts only when it leads to a place inside the image store.
        if (fs::exists(location.tag, ec) && ImageUtil::isInside(location.tag, imageDirURL())) {
            bundleDir = fs::weakly_canonical(location.tag);
        } else {
            bundleDir = location.repository;
        }
    } catch (const ImageNameError&) {
        // Not a reference: a directory of the store by its path, never one
        // reached by climbing out of it.
        for (const auto& component : fs::path(name)) {
            if (component == "..") throw;
        }
        bundleDir = directory(name);
    }

    ImageBundle found = bundle(bundleDir);
    std::error_code ec;
    if (!fs::exists(bundleDir, ec)) throw ImageBundleError::doesNotExist(bundleDir.string());
    // Without a configuration there is nothing to convert; validation names
    // the bundle as incomplete instead.
    if (fs::exists(bundleDir / ImageBundle::configFileName, ec)) splitLegacyImageConfiguration(bundleDir);
    found.validateBundle();
    return found;
}

// MARK: Listing

std::vector<ImageDetails> ImageStore::list(const std::function<void(const fs::path&)>& beforeReading) const {
    const fs::path& imageDir = imageDirURL();
    std::vector<ImageDetails> result;
    std::error_code ec;
    if (!fs::is_directory(imageDir, ec)) return result;
    // One iterator per directory (a recursive iterator would just stop): a
    // directory that vanished is skipped. One entry that cannot be read (a
    // record past its bound, a file or a directory closed to the caller) is
    // left out, named in the log: it must not hide every other image from
    // every caller.
    auto leaveOut = [](const fs::path& path, const std::string& reason) {
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->warning("leaving out of the image list " + path.string() + ": " + reason);
        }
    };
    std::vector<fs::path> pending{imageDir};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        if (beforeReading) beforeReading(dir);
        fs::directory_iterator it(dir, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            auto name = it->path().filename().string();
            // Hidden names are staging leftovers, half-made links and the like.
            if (name.empty() || name.front() == '.') continue;
            try {
                // The cache of a push killed meanwhile is no part of the image.
                std::error_code typeError;
                if (it->is_directory(typeError)) {
                    const fs::path content =
                        it->is_symlink(typeError) ? fs::weakly_canonical(it->path(), typeError) : it->path();
                    if (!typeError) PushCache::sweep(content / pushCacheName, imageDir);
                }
                if (auto details = bundle(it->path()).info()) result.push_back(*details);
            } catch (const fs::filesystem_error& error) {
                if (!vanished(error.code())) leaveOut(it->path(), error.code().message());
            } catch (const std::exception& error) {
                leaveOut(it->path(), error.what());
            }
            std::error_code typeError;
            if (it->symlink_status(typeError).type() == fs::file_type::directory) pending.push_back(it->path());
        }
        if (ec) {
            // The image directory itself unreadable is the listing's failure.
            if (!vanished(ec)) {
                if (dir == imageDir) throw fs::filesystem_error("cannot list images", dir, ec);
                leaveOut(dir, ec.message());
            }
            ec.clear();
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const ImageDetails& a, const ImageDetails& b) {
        auto ia = lowercased(a.image), ib = lowercased(b.image);
        if (ia != ib) return ia < ib;
        return lowercased(a.tag) < lowercased(b.tag);
    });
    return result;
}

// MARK: Tags, copies, deletion

fs::path ImageStore::copyTarget(const Location& source, const Location& destination) const {
    std::error_code ec;
    return fs::exists(source.tag, ec) ? destination.tag : destination.repository;
}

ImageBundle ImageStore::copy(const Location& source, const Location& destination) const {
    const bool tagged = pathExists(source.tag.string());
    bundle(tagged ? source.tag : source.repository).validateBundle();

    // The source through descriptors: a single directory that is a link, or
    // a tag whose content is not beside it in the store, is no image of it.
    CheckedDirectory sourceDir;
    fs::path sourceContent;
    if (tagged) {
        const CheckedDirectory repository = ImageUtil::storeDirectory(source.repository, {imageDirURL()});
        const std::string tagName = source.tag.filename().string();
        const std::optional<std::string> name = contentBeside(repository, tagName);
        if (!name) throw ImageStoreLinkError(source.tag.string());
        try {
            sourceDir = repository.open(*name);
        } catch (const fs::filesystem_error& error) {
            if (error.code().value() == ELOOP) throw ImageStoreLinkError(error.path1().string());
            throw;
        }
        sourceContent = fs::absolute(source.repository).lexically_normal() / *name;
    } else {
        sourceDir = ImageUtil::storeDirectory(source.repository, {imageDirURL()});
        sourceContent = fs::absolute(source.repository).lexically_normal();
    }

    fs::path destContent = tagged ? destination.repository / sourceContent.filename() : destination.repository;
    if (destContent.is_relative()) destContent = fs::absolute(destContent);
    destContent = destContent.lexically_normal();

    // Only the directories above the copy are made first: the copy itself
    // comes into its name whole, and a Copy cut short leaves the name free.
    const MadeDirectories made(imageDirURL(), destContent.parent_path());
    try {
        ImageUtil::makeStoreDirectory(destContent.parent_path(), imageDirURL());
        std::unique_ptr<ContentInUse> copyInUse;
        if (destContent != sourceContent) {
            copyInUse = replaceDirectoryWithCopy(imageDirURL(), sourceDir, destContent, tagged);
        }

        if (!tagged && destination.tag.filename() == "latest") {
            ImageBundle copied = bundle(destination.repository);
            copied.validateBundle();
            return copied;
        }
        // Reached again: the copy may have replaced the repository directory itself.
        setTagAt(ImageUtil::storeEntry(destination.tag, {imageDirURL()}), destContent);
        ImageBundle copied = bundle(destination.tag);
        copied.validateBundle();
        return copied;
    } catch (...) {
        made.removeEmpty();
        throw;
    }
}

void ImageStore::releaseEmptyName(const fs::path& entry) const noexcept {
    try {
        const CheckedEntry at =
            ImageUtil::storeEntry(entry.is_relative() ? fs::absolute(entry) : entry, {imageDirURL()});
        removeIfEmpty(at.parent, at.name);
    } catch (const std::exception&) {
        // Nothing there, a link on the way, or a directory closed to the
        // caller: the name stays as it is, for the call's own checks.
    }
}

// MARK: Leftovers

void ImageStore::removeAbandonedPartials() const {
    auto logger = TeskEngineCoreLogger::shared().logger();
    std::optional<CheckedDirectory> top;
    try {
        top = CheckedDirectory::openTopIfPresent(imageDirURL());
    } catch (const fs::filesystem_error&) {
        return;
    }
    if (!top) return;
    // Through descriptors, never into a link; deeper than any layout is left,
    // and so is what lies past a bound of directories looked at: names
    // planted by the thousand must not keep the sweep going.
    constexpr size_t bound = 20000;
    size_t looked = 0;
    std::function<void(const CheckedDirectory&, int)> sweep = [&](const CheckedDirectory& dir, int depth) {
        if (depth > 32) return;
        for (const auto& name : dir.names()) {
            if (looked == bound) return;
            try {
                auto st = dir.status(name);
                if (!st || !S_ISDIR(st->st_mode)) continue;
                if (++looked == bound && logger) {
                    logger->info("the sweep of " + imageDirURL().string() + " stopped after " + std::to_string(bound) +
                                 " directories; the rest is left for the next");
                }
                if (name == pushCacheName) {
                    // What pushes killed with their server left; a running
                    // push holds its own directory there.
                    PushCache::sweep(dir / name, imageDirURL());
                    continue;
                }
                if (isCopyLeftover(name) || isPullPartial(name)) {
                    // A Copy or pull that still runs holds its partial.
                    const std::optional<FileDescriptor> held = holdForRemoval(dir, name);
                    if (!held) continue;
                    dir.removeTree(name);
                    if (logger) logger->info("removed what a call cut short left " + (dir / name).string());
                    continue;
                }
                sweep(dir.open(name), depth + 1);
            } catch (const fs::filesystem_error& error) {
                // Gone, swapped or closed meanwhile: the start goes on.
                if (logger && !vanished(error.code())) {
                    logger->warning("cannot sweep " + error.path1().string() + ": " + error.code().message());
                }
            }
        }
    };
    sweep(*top, 0);
}

void ImageStore::remove(const fs::path& entry) const {
    fs::path path = entry.is_relative() ? fs::absolute(entry) : entry;
    // Every directory on the way is reached by descriptor from the image
    // directory: the machine user may swap any of them for a link.
    const CheckedEntry target = ImageUtil::storeEntry(path, {imageDirURL()});
    const CheckedDirectory& repository = target.parent;
    const std::string& tag = target.name;
    auto isLinkAt = [&repository](const std::string& name) {
        auto st = repository.status(name);
        return st && S_ISLNK(st->st_mode);
    };
    // Content a pull or copy still fills stays for its tag.
    auto removeContent = [&repository](const std::string& name) {
        auto st = repository.status(name);
        if (!st) return;
        std::optional<FileDescriptor> held;
        if (S_ISDIR(st->st_mode) && !(held = holdForRemoval(repository, name))) return;
        repository.removeTree(name);
    };
    if (!isLinkAt(tag)) {
        repository.removeTree(tag);
        return;
    }

    // Content is removed only where it belongs to this store: beside the tag.
    std::optional<std::string> content = contentBeside(repository, tag);
    if (content) {
        auto st = repository.status(*content);
        if (!st || !S_ISDIR(st->st_mode)) content.reset();
    }

    bool otherTags = false, sharingTags = false;
    for (const auto& name : repository.names()) {
        // Hidden links are half-made tags of a crashed pull, not tags.
        if (name == tag || name.front() == '.' || !isLinkAt(name)) continue;
        otherTags = true;
        if (content && contentBeside(repository, name) == content) sharingTags = true;
    }

    if (sharingTags) {
        repository.unlink(tag);
    } else if (otherTags) {
        if (content) removeContent(*content);
        repository.unlink(tag);
    } else {
        // The repository's own links and content directories ("sha256:..."
        // names, which no repository name can take); a longer repository
        // stored below this one stays.
        if (content) removeContent(*content);
        for (const auto& name : repository.names()) {
            if (isLinkAt(name)) {
                repository.removeTree(name);
            } else if (name.rfind("sha256:", 0) == 0) {
                removeContent(name);
            }
        }
        if (repository.names().empty()) {
            const CheckedEntry self = ImageUtil::storeEntry(path.parent_path(), {imageDirURL()});
            if (::unlinkat(self.parent.fd(), self.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
                errno != EEXIST && errno != ENOENT) {
                throwErrno("cannot remove", self.path());
            }
        }
    }
}

// MARK: Transfers

ImageBundle ImageStore::pull(Registry& registry, const ImageNameComponents& remote,
                             const TransferOptions& options) const {
    return pull(registry, remote, locate(remote), options);
}

ImageBundle ImageStore::pull(Registry& registry, const ImageNameComponents& remote, const Location& at,
                             const TransferOptions& options) const {
    auto [manifest, digest] = registry.pullManifest(remote.name, remote.reference);

    const bool archived = isArchivedLayout(manifest);
    if (!OCI::Digest::isValid(digest)) throw ImageTransferError::invalidDigest(digest);
    checkManifestDigests(manifest);
    const std::string& reference = remote.reference;
    if (reference.empty() || reference == "." || reference == ".." || reference.find('/') != std::string::npos) {
        throw ImageTransferError::invalidReference(reference);
    }

    // The repository, opened once: the tag and the content are reached from
    // it. What this pull makes on the way goes again, when empty, if it fails.
    const MadeDirectories made(imageDirURL(), at.repository);
    try {
        return pullInto(ImageUtil::makeStoreDirectory(at.repository, imageDirURL()), registry, remote, at, options,
                        manifest, digest, archived);
    } catch (...) {
        made.removeEmpty();
        throw;
    }
}

ImageBundle ImageStore::pullInto(const CheckedDirectory& repository, Registry& registry,
                                 const ImageNameComponents& remote, const Location& at,
                                 const TransferOptions& options, const OCI::Manifest& manifest,
                                 const std::string& digest, bool archived) const {
    const CheckedEntry tag{repository.duplicate(), at.tag.filename().string()};
    const ImageBundle content = bundle(at.content(digest));
    // Content already here is held while it is looked at and tagged; what
    // other pulls or copies killed before their tag left here goes.
    auto existing = holdExistingContent(repository, digest);
    sweepDeadContent(repository);

    if (existing && holdsWholeContent(existing->first) && ContentVouch::vouchedFor(existing->first, digest, servedUser_.has_value())) {
        std::error_code ec;
        if (fs::exists(at.tag, ec)) {
            if (sameDirectory(at.tag, content.baseURL)) throw ImageBundleError::alreadyUpToDate();
            // The tag names other content: move it to this digest.
        }
        setTagAt(tag, content.baseURL);
        return content;
    }
    existing.reset();

    // The staging is the server's own, opened once: its files are reached
    // from it alone.
    const CheckedDirectory tmp = ImageUtil::storeDirectory(tmpDirURL(), {}, true);
    const fs::path stagingRelative = relativeBeneath(tmpDirURL(), at.staged(digest));
    const ProcessDirectory stagingParent = PullStaging::open(tmp, stagingRelative.parent_path());
    const std::string stagingName = stagingRelative.filename().string();
    const ProcessDirectory staged = PullStaging::open(stagingParent, stagingName);

    // Filled in a directory of this pull's own and put at the digest's name
    // when whole: nothing another pull left, or someone put there, is kept.
    // Its "sha256:" name is for the sweep of dead content.
    HeldDirectory fresh = makeHeldDirectory(repository, [&] { return digest + ".pull-" + uniqueSuffix(); });
    bool placed = false;
    try {
        auto progress = std::make_shared<ClampedProgress>(options.progress);
        // A wait for the cache lock ends with the transfer's cancellation.
        ImageCacheManager cache = cacheManager().cancelledBy(registry.cancellation);
        LayoutTransfer transfer{registry, remote.name, cache, options.concurrency, progress->handler(), servedUser_};
        try {
            if (archived) {
                ArchivedLayout::pull(transfer, manifest, bundle(at.repository / fresh.name), fresh.directory, staged,
                                     options.automaticallyCleanCache);
            } else {
                ChunkedLayout::pull(transfer, manifest, fresh.directory, staged, options.automaticallyCleanCache);
            }
        } catch (const ImageTransferError&) {
            // A manifest whose layers cannot make this image never will: what
            // its staging holds is of no use to a later pull.
            removeStaging(stagingParent, stagingName);
            throw;
        } catch (const OCIError&) {
            removeStaging(stagingParent, stagingName);
            throw;
        }
        progress->complete();

        // Complete files that never reached the device must not count as
        // stored: the next pull would only tag them.
        DurableFiles::syncTree(fresh.directory);
        ContentVouch::vouch(fresh.directory, digest);
        placeContent(repository, fresh.name, digest);
        placed = true;
    } catch (...) {
        // What this pull made is of no use to another; the staging it
        // resumes from stays.
        if (!placed) {
            fresh.inUse.reset();
            removeReplacedContent(repository, fresh.name);
        }
        throw;
    }
    setTagAt(tag, content.baseURL);
    content.validateBundle();
    removeStaging(stagingParent, stagingName);
    return content;
}

std::string ImageStore::push(const ImageBundle& bundle, Registry& registry, const ImageNameComponents& remote,
                             OCI::DiskFormat format, const TransferOptions& options, const fs::path& cacheDir) const {
    const fs::path pushCache = cacheDir.empty() ? bundle.baseURL / pushCacheName : cacheDir;
    auto progress = std::make_shared<ClampedProgress>(options.progress);
    ImageCacheManager cache = cacheManager().cancelledBy(registry.cancellation);
    LayoutTransfer transfer{registry, remote.name, cache, options.concurrency, progress->handler(), servedUser_};
    std::string digest;
    if (format == OCI::DiskFormat::compressed) {
        bundle.validateBundle();
        digest = ChunkedLayout::push(transfer, remote.reference, bundle, pushCache);
    } else {
        digest = ArchivedLayout::push(transfer, remote.reference, bundle, pushCache);
    }
    progress->complete();
    return digest;
}

}  // namespace tesk
