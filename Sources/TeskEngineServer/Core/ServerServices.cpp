/*
 * Builds the list of services the server registers with gRPC: one around a new SystemProvider,
 * then one around a new ImageProvider.
 */
#include "TeskEngineServer/Core/ServerServices.hpp"

#include "TeskEngineServer/Providers/ImageProvider.hpp"
#include "TeskEngineServer/Providers/SystemProvider.hpp"

namespace tesk {

ServerServices ServerServices::make(const std::string& /*socketPath*/) {
    ServerServices result;
    result.services.push_back(makeService(std::make_shared<SystemProvider>()));
    result.services.push_back(makeService(std::make_shared<ImageProvider>()));
    return result;
}

}  // namespace tesk
