#pragma once

// The CLI's errors of its service clients. Each is printed after "Error: "
// and the CLI exits with status 1.
//   ServiceClientError.noClient  no gRPC client could be set up
//   SystemServiceError.cannotConnect  the server's Ping does not answer on
//       the socket within the probe's limit
//   SystemServiceError.notOpenToMachineUser  root's command, working as the
//       machine user, may not connect to the socket
//   SystemServiceError.directoryClosedToMachineUser  root's command, working
//       as the machine user, cannot reach the socket's directory
//   SystemServiceError.untrustedServer  the socket is served by a user other
//       than the command's own effective user and root
//   ImageServiceError.missingDownloadedPathTrailerKey  a restore-image
//       download ended without the trailer that names the file

#include <sys/types.h>

#include <filesystem>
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
    enum class Kind { cannotConnect, notOpenToMachineUser, directoryClosedToMachineUser, untrustedServer };
    static SystemServiceError cannotConnect(std::string socketPath) {
        return SystemServiceError(Kind::cannotConnect, std::move(socketPath));
    }
    static SystemServiceError notOpenToMachineUser(std::string socketPath, std::string machineUser) {
        SystemServiceError error(Kind::notOpenToMachineUser, std::move(socketPath));
        error.machineUser = std::move(machineUser);
        return error;
    }
    static SystemServiceError directoryClosedToMachineUser(std::string socketPath, std::string machineUser) {
        SystemServiceError error(Kind::directoryClosedToMachineUser, std::move(socketPath));
        error.machineUser = std::move(machineUser);
        return error;
    }
    static SystemServiceError untrustedServer(std::string socketPath, uid_t serverUid, uid_t ownUid) {
        SystemServiceError error(Kind::untrustedServer, std::move(socketPath));
        error.serverUid = serverUid;
        error.ownUid = ownUid;
        return error;
    }
    std::string errorMessage() const override {
        switch (kind) {
            case Kind::notOpenToMachineUser:
                return "Cannot connect to the Tesk Engine server at " + socketPath +
                       ": the socket is not open to the machine user " + machineUser;
            case Kind::directoryClosedToMachineUser: {
                const std::string directory = std::filesystem::path(socketPath).parent_path().string();
                return "Cannot connect to the Tesk Engine server at " + socketPath + ": the machine user " +
                       machineUser + " cannot reach the socket's directory " + (directory.empty() ? "." : directory);
            }
            case Kind::untrustedServer:
                return "Refusing the server at " + socketPath + ": it runs as uid " + std::to_string(serverUid) +
                       ", not as uid " + std::to_string(ownUid) + (ownUid == 0 ? "" : " or root");
            case Kind::cannotConnect:
                break;
        }
        return "Cannot connect to the Tesk Engine server at " + socketPath;
    }
    Kind kind;
    std::string socketPath;
    std::string machineUser;
    uid_t serverUid = 0;
    uid_t ownUid = 0;

private:
    SystemServiceError(Kind kind, std::string path) : kind(kind), socketPath(std::move(path)) {}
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
