// Pull, push and the restore-image download of the image service.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/IPSWDownloader.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Models/CallCancellation.hpp"
#include "TeskEngineServer/Models/ThrottledProgress.hpp"
#include "TeskEngineServer/Providers/ImageProvider.hpp"

namespace tesk::server {

namespace fs = std::filesystem;

namespace {

constexpr int transferConcurrency = 4;

// A failed transfer: one case of the image bundle with a status of its own,
// then the platform's short text for a failure of the HTTP client and the
// description of every other error.
ErrorStatusMap transferErrors(ImageBundleError::Kind kind, grpc::StatusCode code) {
    ErrorStatusMap map;
    map.on<ImageBundleError>(code, [kind](const ImageBundleError& e) { return e.kind == kind; })
        .on<URLError>(grpc::StatusCode::INTERNAL, [](const URLError& e) { return e.localizedDescription(); })
        .otherwise(grpc::StatusCode::INTERNAL);
    return map;
}

const ErrorStatusMap& pullErrors() {
    static const ErrorStatusMap map = transferErrors(ImageBundleError::Kind::alreadyUpToDate, grpc::StatusCode::ALREADY_EXISTS);
    return map;
}

const ErrorStatusMap& pushErrors() {
    static const ErrorStatusMap map = transferErrors(ImageBundleError::Kind::doesNotExist, grpc::StatusCode::NOT_FOUND);
    return map;
}

const ErrorStatusMap& downloadErrors() {
    static const ErrorStatusMap map = [] {
        ErrorStatusMap m;
        m.on<IPSWDownloaderError>(grpc::StatusCode::CANCELLED, std::string("Download cancelled"),
                                  [](const IPSWDownloaderError& e) { return e.kind == IPSWDownloaderError::Kind::cancelled; });
        m.otherwise(grpc::StatusCode::INTERNAL, "Could not download latest IPSW: ");
        return m;
    }();
    return map;
}

template <typename Request>
std::optional<Registry::AuthConfig> credentials(const Request& request) {
    if (!request.has_auth_config()) return std::nullopt;
    return Registry::AuthConfig{request.auth_config().username(), request.auth_config().password()};
}

// With credentials, one more attempt without them when the first fails.
void authenticateWithFallback(const std::optional<Registry::AuthConfig>& config,
                              const std::function<void(const std::optional<Registry::AuthConfig>&)>& authenticate) {
    if (!config) {
        authenticate(std::nullopt);
        return;
    }
    try {
        authenticate(config);
        return;
    } catch (...) {
        // Whatever failed with them, the attempt without them decides.
    }
    TeskEngineServer::logger()->info("retrying authentication without credentials");
    authenticate(std::nullopt);
}

ImageNameComponents remoteReference(const std::string& name) {
    try {
        ImageNameComponents components(name);
        if (components.serverURL) return components;
    } catch (const ImageNameError&) {
        // No reference at all: refused below as one without a registry is.
    }
    throw GRPCStatus(grpc::StatusCode::INVALID_ARGUMENT, ImageNameError(name).errorMessage());
}

bool isParsableReference(const std::string& name) {
    try {
        ImageNameComponents components(name);
        return true;
    } catch (const ImageNameError&) {
        return false;
    }
}

// The last component of a URL's path, percent-decoded; empty when it is no
// plain file name.
std::string lastPathComponent(const std::string& url) {
    std::string path = url;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string raw = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            auto hex = raw.substr(i + 1, 2);
            char* end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                decoded += char(v);
                i += 2;
                continue;
            }
        }
        decoded += raw[i];
    }
    if (decoded.empty() || decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
        decoded.find('\0') != std::string::npos) {
        return {};
    }
    return decoded;
}

// Runs a pull or push. Only the caller's own cancel is a cancellation (a
// failed task cancels its siblings, and their errors say "cancelled" too):
// after it the call ends quietly. Any other failure leaves as `errors` maps
// it, logged when the client only learns that it failed; a refusal of the
// request passes unchanged.
void runTransfer(const std::string& what, const CallCancellation& cancellation, const ErrorStatusMap& errors,
                 const std::function<void()>& body) {
    auto logger = TeskEngineServer::logger();
    try {
        body();
    } catch (const GRPCStatus&) {
        throw;
    } catch (...) {
        if (cancellation.isCancelled()) {
            logger->info(what + " cancelled by client");
            return;
        }
        errors.raise(std::current_exception(), [&](const grpc::Status& status, const std::exception_ptr& error) {
            if (status.error_code() == grpc::StatusCode::INTERNAL) {
                logger->error(what + " failed: " + errorDescription(error));
            }
        });
    }
}

// The pulls this server runs, by the staging directory that pulls of one
// remote image share. A pull whose client went away still holds the image's
// lock until its transfer has stopped, which the client does not wait for:
// a pull of the same image that comes meanwhile waits for those to leave, a
// bounded time, instead of being refused as if a live pull held the lock.
class PullsInFlight {
public:
    // How long a cancelled pull may take to let go of the lock.
    static constexpr std::chrono::seconds cancelledPullBound{5};
    // A cancel the server has not yet seen when the next call arrives.
    static constexpr std::chrono::milliseconds unseenCancelGrace{250};

    using Pulls = std::multimap<fs::path, std::function<bool()>>;

    class Entry {
    public:
        Entry(PullsInFlight& pulls, Pulls::iterator at) : pulls_(pulls), at_(at) {}
        ~Entry() { pulls_.leave(at_); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        PullsInFlight& pulls_;
        Pulls::iterator at_;
    };

    static PullsInFlight& shared() {
        static PullsInFlight pulls;
        return pulls;
    }

    // Registers a pull of `staging` once no cancelled pull of it is left,
    // the bound has passed, or this call is cancelled itself. `cancelled`
    // must stay callable until the entry goes.
    std::unique_ptr<Entry> enter(const fs::path& staging, std::function<bool()> cancelled) {
        std::unique_lock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = now + cancelledPullBound;
        const auto grace = now + unseenCancelGrace;
        auto waitFor = [&] {
            auto [from, to] = pulls_.equal_range(staging);
            if (from == to) return false;
            for (auto it = from; it != to; ++it) {
                if (it->second()) return true;
            }
            return std::chrono::steady_clock::now() < grace;
        };
        // Cancels signal nothing here: polled, as the calls' watchers poll.
        while (!cancelled() && std::chrono::steady_clock::now() < deadline && waitFor()) {
            left_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return std::make_unique<Entry>(*this, pulls_.emplace(staging, std::move(cancelled)));
    }

private:
    void leave(Pulls::iterator at) {
        {
            std::lock_guard lock(mutex_);
            pulls_.erase(at);
        }
        left_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable left_;
    Pulls pulls_;
};

class IPSWDestinationError : public TeskEngineError {
public:
    explicit IPSWDestinationError(std::string url) : url_(std::move(url)) {}
    std::string errorMessage() const override { return "the restore image URL names no file: " + url_; }

private:
    std::string url_;
};

}  // namespace

void ImageProvider::pull(const ImagePullRequest& request, ResponseStreamWriter<ImagePullResponse>& responseStream,
                         ServerCallContext& context) {
    const std::string& name = request.name();
    ImageNameComponents reference = remoteReference(name);
    // A refused local name is named in the error, not the remote reference.
    const std::string localPath = request.has_local_name() ? request.local_name() : reference.basePath();
    // Pulls of one remote image share one staging directory and its lock,
    // whatever their local names.
    const ImageStore::Location location =
        store_.locate(reference, resolveRequestPath(request.has_local_name() ? localPath : name, localPath));

    CallCancellation cancellation(context);
    // Left after the transfer has let go of the image's lock.
    const auto inFlight =
        PullsInFlight::shared().enter(location.staging, [&cancellation] { return cancellation.isCancelled(); });
    ThrottledProgress<ImagePullResponse> progress(responseStream, [&] { return cancellation.isCancelled(); });
    runTransfer("pulling image " + name, cancellation, pullErrors(), [&] {
        Registry registry(*reference.serverURL);
        registry.cancellation = cancellation.token();
        authenticateWithFallback(credentials(request), [&](const std::optional<Registry::AuthConfig>& auth) {
            registry.authenticate(auth, request.insecure(), reference.name, reference.reference,
                                  Registry::AuthScope::pull);
        });

        ImageStore::TransferOptions options;
        options.concurrency = transferConcurrency;
        options.automaticallyCleanCache = request.clean_cache();
        options.progress = [&](int64_t current, int64_t total) { progress.report(current, total); };
        ImageBundle bundle = store_.pull(registry, reference, location, options);
        progress.finish();

        if (runsAsRoot()) {
            if (const auto& user = machineUser_) bundle.setOwner(*user);
        }
        TeskEngineServer::logger()->info("image " + name + " pulled");
    });
}

void ImageProvider::push(const ImagePushRequest& request, ResponseStreamWriter<ImagePushResponse>& responseStream,
                         ServerCallContext& context) {
    const std::string& localName = request.local_name();
    ImageNameComponents remote = remoteReference(request.remote_name());
    // A root server only pushes what lies in its own image store.
    if (!isParsableReference(localName)) resolveRequestPath(localName, localName);

    CallCancellation cancellation(context);
    ThrottledProgress<ImagePushResponse> progress(responseStream, [&] { return cancellation.isCancelled(); });
    runTransfer("pushing image " + localName, cancellation, pushErrors(), [&] {
        ImageBundle bundle = store_.findBundle(localName);
        if (runsAsRoot() && !ImageUtil::isInside(bundle.baseURL, store_.imageDirURL())) {
            throw outsideImageDirectory(localName);
        }
        Registry registry(*remote.serverURL);
        registry.cancellation = cancellation.token();
        registry.authenticate(credentials(request), request.insecure(), remote.name, remote.reference,
                              Registry::AuthScope::push);
        ImageStore::TransferOptions options;
        options.concurrency = transferConcurrency;
        options.progress = [&](int64_t current, int64_t total) { progress.report(current, total); };
        store_.push(bundle, registry, remote,
                    request.archive() ? OCI::DiskFormat::archived : OCI::DiskFormat::compressed, options);
        progress.finish();
        TeskEngineServer::logger()->info("image " + localName + " pushed to " + request.remote_name());
    });
}

void ImageProvider::downloadLatestIPSW(const google::protobuf::Empty&,
                                       ResponseStreamWriter<ImageDownloadLatestIPSWResponse>& responseStream,
                                       ServerCallContext& context) {
    CallCancellation cancellation(context);
    ThrottledProgress<ImageDownloadLatestIPSWResponse> progress(responseStream,
                                                                [&] { return cancellation.isCancelled(); });
    auto logger = TeskEngineServer::logger();
    std::optional<fs::path> destination;
    // Set once the download has put the file in place: only then is the file
    // at the destination this call's own.
    bool placed = false;
    try {
        IPSWDownloader downloader;
        std::string url = downloader.fetchLatest();
        std::string fileName = lastPathComponent(url);
        if (fileName.empty()) throw IPSWDestinationError(url);
        destination = ipswDirURL_ / fileName;
        // gRPC refuses (and aborts on) bytes outside printable ASCII.
        context.addTrailingMetadata(downloadedIPSWPathKey, percentEncodedMetadataValue(destination->string()));

        std::error_code ec;
        if (fs::exists(fs::symlink_status(*destination, ec))) {
            throw GRPCStatus(grpc::StatusCode::ALREADY_EXISTS, "Latest IPSW file already exists on system");
        }
        downloader.download(
            *destination, [&](int64_t current, int64_t total) { progress.report(current, total); },
            cancellation.stopToken());
        placed = true;
        progress.finish();
        if (cancellation.isCancelled()) throw TaskCancellationError();
        logger->info("Downloading file://" + destination->string() + " has finished.");
    } catch (const GRPCStatus&) {
        throw;
    } catch (...) {
        auto error = std::current_exception();
        auto cleanUp = [&] {
            std::error_code ec;
            if (destination && placed) fs::remove(*destination, ec);
        };
        bool cancelled = cancellation.isCancelled();
        // A concurrent call put the complete file in place first: the answer
        // is the one it would have had on finding the file at the start.
        std::error_code ec;
        if (!cancelled && !placed && destination && fs::exists(fs::symlink_status(*destination, ec))) {
            throw GRPCStatus(grpc::StatusCode::ALREADY_EXISTS, "Latest IPSW file already exists on system");
        }
        auto status = cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, "Download cancelled")
                                : downloadErrors().statusFor(error);
        if (status.error_code() == grpc::StatusCode::CANCELLED) {
            logger->info("Download cancelled.");
        } else {
            logger->error(status.error_message());
        }
        cleanUp();
        throw GRPCStatus(status);
    }
}

}  // namespace tesk::server
