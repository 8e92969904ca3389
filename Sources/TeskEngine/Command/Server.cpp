/*
 * Registers, unregisters and reports on the engine's launch agent through the platform's service
 * manager. The three subcommands address the same agent by name, and each looks it up again when
 * it runs. Only the status command also contacts the server itself, and it does so only when the
 * agent is enabled.
 */
#include <iostream>

#include "Platform/ServiceManagement/SMAppService.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Command/ServerStatusError.hpp"

namespace tesk::cli::Command {

namespace {

platform::SMAppService agentService() { return platform::SMAppService::agent(Server::launchAgentName); }

void status(const EngineLayout& layout) {
    auto value = agentService().status();
    switch (value) {
        case platform::SMAppService::Status::notRegistered:
            std::cout << "Service not registered" << std::endl;
            return;
        case platform::SMAppService::Status::enabled: {
            std::cout << "Service enabled" << std::endl;
            const auto& socketPath = layout.get().socketPath;
            // Enabled describes the registration, not whether the server answers, so the socket is
            // checked as well. A failed check throws after "Service enabled" has been printed and
            // before the listening line.
            SystemService::validateServerRunning(socketPath);
            std::cout << "Server listening on " << socketPath << std::endl;
            return;
        }
        case platform::SMAppService::Status::notFound:
            throw ServerStatusError::notFound();
        default:
            // The number is passed along so that the error text can name a state this switch does
            // not cover.
            throw ServerStatusError::unknown(static_cast<int>(value));
    }
}

}  // namespace

void Server::configure(CLI::App& parent, Registry& registry) {
    auto* server = parent.add_subcommand("server", "Manage the Tesk Engine server.");
    server->set_help_flag("-h,--help", "Show help information.");
    auto* start = server->add_subcommand("start", "Start the Tesk Engine server");
    auto* stop = server->add_subcommand("stop", "Stop the Tesk Engine server");
    auto* statusCommand = server->add_subcommand("status", "Display the status of the Tesk Engine server");
    for (auto* c : {start, stop, statusCommand}) c->set_help_flag("-h,--help", "Show help information.");
    registry.setProcessAction(start, [&layout = registry.layout()] {
        // The engine's trees exist (private to an ordinary user) before the
        // service manager opens the server's log inside them.
        (void)layout.get();
        agentService().registerService();
    });
    registry.setProcessAction(stop, [] { agentService().unregister(); });
    // This passes the layout itself, not the resolved configuration, so an unregistered service is
    // reported without resolving anything.
    registry.setProcessAction(statusCommand, [&layout = registry.layout()] { status(layout); });
}

}  // namespace tesk::cli::Command
