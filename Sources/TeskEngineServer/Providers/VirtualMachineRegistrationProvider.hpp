#pragma once

#include "TeskEngineAPI/VirtualMachineRegistrationServiceProvider.hpp"

namespace tesk::server {

// Register: a runner reports that its machine is up, which completes the
// Start that launched it. The runner proves it is that runner with the token
// it was started with, sent as the call's "tesk-registration-token" header.
class VirtualMachineRegistrationProvider final : public VirtualMachineRegistrationServiceProvider {
public:
    static constexpr const char* tokenHeader = "tesk-registration-token";

    google::protobuf::Empty register_(const VirtualMachineRegisterRequest& request,
                                      ServerCallContext& context) override;
};

}  // namespace tesk::server
