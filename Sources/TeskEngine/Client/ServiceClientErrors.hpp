#pragma once

// The CLI's errors of its service clients. Each is printed after "Error: "
// and the CLI exits with status 1.
//   ServiceClientError.noClient  no gRPC client could be set up
//   SystemServiceError.cannotConnect  the server's Ping does not answer on
//       the socket within the probe's limit
//   ImageServiceError.missingDownloadedPathTrailerKey  a restore-image
//       download ended without the trailer that names the file

#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::cli {

class ServiceClientError : public TeskEngineError {
public:
    enum class Kind { noClient };
    explicit ServiceClientError(Kind kind = Kind::noClient) : kind(kind) {}
    std::string errorMessage() const override { return "Cannot configure gRPC client"; }
    bool operator==(const ServiceClientError& other) const { return kind == other.kind; }
    Kind kind;
};

class SystemServiceError : public TeskEngineError {
public:
    enum class Kind { cannotConnect };
    static SystemServiceError cannotConnect(std::string socketPath) { return SystemServiceError(std::move(socketPath)); }
    std::string errorMessage() const override { return "Cannot connect to the Tesk Engine server at " + socketPath; }
    Kind kind = Kind::cannotConnect;
    std::string socketPath;

private:
    explicit SystemServiceError(std::string path) : socketPath(std::move(path)) {}
};

class ImageServiceError : public TeskEngineError {
public:
    enum class Kind { missingDownloadedPathTrailerKey };
    explicit ImageServiceError(Kind kind = Kind::missingDownloadedPathTrailerKey) : kind(kind) {}
    std::string errorMessage() const override { return "Missing key in gRPC response trailer for IPSW path"; }
    bool operator==(const ImageServiceError& other) const { return kind == other.kind; }
    Kind kind;
};

}  // namespace tesk::cli
