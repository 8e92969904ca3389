#pragma once

// The services the engine server registers on its gRPC server, in order:
// the program's wiring, above the providers it builds; the server gets it
// from the program's entry.

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/impl/codegen/service_type.h>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"

namespace tesk::server {

struct ServerServices {
    std::vector<std::unique_ptr<grpc::Service>> services;

    // The system, image, machine and registration services, the image and
    // machine calls traced, the machines in the layout's directories. The
    // socket path is the one runners are told to use; the settings are those
    // the entry read.
    static ServerServices make(const GlobalConfig& layout, const std::string& socketPath,
                               const ServerSettings& settings);
};

}  // namespace tesk::server
