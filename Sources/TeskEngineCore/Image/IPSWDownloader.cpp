/*
 * Downloads a restore image over HTTP with libcurl on a worker thread while the calling thread
 * reports progress. download() resolves the URL, creates a temporary file beside the destination
 * and starts runTransfer, whose curl callbacks write the bytes and queue events in a shared
 * Transfer. The caller takes those events in order and signals back only through the abort flag,
 * which curl's progress callback polls. The file gets its final name only after a complete
 * transfer, and the worker is joined before the outcome is settled.
 */
#include "TeskEngineCore/Image/IPSWDownloader.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/RestoreImage/MacOSRestoreImage.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk {

std::string IPSWDownloaderError::description() const {
    switch (kind) {
        case Kind::noDestinationProvided: return "IPSWDownloaderError.noDestinationProvided";
        case Kind::unexpectedStatus:
            return "The server answered the restore image download with HTTP status " + std::to_string(status);
        case Kind::cancelled: return "IPSWDownloaderError.cancelled";
        case Kind::transferFailed: return "IPSWDownloaderError.transferFailed(\"" + detail + "\")";
    }
    // Reached only by a value outside the enumeration, as each kind returns above.
    return {};
}

namespace {

// written and total matter only for progress, where a total of -1 means the length is unknown;
// error is set only for failure.
struct DownloadEvent {
    enum class Kind { progress, success, failure } kind;
    int64_t written = 0;
    int64_t total = -1;
    std::exception_ptr error;
};

// What the transfer thread and the caller share.
struct Transfer {
    std::mutex mutex;
    // The _any variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any cv;
    std::deque<DownloadEvent> events;
    // Set by the caller and read by the worker without the mutex, hence atomic.
    std::atomic<bool> abort{false};

    void post(DownloadEvent event) {
        {
            // The lock ends before the notify, so the woken caller does not run straight into a
            // held mutex.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(event));
        }
        cv.notify_all();
    }
};

// Lives on runTransfer's stack for one transfer. The callbacks note here why they refused data,
// since curl itself reports just a generic write error.
struct CurlContext {
    Transfer* transfer;
    CURL* curl;
    int fd;
    int64_t written = 0;
    long badStatus = 0;
    int writeErrno = 0;
};

bool successful(long status) { return status >= 200 && status < 300; }

// Returning anything other than the number of bytes offered makes curl end the transfer with an
// error.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* ctx = static_cast<CurlContext*>(user);
    size_t bytes = size * count;
    // Checked before the first byte is stored, so the body of an error page never reaches the
    // file.
    if (ctx->written == 0) {
        long status = 0;
        curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
        if (!successful(status)) {
            ctx->badStatus = status;
            return 0;
        }
    }
    size_t done = 0;
    // write may take less than it was offered: if 10000 of 16384 bytes go out, the next round
    // starts at 10000 with 6384 left.
    while (done < bytes) {
        ssize_t n = retryOnInterrupt([&] { return ::write(ctx->fd, data + done, bytes - done); });
        if (n < 0) {
            ctx->writeErrno = errno;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    ctx->written += static_cast<int64_t>(bytes);
    curl_off_t length = -1;
    if (curl_easy_getinfo(ctx->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    ctx->transfer->post({DownloadEvent::Kind::progress, ctx->written, length < 0 ? -1 : static_cast<int64_t>(length), {}});
    return bytes;
}

// A nonzero result makes curl abort. Curl also calls this while no data arrives, so a stalled
// transfer still notices the abort flag.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CurlContext*>(user)->transfer->abort.load() ? 1 : 0;
}

void ensureCurlInitialized() {
    // Global initialisation must run once per process, even when several downloads start at the
    // same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::exception_ptr systemError(int error, const std::string& what) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
}

// Fetches `url` into the open temporary file, then moves it to `destination`
// without replacing anything there. Posts progress and one final event.
void runTransfer(Transfer& transfer, const std::string& url, int fd, const std::filesystem::path& temporary,
                 const std::filesystem::path& destination) {
    ensureCurlInitialized();
    CURL* curl = curl_easy_init();
    if (!curl) {
        ::close(fd);
        transfer.post({DownloadEvent::Kind::failure, 0, 0,
                       std::make_exception_ptr(IPSWDownloaderError(IPSWDownloaderError::Kind::transferFailed, 0,
                                                                   "cannot create a transfer"))});
        return;
    }
    CurlContext ctx{&transfer, curl, fd};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a multithreaded
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L);
    // Like the platform's request timeout: give up after 60 s without data.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    // Progress callbacks are off by default; without this line onProgress would never run and an
    // abort would go unseen.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    std::exception_ptr error;
    // The order matters, because an abort or a refusal in onData also shows up as a curl failure,
    // so the specific causes come first. A 404 with a body leaves badStatus at 404; a 404 without
    // one never calls onData and ends with CURLE_OK, so the status itself is tested too.
    if (transfer.abort.load()) {
        error = std::make_exception_ptr(IPSWDownloaderError(IPSWDownloaderError::Kind::cancelled));
    } else if (ctx.badStatus != 0 || (code == CURLE_OK && !successful(status))) {
        error = std::make_exception_ptr(
            IPSWDownloaderError(IPSWDownloaderError::Kind::unexpectedStatus, ctx.badStatus ? ctx.badStatus : status));
    } else if (ctx.writeErrno != 0) {
        error = systemError(ctx.writeErrno, "cannot write " + temporary.string());
    } else if (code != CURLE_OK) {
        std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        error = std::make_exception_ptr(IPSWDownloaderError(IPSWDownloaderError::Kind::transferFailed, 0, detail));
    }
    // mkstemp creates the file readable by its owner only.
    if (!error && ::fchmod(fd, 0644) != 0) error = systemError(errno, "cannot set mode of " + temporary.string());
    // Closing can report a delayed write error, so it is checked before the move. After EINTR
    // Linux has already released the descriptor, so that is no failure.
    if (::close(fd) != 0 && !error && errno != EINTR) error = systemError(errno, "cannot write " + temporary.string());
    if (!error) {
        // renameat2 with RENAME_NOREPLACE: an existing destination is an error,
        // never overwritten.
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
            error = systemError(errno, "cannot move the downloaded restore image to " + destination.string());
        }
    }
    if (error) {
        ::unlink(temporary.c_str());
        transfer.post({DownloadEvent::Kind::failure, 0, 0, error});
    } else {
        // Posted only after the move, so a success event proves that the file is at the
        // destination.
        transfer.post({DownloadEvent::Kind::success, 0, 0, {}});
    }
}

}  // namespace

std::string IPSWDownloader::fetchLatest() {
    // If the platform call throws, the URL remembered earlier stays.
    latestURL_ = platform::MacOSRestoreImage::fetchLatestSupported().url;
    return *latestURL_;
}

void IPSWDownloader::download(const std::filesystem::path& to, const ProgressHandler& progressHandler,
                              std::stop_token stopToken) {
    if (to.empty()) throw IPSWDownloaderError(IPSWDownloaderError::Kind::noDestinationProvided);
    // A URL remembered from an earlier fetchLatest is used again without asking the platform.
    std::string source = latestURL_ ? *latestURL_ : fetchLatest();

    std::filesystem::path destination = std::filesystem::absolute(to);
    // The temporary file shares the destination's directory because a rename cannot cross file
    // systems.
    std::filesystem::path temporary = destination;
    temporary += ".download-XXXXXX";
    std::string pattern = temporary.string();
    // mkstemp replaces the X characters in place, so the real name is read back from pattern
    // below.
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throwErrno("cannot create a temporary file beside " + destination.string());
    }
    temporary = pattern;

    Transfer transfer;
    // transfer is shared by reference, so the worker must be joined before this function returns.
    std::thread worker([&transfer, source, fd, temporary, destination] {
        runTransfer(transfer, source, fd, temporary, destination);
    });

    std::exception_ptr failure;
    bool finished = false;
    while (!finished) {
        DownloadEvent event;
        {
            std::unique_lock<std::mutex> lock(transfer.mutex);
            // Queued events are taken first even after a stop request; the queue is empty here
            // only when the caller stopped.
            transfer.cv.wait(lock, stopToken, [&] { return !transfer.events.empty(); });
            if (transfer.events.empty()) {
                // Stopped by the caller while the transfer runs.
                transfer.abort = true;
                lock.unlock();
                // finished stays false, which marks a caller's stop for the code after the join.
                break;
            }
            event = std::move(transfer.events.front());
            transfer.events.pop_front();
        }
        switch (event.kind) {
            case DownloadEvent::Kind::progress:
                // Leaves the switch, not the loop, so events are still drained without a handler.
                if (!progressHandler) break;
                try {
                    // Runs without the mutex held, so a slow handler does not block the worker's
                    // posts.
                    progressHandler(event.written, event.total);
                } catch (...) {
                    failure = std::current_exception();
                    // The worker's own cancelled event is left in the queue, and the handler's
                    // exception is the one rethrown.
                    transfer.abort = true;
                    finished = true;
                }
                break;
            case DownloadEvent::Kind::success:
                finished = true;
                break;
            case DownloadEvent::Kind::failure:
                failure = event.error;
                finished = true;
                break;
        }
    }
    worker.join();

    // Events the loop did not take: the transfer may have placed the file
    // after the caller stopped or the handler failed.
    bool placedLate = false;
    {
        std::lock_guard<std::mutex> lock(transfer.mutex);
        for (auto& event : transfer.events) placedLate |= event.kind == DownloadEvent::Kind::success;
    }
    if (!finished) {
        // Stopped by the caller; a transfer that completed first stands.
        if (!placedLate) throw IPSWDownloaderError(IPSWDownloaderError::Kind::cancelled);
    } else if (failure) {
        // Only the progress handler's failure can race a placed file, which
        // this call created (the move never replaces): take it away again.
        if (placedLate) ::unlink(destination.c_str());
        std::rethrow_exception(failure);
    }

    // Also reached when a stop came too late and the file was already in place.
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        logger->info("Successfully downloaded latest IPSW to file://" + destination.string());
    }
}

}  // namespace tesk
