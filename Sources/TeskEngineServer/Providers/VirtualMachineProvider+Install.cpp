#include <sys/stat.h>

#include "TeskEngineCore/Util.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineServer/Generated/GRPCStatus.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk {

using grpc::StatusCode;

void VirtualMachineProvider::install(const VirtualMachineInstallRequest& request,
                                     ResponseStreamWriter<VirtualMachineInstallResponse>& /*responseStream*/,
                                     ServerCallContext& /*context*/) {
    struct stat st {};
    if (::lstat(request.ipsw().c_str(), &st) != 0) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "Recovery image " + request.ipsw() + " does not exist");
    }
    validateInstall(request);
    // Neither fits the configuration's unsigned sizes: refused before any work.
    if (request.has_disk_size() && request.disk_size() < 0) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "Invalid disk size: " + std::to_string(request.disk_size()));
    }
    if (request.has_options() && request.options().has_memory() && request.options().memory() < 0) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "Memory size must be between " +
                                                           std::to_string(Util::minMemory()) + " and " +
                                                           std::to_string(Util::maxMemory()));
    }
    if (VMUtil::exists(request.name())) {
        throw GRPCStatus(StatusCode::INVALID_ARGUMENT, "VM already exists with name " + request.name());
    }
    // The machine runtime's installer is not part of this server yet.
    throw GRPCStatus(StatusCode::UNIMPLEMENTED, "Installation is not available in this build");
}

}  // namespace tesk
