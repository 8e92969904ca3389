// The frame of every transfer between the store and a registry: the
// manifest, the choice of layout, the content directory, the tag link and
// the staging directory.

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageTransfer.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Links are followed on both sides, so a tag link is compared by the directory it leads to. When
// the comparison fails the answer is false, and the pull re-points the tag instead of reporting it
// up to date.
bool sameDirectory(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    return fs::equivalent(a, b, ec1) && !ec1 && !ec2;
}

}  // namespace

void ImageBundle::pullFromRegistry(Registry& registry, const std::string& name, const std::string& reference,
                                   int concurrency, bool automaticallyCleanCache, ProgressHandler progressHandler,
                                   std::shared_ptr<const CancellationToken> cancellation) {
    auto [manifest, digest] = registry.pullManifest(name, reference);

    bool archived;
    // The config's media type alone picks the layer layout. An unknown type ends the pull here,
    // before this method has made a directory.
    switch (manifest.config.mediaType) {
        case OCI::MediaType::configJSONLegacy: archived = true; break;
        case OCI::MediaType::configJSON: archived = false; break;
        default: throw OCIError::configTypeNotSupported();
    }
    // The digest becomes a directory name further down, so it is checked before it is joined to a
    // path.
    if (!OCI::Digest::isValid(digest)) throw ImageTransferError::invalidDigest(digest);
    checkManifestDigests(manifest);
    // The reference becomes a single file name in the repository's directory: "v1" passes, while
    // "a/b", ".." and an empty one are refused because they would not name an entry there.
    if (reference.empty() || reference == "." || reference == ".." || reference.find('/') != std::string::npos) {
        throw ImageTransferError::invalidReference(reference);
    }

    // Taken before baseURL is extended, because the link lies beside the digest directories: from
    // "repo" and "v1" it is "repo/v1", while the content goes into a directory of "repo" named by
    // the digest.
    fs::path tagLink = baseURL / reference;
    ImageUtil::createStoreDirectories(baseURL, {imageCacheManager().imageDirURL()});
    baseURL /= digest;
    cacheDirURL /= digest;

    // The content may be complete from a pull under another tag. Then only the link changes: no
    // layer is fetched and the progress handler is not called.
    if (getMissingBundleFiles().empty()) {
        std::error_code ec;
        // This test follows the link, so a tag whose target is gone counts as absent and is
        // replaced below.
        if (fs::exists(tagLink, ec)) {
            if (sameDirectory(tagLink, baseURL)) throw ImageBundleError::alreadyUpToDate();
            // The tag names other content: move it to this digest.
        }
        replaceTagLink(baseURL, tagLink);
        return;
    }

    ImageUtil::createStoreDirectories(cacheDirURL, {imageCacheManager().tmpDirURL()});
    auto progress = std::make_shared<ClampedProgress>(std::move(progressHandler));
    if (archived) {
        pullArchivedLayers(registry, name, manifest, concurrency, progress->handler(), automaticallyCleanCache,
                           cancellation);
    } else {
        pullCompressedLayers(registry, name, manifest, concurrency, progress->handler(), automaticallyCleanCache,
                             cancellation);
    }
    progress->complete();

    replaceTagLink(baseURL, tagLink);
    validateBundle();
    std::error_code ec;
    // Best effort: the content is in place by now, so a failed removal does not fail the pull. An
    // exception further up skips this and leaves the staging directory.
    fs::remove_all(cacheDirURL, ec);
}

std::string ImageBundle::pushToRegistry(Registry& registry, const std::string& name, const std::string& reference,
                                        int concurrency, OCI::DiskFormat format, ProgressHandler progressHandler,
                                        std::shared_ptr<const CancellationToken> cancellation) {
    auto progress = std::make_shared<ClampedProgress>(std::move(progressHandler));
    std::string digest;
    if (format == OCI::DiskFormat::compressed) {
        validateBundle();
        digest = pushCompressedLayers(registry, name, reference, concurrency, progress->handler(), cancellation);
    } else {
        digest = pushArchivedLayers(registry, name, reference, concurrency, progress->handler(), cancellation);
    }
    // An exception from the push skips this, so completion is reported only for a push that
    // returned a digest.
    progress->complete();
    return digest;
}

}  // namespace tesk
