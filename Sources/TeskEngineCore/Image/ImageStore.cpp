#include "TeskEngineCore/Image/ImageStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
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
#include "TeskEngineCore/Image/StoreContent.hpp"
#include "TeskEngineCore/Image/StoreCopy.hpp"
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

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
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
                if (!imagestore::vanished(error.code())) leaveOut(it->path(), error.code().message());
            } catch (const std::exception& error) {
                leaveOut(it->path(), error.what());
            }
            std::error_code typeError;
            if (it->symlink_status(typeError).type() == fs::file_type::directory) pending.push_back(it->path());
        }
        if (ec) {
            // The image directory itself unreadable is the listing's failure.
            if (!imagestore::vanished(ec)) {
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
        const std::optional<std::string> name = imagestore::contentBeside(repository, tagName);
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
    const imagestore::MadeDirectories made(imageDirURL(), destContent.parent_path());
    try {
        ImageUtil::makeStoreDirectory(destContent.parent_path(), imageDirURL());
        std::unique_ptr<imagestore::ContentInUse> copyInUse;
        if (destContent != sourceContent) {
            copyInUse = imagestore::replaceDirectoryWithCopy(imageDirURL(), sourceDir, destContent, tagged);
        }

        if (!tagged && destination.tag.filename() == "latest") {
            ImageBundle copied = bundle(destination.repository);
            copied.validateBundle();
            return copied;
        }
        // Reached again: the copy may have replaced the repository directory itself.
        imagestore::setTagAt(ImageUtil::storeEntry(destination.tag, {imageDirURL()}), destContent);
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
        imagestore::removeIfEmpty(at.parent, at.name);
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
        // From a random place on, so that what one start leaves past the
        // bound the next one reaches.
        const std::vector<std::string> names = depth == 0 ? imagestore::fromRandomPlace(dir.names()) : dir.names();
        for (const auto& name : names) {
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
                if (imagestore::isCopyLeftover(name) || imagestore::isPullPartial(name)) {
                    // A Copy or pull that still runs holds its partial.
                    const std::optional<FileDescriptor> held = imagestore::holdForRemoval(dir, name);
                    if (!held) continue;
                    dir.removeTree(name);
                    if (logger) logger->info("removed what a call cut short left " + (dir / name).string());
                    continue;
                }
                sweep(dir.open(name), depth + 1);
            } catch (const fs::filesystem_error& error) {
                // Gone, swapped or closed meanwhile: the start goes on.
                if (logger && !imagestore::vanished(error.code())) {
                    logger->warning("cannot sweep " + error.path1().string() + ": " + error.code().message());
                }
            }
        }
    };
    sweep(*top, 0);
}

void ImageStore::removeSetAsideStagings() const {
    try {
        if (const auto tmp = CheckedDirectory::openTopIfPresent(tmpDirURL())) PullStaging::sweepSetAside(*tmp);
    } catch (const fs::filesystem_error& error) {
        // The temporary directory closed or swapped: the start goes on.
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->warning("cannot sweep " + error.path1().string() + ": " + error.code().message());
        }
    }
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
        if (S_ISDIR(st->st_mode) && !(held = imagestore::holdForRemoval(repository, name))) return;
        repository.removeTree(name);
    };
    if (!isLinkAt(tag)) {
        repository.removeTree(tag);
        return;
    }

    // Content is removed only where it belongs to this store: beside the tag.
    std::optional<std::string> content = imagestore::contentBeside(repository, tag);
    if (content) {
        auto st = repository.status(*content);
        if (!st || !S_ISDIR(st->st_mode)) content.reset();
    }

    bool otherTags = false, sharingTags = false;
    for (const auto& name : repository.names()) {
        // Hidden links are half-made tags of a crashed pull, not tags.
        if (name == tag || name.front() == '.' || !isLinkAt(name)) continue;
        otherTags = true;
        if (content && imagestore::contentBeside(repository, name) == content) sharingTags = true;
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
    const imagestore::MadeDirectories made(imageDirURL(), at.repository);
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
    auto existing = imagestore::holdExistingContent(repository, digest);
    imagestore::sweepDeadContent(repository);

    if (existing && imagestore::holdsWholeContent(existing->first) &&
        ContentVouch::vouchedFor(existing->first, digest, servedUser_.has_value())) {
        std::error_code ec;
        if (fs::exists(at.tag, ec)) {
            if (sameDirectory(at.tag, content.baseURL)) throw ImageBundleError::alreadyUpToDate();
            // The tag names other content: move it to this digest.
        }
        imagestore::setTagAt(tag, content.baseURL);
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
    // The staging once it is of no more use: set aside before the call
    // answers, removed behind it. The layouts' pulls lock a staged file of
    // their own, taken again for that.
    auto removeStaging = [&] {
        PullStaging::remove(stagingParent, stagingName, staged,
                            archived ? ArchivedLayout::stagingArchiveName : ImageBundle::diskFileName);
    };

    // Filled in a directory of this pull's own and put at the digest's name
    // when whole: nothing another pull left, or someone put there, is kept.
    // Its "sha256:" name is for the sweep of dead content.
    imagestore::HeldDirectory fresh =
        imagestore::makeHeldDirectory(repository, [&] { return digest + ".pull-" + imagestore::uniqueSuffix(); });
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
            removeStaging();
            throw;
        } catch (const OCIError&) {
            removeStaging();
            throw;
        }
        progress->complete();

        // Complete files that never reached the device must not count as
        // stored: the next pull would only tag them.
        DurableFiles::syncTree(fresh.directory);
        ContentVouch::vouch(fresh.directory, digest);
        imagestore::placeContent(repository, fresh.name, digest);
        placed = true;
    } catch (...) {
        // What this pull made is of no use to another; the staging it
        // resumes from stays.
        if (!placed) {
            fresh.inUse.reset();
            imagestore::removeReplacedContent(repository, fresh.name);
        }
        throw;
    }
    imagestore::setTagAt(tag, content.baseURL);
    content.validateBundle();
    removeStaging();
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
