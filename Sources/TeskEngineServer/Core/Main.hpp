#pragma once

// The engine server's start-up: configuration, error reporting, logging, the
// hand-over of the engine directories to the machine user's group and the
// host's DHCP lease time when running as root, then the root command.

#include <cstdint>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"

namespace tesk::server {

struct Main {
    static constexpr const char* internetSharingPreferences = "com.apple.InternetSharing.default.plist";
    static constexpr const char* preferencesClientName = "com.tesk-engine.runvz";
    static constexpr const char* bootpdKey = "bootpd";
    static constexpr const char* leaseTimeKey = "DHCPLeaseTimeSecs";

    // The settings are those the program's entry read, the services those
    // its wiring makes.
    static int main(int argc, char** argv, const ServerSettings& settings, TeskEngineServer::ServiceMaker makeServices);

    // Gives the directories that hold other engine directories (tesk/ of
    // the data and of the state home, and the log directory, which holds
    // vm/ and the server's own log) to root and the group with mode 0750,
    // and each engine directory the machine user writes in with mode 0770,
    // or logs the failure at critical and exits with status 1.
    static void changeDirectoryPermissionsOrDie(const GlobalConfig& layout, uint32_t gid);

    // Hands the simulated network's state directory to the machine user's
    // group (0770 root:group), where that user's runners keep the leases;
    // logs a failure at error and goes on.
    static void shareNetworkState(uint32_t gid);

    // Writes TESK_ENGINE_DHCP_LEASE_TIME into the Internet Sharing preferences;
    // does nothing, silently, when it cannot.
    static void setDHCPLeaseTime();

    // A decimal signed 32-bit integer: optional sign, digits only, no blanks.
    static std::optional<int32_t> parseLeaseTime(const std::string& text);
};

}  // namespace tesk::server
