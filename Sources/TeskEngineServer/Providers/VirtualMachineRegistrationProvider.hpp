#pragma once

// The registration service that runners call once their machine is up. A
// wrong or missing token is refused PERMISSION_DENIED; a name that no Start
// waits for is answered INTERNAL "unknown error processing request". Neither
// changes the waiting Starts.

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
