#include "RunVZ/Client/VirtualMachineRegistrationService.hpp"

#include <unistd.h>

#include <cstdlib>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/PeerChannel.hpp"
#include "TeskEngineCore/Foundation/PeerSocket.hpp"

namespace tesk::runvz {

VirtualMachineRegistrationService::VirtualMachineRegistrationService(const std::string& socketPath) {
    // The engine server that starts runners is root's, or runs as the
    // runner's own user: no one else gets the registration token.
    try {
        channel_ = makePeerChannel(socketPath, {0, ::geteuid()});
    } catch (const PeerSocketError& error) {
        throw GRPCStatus(grpc::StatusCode::UNAVAILABLE, error.errorMessage());
    }
    client_ = ::VirtualMachineRegistrationService::NewStub(channel_);
}

VirtualMachineRegistrationService::~VirtualMachineRegistrationService() {
    client_.reset();
    channel_.reset();
}

void VirtualMachineRegistrationService::register_(const VirtualMachineRegisterRequest& request) {
    grpc::ClientContext context;
    if (const char* token = std::getenv(registrationTokenVariable)) context.AddMetadata(registrationTokenKey, token);
    google::protobuf::Empty reply;
    grpc::Status status = client_->Register(&context, request, &reply);
    if (!status.ok()) throw GRPCStatus(status);
}

}  // namespace tesk::runvz
