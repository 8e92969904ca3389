#include "TeskEngineServer/ServerServices.hpp"

#include "TeskEngineServer/Providers/ImageProvider.hpp"
#include "TeskEngineServer/Providers/SystemProvider.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"
#include "TeskEngineServer/Providers/VirtualMachineRegistrationProvider.hpp"

namespace tesk::server {

ServerServices ServerServices::make(const GlobalConfig& layout, const std::string& socketPath,
                                   const ServerSettings& settings) {
    ServerServices result;
    // A root server does every call's file work as its machine user: the
    // kernel then refuses what a planted link or a swapped directory in that
    // user's trees would lead to. What stays root's steps out explicitly.
    std::optional<FileSystemIdentity> identity;
    if (settings.machineUser) identity = FileSystemIdentity::ofUser(*settings.machineUser);
    result.services.push_back(makeService(std::make_shared<SystemProvider>(), identity));
    result.services.push_back(makeService(std::make_shared<ImageProvider>(layout, settings), identity));
    result.services.push_back(
        makeService(std::make_shared<VirtualMachineProvider>(layout, socketPath, settings), identity));
    result.services.push_back(makeService(std::make_shared<VirtualMachineRegistrationProvider>(), identity));
    return result;
}

}  // namespace tesk::server
