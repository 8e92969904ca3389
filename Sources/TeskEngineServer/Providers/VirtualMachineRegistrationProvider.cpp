#include "TeskEngineServer/Providers/VirtualMachineRegistrationProvider.hpp"

#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"

namespace tesk::server {

namespace {

// A runner that is not the one launched is refused. Without a waiting Start
// the error stays unmatched: the client sees an unknown error.
const ErrorStatusMap& registerErrors() {
    using Error = VirtualMachineRegistrationManagerError;
    static const ErrorStatusMap map = [] {
        ErrorStatusMap m = ErrorStatusMap::dispatch();
        m.on<Error>(grpc::StatusCode::PERMISSION_DENIED,
                    [](const Error& e) { return e.kind() == Error::Kind::mismatch; });
        return m;
    }();
    return map;
}

}  // namespace

google::protobuf::Empty VirtualMachineRegistrationProvider::register_(const VirtualMachineRegisterRequest& request,
                                                                      ServerCallContext& context) {
    TeskEngineServer::logger()->info("received callback from VM " + request.name());
    registerErrors().run([&] {
        VirtualMachineRegistrationManager::shared().signal(request.name(),
                                                           findMetadata(context.requestHeaders(), tokenHeader));
    });
    return google::protobuf::Empty();
}

}  // namespace tesk::server
