#pragma once

// The runner's one call to the engine server: Register with the machine's
// name, which completes the server's Start call.

#include <memory>
#include <string>

#include <grpcpp/channel.h>

#include "api.grpc.pb.h"

namespace tesk::runvz {

class VirtualMachineRegistrationService {
public:
    // Sent as the value of tesk-registration-token when set, so that the
    // server can tell its own runners from other local processes.
    static constexpr const char* registrationTokenVariable = "TESK_ENGINE_REGISTRATION_TOKEN";
    static constexpr const char* registrationTokenKey = "tesk-registration-token";

    // A plaintext channel to the Unix socket at the path, served by root or
    // by this process's own user; throws GRPCStatus UNAVAILABLE, naming the
    // socket, otherwise.
    explicit VirtualMachineRegistrationService(const std::string& socketPath);
    ~VirtualMachineRegistrationService();
    VirtualMachineRegistrationService(const VirtualMachineRegistrationService&) = delete;
    VirtualMachineRegistrationService& operator=(const VirtualMachineRegistrationService&) = delete;

    // One unary call without a time limit; throws GRPCStatus when it fails.
    void register_(const VirtualMachineRegisterRequest& request);

private:
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<::VirtualMachineRegistrationService::Stub> client_;
};

}  // namespace tesk::runvz
