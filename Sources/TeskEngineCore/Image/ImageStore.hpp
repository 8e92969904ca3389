#pragma once

// The image store: where each image lies below the image directory and its
// pulls stage below the temporary directory, tags, the listing, copies,
// deletion, and the frame of every transfer with a registry (manifest,
// layout, content directory, tag link, staging directory). The directories
// are the caller's; the store reads no global configuration.
// Identity: stepping out; a pull's staging is a ProcessDirectory, the rest is
// reached as the calling thread (the machine user's inside its call), and
// whom the store serves it is told when made, never reads from the thread.
//
// Layout below the image directory:
//   <host[:port]>/<name>/<digest>/   content directory (the bundle files)
//   <host[:port]>/<name>/<tag>       symbolic link to the content directory (absolute)
//   <name>/                          single-directory image (saved from a machine)
//   .cache.lock                      the cache manager's lock file
// and below the temporary directory:
//   <host[:port]>/<name>/<digest>/   staging directory of a pull (its lock file inside)
//   <host[:port]>/<name>/<digest>.removing-<suffix>/
//                                    a staging set aside, being removed
//   import-<hash>/                   staging directory and lock of an import

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageCacheManager.hpp"
#include "TeskEngineCore/Image/ImageDetails.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk {

class Registry;

class ImageStore {
public:
    // Where one reference lies; paths only, nothing is read.
    struct Location {
        // Tag links and content directories; a single-directory image is
        // this directory itself.
        std::filesystem::path repository;
        // The reference's tag link: repository / reference.
        std::filesystem::path tag;
        // The root of the reference's pull staging directories.
        std::filesystem::path staging;

        std::filesystem::path content(const std::string& digest) const { return repository / digest; }
        std::filesystem::path staged(const std::string& digest) const { return staging / digest; }
    };

    // Concurrency, cache eviction and progress of a pull or push. The
    // cancellation is the registry client's own token.
    struct TransferOptions {
        int concurrency = 1;
        // Pulls only: evict old images when space is short.
        bool automaticallyCleanCache = false;
        ImageBundle::ProgressHandler progress;
    };

    // The store over these directories: images, staging, and the data
    // directory whose volume the space checks measure. Logs through the
    // core logger as it is now; a root process hands the cache lock file
    // to the lock owner, and serves that user when it is not the process's
    // own: what a pull moves out of staging is handed to it, and content
    // found in place counts only with the process's vouch. Touches no file.
    explicit ImageStore(StoreDirectories directories, std::optional<std::string> lockOwner = std::nullopt);
    explicit ImageStore(std::shared_ptr<ImageCacheManager> cacheManager);

    const std::filesystem::path& imageDirURL() const { return cacheManager_->imageDirURL(); }
    const std::filesystem::path& tmpDirURL() const { return cacheManager_->tmpDirURL(); }
    ImageCacheManager& cacheManager() const { return *cacheManager_; }

    // The repository "<host[:port]>/<name>" (or "<name>") of the reference.
    Location locate(const ImageNameComponents& reference) const;
    // The same with the server text exactly as written ("host:0080",
    // "host:99999"), where locate uses the parsed host and port: the
    // repositories a copy reads and writes.
    Location locateAsWritten(const ImageNameComponents& reference) const;
    // A pull of `remote` into the local repository directory `repository`:
    // its tag there, the staging of the remote image (pulls of one remote
    // image share it, whatever their local names).
    Location locate(const ImageNameComponents& remote, const std::filesystem::path& repository) const;
    // A relative path as a directory below the image directory; an absolute
    // path stays as it is.
    std::filesystem::path directory(const std::string& relativePath) const;

    // A bundle at the directory, with this store's space checks.
    ImageBundle bundle(const std::filesystem::path& directory) const;
    // The tag link when it leads somewhere, else the repository directory.
    ImageBundle entry(const Location& location) const;
    // The validated bundle of an image reference, or of a path relative to
    // the image directory when the text is no reference (never with "..").
    // A tag counts only when it leads inside the store; legacy
    // configurations are split on the way.
    ImageBundle findBundle(const std::string& name) const;

    // Every stored image, sorted by image then tag (case-insensitively).
    // Entries that vanish while the walk runs are skipped; one that cannot
    // be read is left out with a warning naming it. The hook runs before
    // each directory is read (for tests). Throws
    // std::filesystem::filesystem_error when the image directory itself
    // cannot be read.
    std::vector<ImageDetails> list(const std::function<void(const std::filesystem::path&)>& beforeReading = nullptr) const;

    // What a copy of source to destination creates: the destination's tag
    // link for a tagged source, else its repository directory.
    std::filesystem::path copyTarget(const Location& source, const Location& destination) const;
    // Copies the source's content (its tag's, or the single directory) into
    // the destination repository and tags it there; a single-directory
    // source copied to "latest" stays a single directory. Returns the
    // destination bundle (the tag link, or the directory).
    ImageBundle copy(const Location& source, const Location& destination) const;
    // An empty directory at the entry's name (what a call cut short left)
    // is no image: removed, so that the name is free. Anything else stays,
    // and so does everything when the name cannot be reached.
    void releaseEmptyName(const std::filesystem::path& entry) const noexcept;
    // What Copies, pulls and pushes that died left below the image
    // directory: their hidden partials (".<name>.copy-*", "<digest>.pull-*",
    // ".cache/push-*"), often gigabytes that no listing shows. A running
    // call holds its own, which stays. For the server's start.
    void removeAbandonedPartials() const;
    // What pulls set aside in the temporary directory for a removal that
    // the process ended before (PullStaging::sweepSetAside), often hundreds
    // of MiB of archive. For the server's start.
    void removeSetAsideStagings() const;
    // Removes a single-directory image, or one tag link with the content
    // only it uses; a repository left without tags goes with its contents.
    void remove(const std::filesystem::path& entry) const;

    // Fetches `remote` into its location (or `at`): the manifest, then the
    // layout its config type names. Returns the content bundle of the pulled
    // digest, tagged. Throws alreadyUpToDate when the tag already names
    // complete content of that digest.
    ImageBundle pull(Registry& registry, const ImageNameComponents& remote, const TransferOptions& options) const;
    ImageBundle pull(Registry& registry, const ImageNameComponents& remote, const Location& at,
                     const TransferOptions& options) const;
    // Publishes the bundle as `remote` in the format; returns the manifest
    // digest. The push's own files go below cacheDir (default: the bundle's
    // ".cache"), removed afterwards.
    std::string push(const ImageBundle& bundle, Registry& registry, const ImageNameComponents& remote,
                     OCI::DiskFormat format, const TransferOptions& options,
                     const std::filesystem::path& cacheDir = {}) const;

private:
    // The pull's part once its repository is made and opened.
    ImageBundle pullInto(const CheckedDirectory& repository, Registry& registry, const ImageNameComponents& remote,
                         const Location& at, const TransferOptions& options, const OCI::Manifest& manifest,
                         const std::string& digest, bool archived) const;

    std::shared_ptr<ImageCacheManager> cacheManager_;
    // The user this store serves, when it is not the process's own.
    std::optional<Owner> servedUser_;
};

}  // namespace tesk
