#pragma once

// The client of one OCI registry (distribution API v2): one object per pull
// or push, authenticated once, then shared read-only by that operation's
// concurrent transfers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TeskEngineCore/Image/OCI/BlobTransfer.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Image/OCI/GrowingBlob.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/ImageTransportProgress.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Image/OCI/RegistryAuth.hpp"
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"

namespace tesk {

// Time, back-off and limits; the defaults are the system's. Tests inject
// a clock, a sleeper and short limits.
struct RegistrySettings {
    std::chrono::milliseconds requestTimeout{60000};
    std::chrono::milliseconds pingTimeout{30000};
    // Idle limit of a blob transfer's session.
    std::chrono::milliseconds transferIdleTimeout{30000};
    // Retries of a streamed download after the first attempt.
    int downloadRetries = 5;
    // Token refreshes within one streamed download.
    int downloadTokenRefreshes = 3;
    size_t decompressPieceSize = 64 * 1024;
    // An upload sent while its file is written: each PATCH takes what is
    // written by then, at least the first (unless the file is complete) and
    // at most the second, so that a registry slower than the writer gets
    // few large requests and a faster one gets the bytes soon.
    int64_t uploadPieceSize = 16ll << 20;
    int64_t uploadPieceLimit = 256ll << 20;
    // Clock of token expiry.
    std::function<std::chrono::system_clock::time_point()> now;
    // The back-off sleep; returns false when cancelled. Default: waits on
    // the cancellation token.
    std::function<bool(std::chrono::nanoseconds, const std::shared_ptr<const CancellationToken>&)> sleep;
    // Uniform in [0, 1); default: the system's random source.
    std::function<double()> random;
};

// Per-call extras of a streamed download.
struct RegistryPullOptions {
    // Checked while the blob streams; a mismatch fails the attempt.
    std::optional<int64_t> size;
    std::optional<uint64_t> decodedSize;
    std::shared_ptr<const CancellationToken> cancellation;  // else the client's
    // The destination opened by the caller; the path only names it.
    int destinationFd = -1;
    // The range reads as zeros before the first attempt (the pull created
    // or extended it): that attempt skips zeros without clearing it. Later
    // attempts clear it, as an earlier one may have left bytes there.
    bool rangeReadsAsZeros = false;
    // Direct writes into the destination (BlobDownloaderSettings).
    std::optional<int> directFd;
    std::function<void(int error)> directRefused;
    // How far each attempt has written (BlobDownloaderSettings::written).
    std::function<void(uint64_t bytes)> written;
    // Receive blocks shared with the pull's other downloads
    // (BlobDownloaderSettings::receiveReserve).
    std::shared_ptr<BlockReserve> receiveReserve;
};

class Registry {
public:
    using AuthConfig = RegistryAuthConfig;
    using AuthScope = RegistryAuthScope;
    using BasicAuth = RegistryBasicAuth;
    using BearerAuth = RegistryBearerAuth;
    using BearerToken = RegistryBearerToken;
    using AuthChallengeComponents = RegistryAuthChallengeComponents;
    using AuthScheme = RegistryAuthScheme;

    using Settings = RegistrySettings;
    using PullOptions = RegistryPullOptions;

    // What one plain request may read: a manifest (the distribution
    // registry's own limit), and everything else but blobs (tokens, error
    // texts, answers whose body goes unused).
    static constexpr size_t manifestBodyLimit = 4 << 20;
    static constexpr size_t smallBodyLimit = 1 << 20;
    // What a blob held in memory may be, whatever its descriptor claims:
    // the auxiliary storage, and the JSON blobs (config, metadata).
    static constexpr size_t auxBlobLimit = 64 << 20;
    static constexpr size_t jsonBlobLimit = 4 << 20;
    static size_t memoryBlobLimit(OCI::MediaType mediaType);

    // A client with the shared session and API version "v2". url: the
    // registry's scheme, host and optional port ("https://host:5000").
    explicit Registry(const std::string& url);
    Registry(const std::string& url, std::shared_ptr<URLSessionProtocol> session, const std::string& apiVersion = "v2",
             Settings settings = {});

    // The API root, ending in "/v2/".
    std::string baseURL;
    std::shared_ptr<URLSessionProtocol> session;
    std::shared_ptr<RegistryAuthProvider> auth;
    // Cancels every request of this client when cancelled.
    std::shared_ptr<const CancellationToken> cancellation;
    Settings settings;

    std::string scheme() const;
    void setScheme(const std::string& scheme);

    // Drops earlier authentication; with allowInsecure switches to http; pings
    // and sets up bearer or basic authentication as the registry demands.
    void authenticate(const std::optional<AuthConfig>& config, bool allowInsecure,
                      const std::optional<std::string>& name = std::nullopt,
                      const std::optional<std::string>& reference = std::nullopt,
                      const std::optional<AuthScope>& scope = std::nullopt);

    // The path of every plain request: Authorization, no cache, no cookies,
    // one token refresh on a challenge.
    std::pair<std::vector<uint8_t>, HTTPResponse> sendRequest(HTTPRequest& request);

    void ping();
    // 200: true; 404: false; any other answer is an error.
    bool blobExists(const std::string& name, const std::string& digest);
    // The "Location" of a new upload, exactly as the registry sent it.
    std::string uploadLocation(const std::string& name);
    // A ready "PUT" for a monolithic upload (no body attached).
    HTTPRequest createUploadRequest(const std::string& name, const std::string& digest, int64_t size);
    void upload(const std::vector<uint8_t>& data, const std::string& name, const std::string& digest);

    // Streamed uploads of a file region / a whole file, read from the
    // source's descriptor alone: skipped when the registry has the blob,
    // retried once.
    void pushBlob(const BlobUploadSource& from, int64_t offset, int64_t size, const std::string& name,
                  const std::string& digest, const std::shared_ptr<ImageTransportProgress>& progress,
                  std::shared_ptr<const CancellationToken> cancellation = nullptr);
    void pushBlob(const BlobUploadSource& from, const std::string& name, const std::string& digest,
                  const std::shared_ptr<ImageTransportProgress>& progress,
                  std::shared_ptr<const CancellationToken> cancellation = nullptr);
    // A small blob from memory.
    OCI::Descriptor pushBlob(const std::vector<uint8_t>& data, const std::string& name, OCI::MediaType mediaType);
    // A blob file still being written, sent as it grows: POST, a PATCH per
    // piece written (each to the Location of the answer before), then PUT
    // ?digest= once the digest is known. When that fails, the complete file
    // is sent again as a failed upload is retried; a registry that refuses
    // PATCH gets whole uploads from the file from then on. Returns false
    // when nothing was uploaded: the registry had the blob, or the writer
    // abandoned it.
    bool pushBlob(const GrowingBlob& blob, const std::string& name,
                  const std::shared_ptr<ImageTransportProgress>& progress,
                  std::shared_ptr<const CancellationToken> cancellation = nullptr);
    // False once the registry refused an upload in pieces.
    bool acceptsChunkedUploads() const { return chunkedUploads_->load(); }

    // One download attempt into the file at offset.
    void download(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                  uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress, OCI::DiskFormat format,
                  const PullOptions& options = {});
    // The same, adding the bytes it counted into the progress to `counted`.
    void download(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                  uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress, OCI::DiskFormat format,
                  const PullOptions& options, int64_t& counted);
    // The download with retries and back-off. The blob is checked against
    // its digest while it streams. A failed attempt's bytes are taken back
    // from the progress before the next one; a full disk and a blob that
    // does not fit its range end the download at once.
    void pullBlob(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                  uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress, OCI::DiskFormat format,
                  const PullOptions& options = {});
    // A small blob into memory, checked against its digest; never more than
    // the size its descriptor states, when given, nor than the limit of its
    // media type (a larger stated size is refused before the request).
    std::vector<uint8_t> pullBlob(const std::string& name, const std::string& digest, OCI::MediaType mediaType,
                                  std::optional<int64_t> size = std::nullopt);

    OCI::Descriptor pushImageConfig(const std::string& name, const std::filesystem::path& configURL);
    // Returns the digest of the bytes sent.
    std::string pushManifest(const OCI::Manifest& manifest, const std::string& name, const std::string& reference);
    void headManifest(const std::string& name, const std::string& reference);
    // The manifest and the digest of the bytes received.
    std::pair<OCI::Manifest, std::string> pullManifest(const std::string& name, const std::string& reference);

    // Internal steps of authentication, open for tests.
    std::optional<HTTPRequest> createBearerTokenRequest(const std::optional<AuthConfig>& config, const std::string& name,
                                                        const std::string& reference, AuthScope scope);
    void setBearerAuth(const std::optional<AuthConfig>& config, const std::string& name, const std::string& reference,
                       AuthScope scope);

private:
    HTTPRequest makeRequest(const std::string& path, const std::string& method) const;
    std::pair<std::vector<uint8_t>, HTTPResponse> sendOnce(HTTPRequest& request);
    void streamedUpload(const BlobUploadSource& from, std::optional<uint64_t> offset, int64_t size,
                        const std::string& name, const std::string& digest,
                        const std::shared_ptr<ImageTransportProgress>& progress,
                        const std::shared_ptr<const CancellationToken>& cancellation);
    bool pushFile(const BlobUploadSource& from, std::optional<uint64_t> offset, int64_t size,
                  const std::string& name, const std::string& digest,
                  const std::shared_ptr<ImageTransportProgress>& progress,
                  std::shared_ptr<const CancellationToken> cancellation);
    bool chunkedUpload(const GrowingBlob& blob, const std::string& name,
                       const std::shared_ptr<ImageTransportProgress>& progress,
                       const std::shared_ptr<const CancellationToken>& cancellation);
    // The stages of a chunked upload: where it goes, one PATCH of the bytes
    // [sent, end) answering the next location, and the closing PUT.
    std::string openChunkedUpload(const std::string& name);
    std::string patchUploadPiece(const std::string& url, const GrowingBlob& blob, int64_t sent, int64_t end,
                                 const std::shared_ptr<ImageTransportProgress>& progress,
                                 const std::shared_ptr<const CancellationToken>& token);
    void closeChunkedUpload(const std::string& url, const std::string& digest,
                            const std::shared_ptr<const CancellationToken>& token);
    void cancelUpload(const std::string& url);
    std::shared_ptr<const CancellationToken> effectiveCancellation(
        const std::shared_ptr<const CancellationToken>& given) const;
    bool allowInsecure_ = false;
    std::shared_ptr<std::atomic<bool>> chunkedUploads_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace tesk
