#include "TeskEngineServer/ServerServices.hpp"

#include "TeskEngineServer/Providers/ImageProvider.hpp"
#include "TeskEngineServer/Providers/SystemProvider.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"
#include "TeskEngineServer/Providers/VirtualMachineRegistrationProvider.hpp"

namespace tesk::server {

ServerServices ServerServices::make(const GlobalConfig& layout, const std::string& socketPath,
                                   const ServerSettings& settings) {
    ServerServices result;
    result.services.push_back(makeService(std::make_shared<SystemProvider>()));
    result.services.push_back(makeService(std::make_shared<ImageProvider>(layout, settings)));
    result.services.push_back(makeService(std::make_shared<VirtualMachineProvider>(layout, socketPath, settings)));
    result.services.push_back(makeService(std::make_shared<VirtualMachineRegistrationProvider>()));
    return result;
}

}  // namespace tesk::server
