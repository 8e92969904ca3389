#include "RunVZ/Client/VirtualMachineRegistrationService.hpp"

#include <cstdlib>
#include <stdexcept>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk::runvz {

VirtualMachineRegistrationService::VirtualMachineRegistrationService(const std::string& socketPath) {
    channel_ = grpc::CreateChannel("unix:" + socketPath, grpc::InsecureChannelCredentials());
    if (!channel_) throw std::runtime_error("cannot create a channel to unix:" + socketPath);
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
