#include "TeskEngineServer/Providers/VirtualMachineRegistrationProvider.hpp"

#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"
#include "TeskEngineServer/Generated/GRPCStatus.hpp"

namespace tesk {

google::protobuf::Empty VirtualMachineRegistrationProvider::register_(const VirtualMachineRegisterRequest& request,
                                                                      ServerCallContext& context) {
    TeskEngineServer::logger()->info("received callback from VM " + request.name());
    using Error = VirtualMachineRegistrationManagerError;
    try {
        VirtualMachineRegistrationManager::shared().signal(request.name(),
                                                           findMetadata(context.requestHeaders(), tokenHeader));
    } catch (const Error& e) {
        // Without a waiting Start the error stays untranslated.
        if (e.kind() != Error::Kind::mismatch) throw;
        throw GRPCStatus(grpc::StatusCode::PERMISSION_DENIED, e.errorMessage());
    }
    return google::protobuf::Empty();
}

}  // namespace tesk
