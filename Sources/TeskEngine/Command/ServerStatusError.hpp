#pragma once

// What `server status` reports for a login-item state that is neither
// registered nor missing-by-choice; printed after "Error: " and the CLI
// exits with status 1.
//   notFound  the service's registration cannot be found
//   unknown   a state the platform reports that the CLI does not know

#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::cli::Command {

class ServerStatusError : public TeskEngineError {
public:
    enum class Kind { notFound, unknown };
    static ServerStatusError notFound() { return ServerStatusError(Kind::notFound, 0); }
    static ServerStatusError unknown(int value) { return ServerStatusError(Kind::unknown, value); }

    std::string errorMessage() const override {
        if (kind == Kind::notFound)
            return "Service not found. Run 'tesk-engine server start' to register the service";
        return "Unknown status: " + std::to_string(value);
    }

    Kind kind;
    int value;

private:
    ServerStatusError(Kind kind, int value) : kind(kind), value(value) {}
};

}  // namespace tesk::cli::Command
