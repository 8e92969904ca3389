#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "runvz.grpc.pb.h"

namespace tesk {

// The engine server's client of one runner, made for one request and closed
// after it. Each client has a connection of its own, never shared with
// another client. Every call is one unary call without a time limit; a failed
// call throws GRPCStatus with the code and message that the call ended with.
class RunVZClient {
public:
    // Reaches the runner of the named machine on its existing socket; throws
    // the socket lookup's error when the machine has none.
    static std::unique_ptr<RunVZClient> forVM(const std::string& vmName);
    // Reaches the runner listening on the Unix socket at the path.
    explicit RunVZClient(const std::filesystem::path& socketPath);
    ~RunVZClient();

    RunVZClient(const RunVZClient&) = delete;
    RunVZClient& operator=(const RunVZClient&) = delete;

    void stop();
    void console();
    RunVZInfo info();
    void restart();
    void repartition(const RunVZRepartitionRequest& request);

    // Drops the connection; later calls fail with FAILED_PRECONDITION.
    void close();

    const std::filesystem::path& socketPath() const { return socketPath_; }

private:
    RunVZService::Stub& stub();

    std::filesystem::path socketPath_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<RunVZService::Stub> stub_;
};

}  // namespace tesk
