/*
 * Speaks the registry's HTTP protocol for blobs and manifests, from building a request to judging
 * its answer. Plain requests go through makeRequest, sendRequest and sendOnce, which add
 * credentials, bound the body and renew a refused bearer token once. Streamed uploads and
 * downloads hand their request to BlobUploader or BlobDownloader instead, so they set
 * Authorization themselves and their callers do the retrying. The base URL, the auth object, the
 * client's cancellation token and the flag for uploads in pieces are shared by these paths. An
 * upload asks whether the blob exists, obtains a location by POST and then sends the bytes there;
 * a manifest push sends its bytes in a single PUT.
 */
#include "TeskEngineCore/Image/OCI/Registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "TeskEngineCore/Foundation/NumberText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

namespace {

// The logger may be absent, in which case the message is dropped; transfers never depend on
// logging.
void logInfo(const std::string& message) {
    if (auto logger = TeskEngineCoreLogger::shared().logger()) logger->info(message);
}

void logWarning(const std::string& message) {
    if (auto logger = TeskEngineCoreLogger::shared().logger()) logger->warning(message);
}

// An exception_ptr can be examined only by throwing it again, so these helpers rethrow and catch.
// The pointer must not be null, since rethrowing a null one is undefined; pullBlob calls them only
// while it holds a failure.
bool isUnauthorized(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const RegistryError& r) {
        return r.kind() == RegistryError::Kind::unauthorized;
    } catch (...) {
        return false;
    }
}

// What no repeated download mends: a full disk or a file past its size
// limit, and a blob that does not fit the range its layout gives it.
bool isPermanent(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const RegistryError& r) {
        return r.kind() == RegistryError::Kind::rangeMismatch;
    } catch (const std::system_error& s) {
        // EFBIG counts only in the generic category, because the same number in another category
        // may mean a different error.
        return isDiskFull(s) || (s.code().category() == std::generic_category() && s.code().value() == EFBIG);
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return localizedDescription(x);
    } catch (...) {
        return "unknown error";
    }
}

// A URL that cannot be parsed counts as another origin, so in doubt the credentials stay out of
// the request.
bool sameOrigin(const std::string& a, const std::string& b) {
    try {
        return URLUtil::origin(a) == URLUtil::origin(b);
    } catch (const URLError&) {
        return false;
    }
}

// Where uploads start; an upload location is a reference relative to it.
std::string uploadsPath(const std::string& name) { return name + "/blobs/uploads/"; }

// A failure of the caller's progress handler (its client has gone, say) is
// no fault of the transfer: it ends the push as it is, never retried.
struct ProgressHandlerFailure {
    std::exception_ptr error;
};

// Without a progress object this does nothing. An exception from the handler is wrapped in a type
// of its own, so that the catch-all clauses around an upload can tell it from a transfer error and
// do not send the blob again.
void relayProgress(const std::shared_ptr<ImageTransportProgress>& progress, int64_t bytes) {
    if (!progress) return;
    try {
        progress->update(bytes);
    } catch (...) {
        throw ProgressHandlerFailure{std::current_exception()};
    }
}

// Runs an upload step, handing out a progress handler's failure as it was.
template <typename Step>
auto unwrappingProgressFailure(Step&& step) {
    // Used around the last attempt of an upload, where no other clause would take the wrapper off;
    // the caller then sees the exception its own handler threw.
    try {
        return step();
    } catch (const ProgressHandlerFailure& failure) {
        std::rethrow_exception(failure.error);
    }
}

Registry::Settings completed(Registry::Settings s) {
    if (!s.now) s.now = [] { return std::chrono::system_clock::now(); };
    if (!s.sleep) {
        s.sleep = [](std::chrono::nanoseconds d, const std::shared_ptr<const CancellationToken>& token) {
            if (token) return token->sleepFor(d);
            // With no token to watch, a local one that nobody cancels gives the full wait.
            CancellationToken never;
            return never.sleepFor(d);
        };
    }
    if (!s.random) {
        s.random = [] {
            // One engine per thread: concurrent downloads draw their jitter without a lock and
            // without racing on the engine's state.
            thread_local std::mt19937_64 engine{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
        };
    }
    return s;
}

}  // namespace

Registry::Registry(const std::string& url) : Registry(url, URLSession::shared()) {}

Registry::Registry(const std::string& url, std::shared_ptr<URLSessionProtocol> session, const std::string& apiVersion,
                   Settings settings)
    : session(std::move(session)), settings(completed(std::move(settings))) {
    std::string root = url.find("://") == std::string::npos ? "https://" + url : url;
    while (!root.empty() && root.back() == '/') root.pop_back();
    // Slashes at both ends are trimmed, so "v2" and "/v2/" give the same base URL.
    std::string version = apiVersion;
    while (!version.empty() && version.front() == '/') version.erase(version.begin());
    while (!version.empty() && version.back() == '/') version.pop_back();
    // The closing slash is relied on elsewhere: makeRequest appends its path directly, and upload
    // locations are resolved relative to a path below this root.
    baseURL = root + "/" + version + "/";
}

std::string Registry::scheme() const { return URLUtil::scheme(baseURL); }

void Registry::setScheme(const std::string& scheme) { baseURL = URLUtil::settingScheme(baseURL, scheme); }

// The result may be null, when neither the call nor the client has a token.
std::shared_ptr<const CancellationToken> Registry::effectiveCancellation(
    const std::shared_ptr<const CancellationToken>& given) const {
    if (!given) return cancellation;
    if (!cancellation) return given;
    // Either one cancels the call.
    return std::make_shared<CancellationToken>(std::vector<std::shared_ptr<const CancellationToken>>{given, cancellation});
}

// The path must not start with a slash. Each request begins with the small body limit, which
// callers raise for manifests and in-memory blobs. Authorization is not set here: sendOnce adds it
// on sending, and the streamed download adds it by hand.
HTTPRequest Registry::makeRequest(const std::string& path, const std::string& method) const {
    HTTPRequest r(baseURL + path, method);
    r.maxBodySize = smallBodyLimit;
    r.timeoutInterval = settings.requestTimeout;
    r.cancellation = cancellation;
    return r;
}

// Reads the auth header anew on each call, so a second send of the same request carries a token
// refreshed in between. The request is changed in place.
std::pair<std::vector<uint8_t>, HTTPResponse> Registry::sendOnce(HTTPRequest& request) {
    // The registry's credentials go only to the registry itself.
    if (auth && sameOrigin(request.url, baseURL)) request.setValue(auth->header(), "Authorization");
    request.reloadIgnoringCache = true;
    request.httpShouldHandleCookies = false;
    // No error text of a registry is read without bound.
    request.maxErrorBodySize = std::min(request.maxErrorBodySize, smallBodyLimit);
    auto result = session->data(request);
    // Error statuses leave here as RegistryError; sendRequest and blobExists steer by the kind of
    // that error, not by the number.
    checkStatusCode(result.second);
    return result;
}

// Only an unauthorized answer is tried again, and only with bearer authentication, as basic
// credentials would be the same the second time. The second send stands outside the try block, so
// another refusal reaches the caller and there is no loop.
std::pair<std::vector<uint8_t>, HTTPResponse> Registry::sendRequest(HTTPRequest& request) {
    try {
        return sendOnce(request);
    } catch (const RegistryError& e) {
        if (e.kind() != RegistryError::Kind::unauthorized) throw;
        auto bearer = std::dynamic_pointer_cast<BearerAuth>(auth);
        if (!bearer) throw;
        bearer->refreshToken();
    }
    return sendOnce(request);
}

void Registry::ping() {
    // The empty path addresses the API root itself, which is the protocol's version check.
    auto request = makeRequest("", "GET");
    request.timeoutInterval = settings.pingTimeout;
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

// A missing blob arrives as a notFound exception, not as a status to compare. The error thrown for
// an unexpected status passes through the same catch clause and is rethrown there.
bool Registry::blobExists(const std::string& name, const std::string& digest) {
    auto request = makeRequest(name + "/blobs/" + digest, "HEAD");
    try {
        auto [body, response] = sendRequest(request);
        if (response.statusCode == 200) return true;
        // Only a clear yes is presence: a server error must not make a push
        // skip a blob the registry may not have.
        throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
    } catch (const RegistryError& e) {
        if (e.kind() == RegistryError::Kind::notFound) return false;
        throw;
    }
}

// Each call opens a new upload on the registry, so the answer belongs to one upload and a retry
// has to ask again.
std::string Registry::uploadLocation(const std::string& name) {
    auto request = makeRequest(uploadsPath(name), "POST");
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 202) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
    auto location = response.value("Location");
    if (!location) throw RegistryError::missingLocationHeader();
    return *location;
}

// Opens an upload and prepares the PUT that completes it in one go. Authorization is set here
// because streamedUpload passes the request straight to BlobUploader, past sendOnce.
HTTPRequest Registry::createUploadRequest(const std::string& name, const std::string& digest, int64_t size) {
    auto location = uploadLocation(name);
    std::string url;
    try {
        // The location may be absolute or relative. As the base ends in "/blobs/uploads/", a
        // location "abc" lands below that path, while "/v2/x" replaces the whole path and keeps
        // the host.
        url = URLUtil::appendingQueryItem(URLUtil::resolve(baseURL + uploadsPath(name), location), "digest", digest);
    } catch (const URLError&) {
        throw RegistryError::badUploadLocation(location);
    }
    HTTPRequest request(url, "PUT");
    request.maxBodySize = smallBodyLimit;
    request.timeoutInterval = settings.requestTimeout;
    request.cancellation = cancellation;
    // No body is attached yet, so the length is stated from size; the caller must then send
    // exactly that many bytes.
    request.setValue(std::to_string(size), "Content-Length");
    request.setValue("application/octet-stream", "Content-Type");
    // An upload location on another origin does not get the registry's
    // credentials.
    if (auth && sameOrigin(url, baseURL)) request.setValue(auth->header(), "Authorization");
    return request;
}

// The body stays in memory and the PUT goes through sendRequest, so a token that has expired is
// renewed and the same request sent once more.
void Registry::upload(const std::vector<uint8_t>& data, const std::string& name, const std::string& digest) {
    auto request = createUploadRequest(name, digest, int64_t(data.size()));
    request.body = data;
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 201) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

// Makes one attempt. Each call opens its own upload, so a retry starts again at the first byte and
// does not resume. A missing offset means the start of the file.
void Registry::streamedUpload(const BlobUploadSource& from, std::optional<uint64_t> offset, int64_t size,
                              const std::string& name, const std::string& digest,
                              const std::shared_ptr<ImageTransportProgress>& progress,
                              const std::shared_ptr<const CancellationToken>& token) {
    auto request = createUploadRequest(name, digest, size);
    // Replaces the client's token with the one in force for this call, so cancelling the call also
    // stops the transfer.
    request.cancellation = token;
    URLSessionConfiguration config;
    config.timeoutIntervalForRequest = settings.transferIdleTimeout;
    auto observer = [&](int64_t bytes) { relayProgress(progress, bytes); };
    if (offset) {
        BlobUploader(request, from, *offset, size, progress, config).run(observer);
    } else {
        BlobUploader(request, from, uint64_t(0), size, progress, config).run(observer);
    }
}

// Returns true when the blob was sent and false when the registry already had it. The first
// failure is dropped in favour of a second attempt; what the caller sees is the second attempt's
// error.
bool Registry::pushFile(const BlobUploadSource& from, std::optional<uint64_t> offset, int64_t size,
                        const std::string& name, const std::string& digest,
                        const std::shared_ptr<ImageTransportProgress>& progress,
                        std::shared_ptr<const CancellationToken> token) {
    token = effectiveCancellation(token);
    if (blobExists(name, digest)) {
        logInfo("skipping blob " + digest);
        // A skipped blob counts as done in full, so the total still adds up.
        if (progress) progress->update(size);
        return false;
    }
    logInfo("pushing blob " + digest);
    try {
        streamedUpload(from, offset, size, name, digest, progress, token);
        return true;
    } catch (const ProgressHandlerFailure& failure) {
        // This clause must stand before the catch-all, which would otherwise swallow the handler's
        // failure and start the retry.
        std::rethrow_exception(failure.error);
    } catch (...) {
        // A cancelled call must end here; leaving the clause normally means going on to the retry
        // below.
        if (isCancelled(token)) throw;
    }
    // The token is renewed after any failure, whatever its cause, because the streamed PUT does
    // not pass through sendRequest and gets no refresh there.
    if (auto bearer = std::dynamic_pointer_cast<BearerAuth>(auth)) {
        logInfo("refreshing registry auth token for " + baseURL);
        bearer->refreshToken();
    }
    logWarning("retrying blob " + digest);
    unwrappingProgressFailure([&] { streamedUpload(from, offset, size, name, digest, progress, token); });
    return true;
}

namespace {

// The registry does not take uploads in pieces; why, for the log.
struct ChunkedUploadRefused {
    // Thrown only by the opening POST or the first PATCH. It is kept apart from RegistryError
    // because it calls for another way of sending, not for a retry.
    std::string reason;
};

}  // namespace

// There are three ways on from the attempt in pieces. Success or a skip returns at once. A refusal
// leaves the outer failure null and leads to pushFile, with its existence check and own retry. Any
// other error sets it and leads to a single upload of the whole file.
bool Registry::pushBlob(const GrowingBlob& blob, const std::string& name,
                        const std::shared_ptr<ImageTransportProgress>& progress,
                        std::shared_ptr<const CancellationToken> token) {
    token = effectiveCancellation(token);
    std::exception_ptr failure;
    if (acceptsChunkedUploads()) {
        try {
            return chunkedUpload(blob, name, progress, token);
        } catch (const ProgressHandlerFailure& failure) {
            // Here failure names the caught wrapper, which hides the exception_ptr declared above.
            std::rethrow_exception(failure.error);
        } catch (const ChunkedUploadRefused& refusal) {
            // The flag is atomic because concurrent pushes read and clear it, and it is held by
            // shared pointer, so copies of this client learn of the refusal too.
            chunkedUploads_->store(false);
            logInfo("the registry refuses uploads in pieces (" + refusal.reason + "): sending whole blobs");
        } catch (...) {
            if (isCancelled(token)) throw;
            // Kept only as a mark that a retry is due; it is not rethrown, and the error of the
            // whole upload is the one reported.
            failure = std::current_exception();
        }
    }
    // A whole upload needs the final size and digest, which are known only when the writer is
    // done.
    const auto state = blob.waitUntilFinished(token);
    if (state.abandoned) return false;
    if (!failure) return pushFile(blob.source(), std::nullopt, state.written, name, state.digest, progress, token);
    // As a failed upload of a file is retried: the whole file, once more.
    if (auto bearer = std::dynamic_pointer_cast<BearerAuth>(auth)) {
        logInfo("refreshing registry auth token for " + baseURL);
        bearer->refreshToken();
    }
    logWarning("retrying blob " + state.digest);
    unwrappingProgressFailure(
        [&] { streamedUpload(blob.source(), std::nullopt, state.written, name, state.digest, progress, token); });
    return true;
}

// Returns an absolute URL, as the PATCH and DELETE requests use it directly. A missing location is
// taken as a refusal of uploads in pieces, while other errors count as failures.
std::string Registry::openChunkedUpload(const std::string& name) {
    std::string location;
    try {
        location = uploadLocation(name);
    } catch (const RegistryError& e) {
        if (e.kind() == RegistryError::Kind::missingLocationHeader) throw ChunkedUploadRefused{"no upload location"};
        throw;
    }
    try {
        return URLUtil::resolve(baseURL + uploadsPath(name), location);
    } catch (const URLError&) {
        throw RegistryError::badUploadLocation(location);
    }
}

// Sends the bytes from sent up to but not including end, and returns the URL for the next request.
// The range must not be empty, which chunkedUpload ensures by leaving its loop first. An
// unauthorized answer is not repaired here: it fails the upload in pieces, and pushBlob renews the
// token before sending the whole file.
std::string Registry::patchUploadPiece(const std::string& url, const GrowingBlob& blob, int64_t sent, int64_t end,
                                       const std::shared_ptr<ImageTransportProgress>& progress,
                                       const std::shared_ptr<const CancellationToken>& token) {
    URLSessionConfiguration config;
    config.timeoutIntervalForRequest = settings.transferIdleTimeout;
    auto observer = [&](int64_t bytes) { relayProgress(progress, bytes); };
    HTTPRequest request(url, "PATCH");
    request.timeoutInterval = settings.requestTimeout;
    request.cancellation = token;
    request.setValue("application/octet-stream", "Content-Type");
    // The range names its last byte, hence the minus one: a first piece of 16 MiB is "0-16777215"
    // with a length of 16777216.
    request.setValue(std::to_string(sent) + "-" + std::to_string(end - 1), "Content-Range");
    request.setValue(std::to_string(end - sent), "Content-Length");
    if (auth && sameOrigin(url, baseURL)) request.setValue(auth->header(), "Authorization");
    // The progress argument is null, so the bytes of a piece are relayed through the observer.
    // send returns the response, because the status has to be judged below.
    auto response = BlobUploader(request, blob.source(), uint64_t(sent), end - sent, nullptr, config).send(observer);
    const int status = response.statusCode;
    // Must come before checkStatusCode, which would turn these answers into ordinary errors and
    // leave the flag set. Once a piece has been accepted, the same codes no longer mean that PATCH
    // is unsupported and are treated as failures.
    if (sent == 0 && (status == 404 || status == 405 || status == 501)) {
        throw ChunkedUploadRefused{"PATCH answered " + std::to_string(status)};
    }
    checkStatusCode(response);
    if (status != 202) throw RegistryError::unexpectedHTTPStatusCode(status);
    auto next = response.value("Location");
    if (!next) {
        if (sent == 0) throw ChunkedUploadRefused{"no Location after PATCH"};
        throw RegistryError::missingLocationHeader();
    }
    try {
        // Resolved against the URL of this PATCH, not the API root, since a relative location
        // refers to the request it answers.
        return URLUtil::resolve(url, *next);
    } catch (const URLError&) {
        throw RegistryError::badUploadLocation(*next);
    }
}

// Ends the upload with an empty PUT, as all bytes have gone before; the digest in the query tells
// the registry what the assembled blob must be.
void Registry::closeChunkedUpload(const std::string& url, const std::string& digest,
                                  const std::shared_ptr<const CancellationToken>& token) {
    std::string putURL;
    try {
        putURL = URLUtil::appendingQueryItem(url, "digest", digest);
    } catch (const URLError&) {
        throw RegistryError::badUploadLocation(url);
    }
    HTTPRequest request(putURL, "PUT");
    request.maxBodySize = smallBodyLimit;
    request.timeoutInterval = settings.requestTimeout;
    request.cancellation = token;
    request.setValue("0", "Content-Length");
    request.setValue("application/octet-stream", "Content-Type");
    // Sent once, without a token refresh; if it fails, pushBlob renews the token and sends the
    // whole file.
    auto [body, response] = sendOnce(request);
    if (response.statusCode != 201) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

// With the default sizes, 40 MiB written at first go out as one piece, and the next wait is for 56
// MiB. If the writer finishes at 50 MiB, the digest is checked, the last 10 MiB are sent, and the
// following round finds nothing left and leaves the loop. An empty blob gets no PATCH, only the
// closing PUT.
bool Registry::chunkedUpload(const GrowingBlob& blob, const std::string& name,
                             const std::shared_ptr<ImageTransportProgress>& progress,
                             const std::shared_ptr<const CancellationToken>& token) {
    std::string url = openChunkedUpload(name);
    // At least one byte: with a piece of zero the wait would ask for nothing new, and the loop
    // could take a slow writer for a finished one.
    const int64_t piece = std::max<int64_t>(1, settings.uploadPieceSize);
    // The limit is never below the piece, so a request can always take what the wait asked for.
    const int64_t pieceLimit = std::max(piece, settings.uploadPieceLimit);
    int64_t sent = 0;
    bool checked = false;
    for (;;) {
        const auto state = blob.waitFor(sent + piece, token);
        if (state.abandoned) {
            cancelUpload(url);
            return false;
        }
        // The check is made once, in the first round that sees the blob finished. A blob that is
        // complete before its first piece is therefore checked before any byte is sent.
        if (state.finished && !checked) {
            // The digest is known only now: a blob the registry holds
            // already goes no further.
            checked = true;
            if (blobExists(name, state.digest)) {
                logInfo("skipping blob " + state.digest);
                cancelUpload(url);
                // Pieces already sent have been counted, so only the rest is added: 10 MiB when 40
                // of 50 were sent.
                relayProgress(progress, state.written - sent);
                return false;
            }
            logInfo("pushing blob " + state.digest);
        }
        const int64_t end = std::min(state.written, sent + pieceLimit);
        if (end <= sent) break;  // finished, all sent
        // Each answer gives the address of the next request, so the old URL must not be used
        // again, not even for the closing PUT or the DELETE.
        url = patchUploadPiece(url, blob, sent, end, progress, token);
        sent = end;
    }
    closeChunkedUpload(url, blob.state().digest, token);
    return true;
}

// Swallows every error, so callers can use it on their way out without a try block of their own.
void Registry::cancelUpload(const std::string& url) {
    // Only tidiness: the registry drops stale uploads by itself.
    try {
        HTTPRequest request(url, "DELETE");
        request.maxBodySize = smallBodyLimit;
        request.timeoutInterval = settings.requestTimeout;
        request.cancellation = cancellation;
        sendOnce(request);
    } catch (...) {
        // Nothing depends on the answer; the upload's own error is what the caller reports.
    }
}

void Registry::pushBlob(const BlobUploadSource& from, int64_t offset, int64_t size, const std::string& name,
                        const std::string& digest, const std::shared_ptr<ImageTransportProgress>& progress,
                        std::shared_ptr<const CancellationToken> token) {
    // Checked before the cast to unsigned, which would turn -1 into a huge offset.
    if (offset < 0) throw std::invalid_argument("negative region offset " + std::to_string(offset));
    if (size < 0) throw std::invalid_argument("negative region size " + std::to_string(size));
    pushFile(from, uint64_t(offset), size, name, digest, progress, std::move(token));
}

void Registry::pushBlob(const BlobUploadSource& from, const std::string& name, const std::string& digest,
                        const std::shared_ptr<ImageTransportProgress>& progress,
                        std::shared_ptr<const CancellationToken> token) {
    struct stat st {};
    // The size comes from the open descriptor, the same one the upload reads, so a file put at
    // that path later does not change it.
    if (::fstat(from.fd, &st) != 0) throwErrno("cannot read upload source", from.url);
    auto size = int64_t(st.st_size);
    pushFile(from, std::nullopt, size, name, digest, progress, std::move(token));
}

// The descriptor is the same whether the blob was sent or already present, so the caller can put
// it in a manifest either way.
OCI::Descriptor Registry::pushBlob(const std::vector<uint8_t>& data, const std::string& name,
                                   OCI::MediaType mediaType) {
    auto digest = OCI::Digest::forBytes(data).value;
    if (!blobExists(name, digest)) {
        logInfo("pushing blob " + digest);
        upload(data, name, digest);
    } else {
        logInfo("skipping blob " + digest);
    }
    return OCI::Descriptor{digest, mediaType, int64_t(data.size()), std::nullopt};
}

// For callers that make a single attempt and have no use for the count.
void Registry::download(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                        uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress,
                        OCI::DiskFormat format, const PullOptions& options) {
    int64_t counted = 0;
    download(name, digest, destinationURL, offset, progress, format, options, counted);
}

void Registry::download(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                        uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress,
                        OCI::DiskFormat format, const PullOptions& options, int64_t& counted) {
    std::optional<std::string> header;
    if (auth) header = auth->header();
    auto request = makeRequest(name + "/blobs/" + digest, "GET");
    request.cancellation = effectiveCancellation(options.cancellation);
    // No origin check is needed here: makeRequest builds the URL from the base URL itself.
    if (header) request.setValue(*header, "Authorization");
    BlobDownloader::Settings ds;
    ds.decompressPieceSize = settings.decompressPieceSize;
    ds.session.timeoutIntervalForRequest = settings.transferIdleTimeout;
    ds.destinationFd = options.destinationFd;
    ds.rangeReadsAsZeros = options.rangeReadsAsZeros;
    ds.directFd = options.directFd;
    ds.directRefused = options.directRefused;
    ds.written = options.written;
    ds.receiveReserve = options.receiveReserve;
    BlobDownloader downloader(request, destinationURL, offset, progress, format,
                              BlobDownloader::Expectation{digest, options.size, options.decodedSize}, ds);
    downloader.run([&](int64_t bytes) {
        if (!progress) return;
        // Counted before the handler runs, so if the handler throws, these bytes are among those
        // pullBlob withdraws. Without a progress object the count stays zero.
        counted += bytes;
        progress->update(bytes);
    });
}

// Token refreshes and retries have separate budgets: a refresh is followed by an immediate attempt
// and uses up no retry. With the defaults a steadily failing download makes six attempts, waiting
// between 31 and 46.5 seconds in all.
void Registry::pullBlob(const std::string& name, const std::string& digest, const std::filesystem::path& destinationURL,
                        uint64_t offset, const std::shared_ptr<ImageTransportProgress>& progress,
                        OCI::DiskFormat format, const PullOptions& options) {
    logInfo("pulling blob " + digest);
    auto token = effectiveCancellation(options.cancellation);
    // A copy, because the first failure changes rangeReadsAsZeros for the attempts that follow.
    PullOptions attemptOptions = options;
    auto attempt = [&]() -> std::exception_ptr {
        int64_t counted = 0;
        try {
            download(name, digest, destinationURL, offset, progress, format, attemptOptions, counted);
            return nullptr;
        } catch (...) {
            // The next attempt counts these bytes again, and finds what
            // this one wrote in its range.
            if (progress) progress->withdraw(counted);
            attemptOptions.rangeReadsAsZeros = false;
            return std::current_exception();
        }
    };
    auto failure = attempt();
    int retries = 0;
    int refreshes = 0;
    while (failure) {
        // Tested first, so neither a refresh nor a wait is spent on an error that would only
        // return.
        if (isPermanent(failure)) std::rethrow_exception(failure);
        if (isUnauthorized(failure)) {
            auto bearer = std::dynamic_pointer_cast<BearerAuth>(auth);
            // A registry that keeps refusing fresh tokens ends the pull.
            if (!bearer || refreshes >= settings.downloadTokenRefreshes) std::rethrow_exception(failure);
            logInfo("refreshing registry auth token for " + baseURL);
            bearer->refreshToken();
            ++refreshes;
            failure = attempt();
            continue;
        }
        if (retries >= settings.downloadRetries) std::rethrow_exception(failure);
        // The wait doubles with each retry and gains up to half of itself at random, so that
        // parallel downloads do not all return together. Retry 0 waits 1 to 1.5 seconds, retry 4
        // waits 16 to 24.
        double base = std::ldexp(1.0, retries);
        double delay = base + settings.random() * base * 0.5;
        auto nanos = std::chrono::nanoseconds(int64_t(std::floor(delay * 1e9)));
        // This also ends a download cancelled during an attempt: its failure arrives here like any
        // other, and the sleep reports the cancellation.
        if (!settings.sleep(nanos, token)) throw CancellationError();
        logWarning("retrying blob " + digest + " after " + shortestDecimal(delay) + "s due to: " + describe(failure));
        failure = attempt();
        if (failure) ++retries;
    }
}

size_t Registry::memoryBlobLimit(OCI::MediaType mediaType) {
    return mediaType == OCI::MediaType::diskAux ? auxBlobLimit : jsonBlobLimit;
}

// The body is hashed before it is returned, so the caller gets either the bytes named by the
// digest or an exception.
std::vector<uint8_t> Registry::pullBlob(const std::string& name, const std::string& digest, OCI::MediaType mediaType,
                                        std::optional<int64_t> size) {
    // The manifest that states the size comes from the same registry: the
    // bound must not.
    const size_t limit = memoryBlobLimit(mediaType);
    // The test for a positive size comes before the cast, which would make a negative one look
    // enormous.
    if (size && *size > 0 && uint64_t(*size) > limit) {
        throw RegistryError::blobTooLarge(digest + " is stated to be " + std::to_string(*size) +
                                          " bytes, more than the limit of " + std::to_string(limit) + " bytes");
    }
    auto request = makeRequest(name + "/blobs/" + digest, "GET");
    request.setValue(OCI::rawValue(mediaType), "Accept");
    // With a stated size of 1000 the answer may hold at most 1000 bytes; a negative size is
    // treated as zero. A body that is too short is caught by the digest.
    request.maxBodySize = size ? size_t(std::max<int64_t>(*size, 0)) : limit;
    logInfo("pulling blob " + digest);
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
    auto actual = OCI::Digest::forBytes(body).value;
    if (actual != digest) throw RegistryError::digestMismatch("expected " + digest + ", got " + actual);
    return body;
}

OCI::Descriptor Registry::pushImageConfig(const std::string& name, const std::filesystem::path& configURL) {
    // A bundle's configuration record, which the machine user may write.
    const std::string bytes = readBundleFile(configURL, BundleRecordLimit::imageConfig);
    // Digest, upload and descriptor size all come from this one reading, so a change to the file
    // meanwhile cannot make them disagree.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    auto digest = OCI::Digest::forBytes(data).value;
    if (blobExists(name, digest)) {
        logInfo("skipping config " + digest);
    } else {
        logInfo("pushing config " + digest);
        upload(data, name, digest);
    }
    return OCI::Descriptor{digest, OCI::MediaType::configJSONLegacy, int64_t(data.size()), std::nullopt};
}

// The manifest refers to its blobs by digest, and a registry may refuse it while they are missing,
// so push the blobs first.
std::string Registry::pushManifest(const OCI::Manifest& manifest, const std::string& name, const std::string& reference) {
    // Encoded once: the digest is taken over the very bytes that are sent, not over a second
    // encoding.
    auto bytes = OCI::encoder().encode(manifest);
    auto request = makeRequest(name + "/manifests/" + reference, "PUT");
    request.setValue(OCI::rawValue(OCI::MediaType::manifest), "Content-Type");
    request.body = bytes;
    auto digest = OCI::Digest::forBytes(bytes).value;
    logInfo("pushing manifest " + digest);
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 201) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
    return digest;
}

// Returns normally only when the manifest is there; absence and every other answer are exceptions.
void Registry::headManifest(const std::string& name, const std::string& reference) {
    auto request = makeRequest(name + "/manifests/" + reference, "HEAD");
    request.setValue(OCI::rawValue(OCI::MediaType::manifest), "Accept");
    request.maxBodySize = manifestBodyLimit;
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
}

std::pair<OCI::Manifest, std::string> Registry::pullManifest(const std::string& name, const std::string& reference) {
    auto request = makeRequest(name + "/manifests/" + reference, "GET");
    request.setValue(OCI::rawValue(OCI::MediaType::manifest), "Accept");
    request.maxBodySize = manifestBodyLimit;
    auto [body, response] = sendRequest(request);
    if (response.statusCode != 200) throw RegistryError::unexpectedHTTPStatusCode(response.statusCode);
    auto manifest = OCI::Manifest::fromBytes(body);
    // Hashes the bytes as received, since encoding the parsed manifest again could give other
    // bytes and so another digest.
    auto digest = OCI::Digest::forBytes(body).value;
    logInfo("pulled manifest " + digest);
    return {std::move(manifest), std::move(digest)};
}

}  // namespace tesk
