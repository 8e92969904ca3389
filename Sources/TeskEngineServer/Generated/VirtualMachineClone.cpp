/*
 * Gives providers a default clone that closes the call with UNIMPLEMENTED. validateClone runs
 * first and is virtual, so a status thrown by an override takes precedence over that one.
 */
#include "TeskEngineServer/Generated/GRPCStatus.hpp"
#include "TeskEngineServer/Generated/VirtualMachineServiceProvider.hpp"

namespace tesk {

void VirtualMachineServiceAsyncProvider::validateClone(const VirtualMachineCloneRequest& /*request*/) const {
}

google::protobuf::Empty VirtualMachineServiceAsyncProvider::clone(const VirtualMachineCloneRequest& request,
                                                                  ServerCallContext& /*context*/) {
    validateClone(request);
    throw GRPCStatus(grpc::StatusCode::UNIMPLEMENTED, "clone is not available yet");
}

}  // namespace tesk
