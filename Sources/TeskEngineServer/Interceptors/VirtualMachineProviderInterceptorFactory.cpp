/*
 * Gives each machine operation a chain holding a single tracing interceptor. The factory methods
 * have identical bodies apart from their types, so a macro defines them, and each calls tracing()
 * for a new interceptor. The factory keeps no state between calls.
 */
#include "TeskEngineServer/Interceptors/VirtualMachineProviderInterceptorFactory.hpp"

#include "TeskEngineServer/Interceptors/TracingServerInterceptor.hpp"

namespace tesk::server {

namespace {
// Both types are named by the caller, as there are no arguments to deduce them from.
template <typename Request, typename Response>
ServerInterceptors<Request, Response> tracing() {
    // With no logger given, the interceptor writes to the server's logger.
    return {std::make_shared<TracingServerInterceptor<Request, Response>>()};
}
using Empty = google::protobuf::Empty;
}  // namespace

// Method is pasted into the name: Start defines makeStartInterceptors(). The types must be the
// ones declared in the class, or the definition matches no member and fails to compile.
#define TESK_TRACED(Method, Request, Response)                                                         \
    ServerInterceptors<Request, Response> VirtualMachineProviderInterceptorFactory::make##Method##Interceptors() { \
        return tracing<Request, Response>();                                                           \
    }

// One entry per operation. An operation added to the factory interface needs an entry here and a
// declaration in the class.
TESK_TRACED(Start, VirtualMachineStartRequest, VirtualMachineStartResponse)
TESK_TRACED(Stop, VirtualMachineStopRequest, Empty)
TESK_TRACED(List, VirtualMachineListRequest, VirtualMachineListResponse)
TESK_TRACED(Delete, VirtualMachineDeleteRequest, Empty)
TESK_TRACED(Save, VirtualMachineSaveRequest, Empty)
TESK_TRACED(Edit, VirtualMachineEditRequest, Empty)
TESK_TRACED(Clone, VirtualMachineCloneRequest, Empty)
TESK_TRACED(Install, VirtualMachineInstallRequest, VirtualMachineInstallResponse)
TESK_TRACED(Create, VirtualMachineCreateRequest, Empty)
TESK_TRACED(Console, VirtualMachineConsoleRequest, Empty)
TESK_TRACED(Restart, VirtualMachineRestartRequest, Empty)
TESK_TRACED(Repartition, VirtualMachineRepartitionRequest, Empty)

#undef TESK_TRACED

}  // namespace tesk::server
