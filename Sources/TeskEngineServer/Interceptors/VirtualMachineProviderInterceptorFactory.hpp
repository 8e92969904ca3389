#pragma once

// The interceptors of the machine service's calls: tracing of each call's
// request and outcome. They raise nothing; a call's status is its
// provider's.

#include "TeskEngineAPI/VirtualMachineServiceProvider.hpp"

namespace tesk::server {

// Every machine call gets one new tracing interceptor of its own.
class VirtualMachineProviderInterceptorFactory final : public VirtualMachineServiceServerInterceptorFactoryProtocol {
public:
    ServerInterceptors<VirtualMachineStartRequest, VirtualMachineStartResponse> makeStartInterceptors() override;
    ServerInterceptors<VirtualMachineStopRequest, Empty> makeStopInterceptors() override;
    ServerInterceptors<VirtualMachineListRequest, VirtualMachineListResponse> makeListInterceptors() override;
    ServerInterceptors<VirtualMachineDeleteRequest, Empty> makeDeleteInterceptors() override;
    ServerInterceptors<VirtualMachineSaveRequest, Empty> makeSaveInterceptors() override;
    ServerInterceptors<VirtualMachineEditRequest, Empty> makeEditInterceptors() override;
    ServerInterceptors<VirtualMachineCloneRequest, Empty> makeCloneInterceptors() override;
    ServerInterceptors<VirtualMachineInstallRequest, VirtualMachineInstallResponse> makeInstallInterceptors() override;
    ServerInterceptors<VirtualMachineCreateRequest, Empty> makeCreateInterceptors() override;
    ServerInterceptors<VirtualMachineConsoleRequest, Empty> makeConsoleInterceptors() override;
    ServerInterceptors<VirtualMachineRestartRequest, Empty> makeRestartInterceptors() override;
    ServerInterceptors<VirtualMachineRepartitionRequest, Empty> makeRepartitionInterceptors() override;
};

}  // namespace tesk::server
