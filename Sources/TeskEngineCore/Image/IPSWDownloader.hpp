#pragma once

// Download of the latest restore image (IPSW) that the host supports, with
// progress. The transfer runs on a thread of its own and hands its events to
// the caller, so a slow progress handler delays the reports, not the bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class IPSWDownloaderError : public PlainError {
public:
    enum class Kind {
        noDestinationProvided,
        // The server answered with a status other than 2xx: its body is no
        // restore image and is not kept.
        unexpectedStatus,
        // The caller's stop token was triggered before the file was in place.
        cancelled,
        // libcurl failed (connection, timeout, redirect limit ...).
        transferFailed,
    };
    explicit IPSWDownloaderError(Kind kind, long status = 0, std::string detail = {})
        : kind(kind), status(status), detail(std::move(detail)) {}
    std::string description() const override;

    Kind kind;
    long status;
    std::string detail;
};

class IPSWDownloader {
public:
    // Trailer key of the engine's restore-image download response; its value
    // is the absolute path of the downloaded file. (gRPC carries it in lower
    // case.)
    static constexpr const char* downloadedPathTrailerKey = "Downloaded-IPSW-Path";

    // (bytes written so far, bytes expected in total or -1 when the server
    // announced no length). An exception it throws ends the download.
    using ProgressHandler = std::function<void(int64_t written, int64_t total)>;

    IPSWDownloader() = default;

    // Asks the platform for the latest supported restore image, remembers and
    // returns its URL. The platform's error passes unchanged.
    std::string fetchLatest();

    // Downloads the latest restore image to `to`. Returns once the file is in
    // place. Never replaces an existing file: that fails with the file-system
    // error of the final move (EEXIST), after the transfer. Failures and
    // cancellation leave nothing at `to` and no temporary file behind.
    void download(const std::filesystem::path& to, const ProgressHandler& progressHandler,
                  std::stop_token stopToken = {});

    const std::optional<std::string>& latestURL() const { return latestURL_; }

private:
    std::optional<std::string> latestURL_;
};

}  // namespace tesk
