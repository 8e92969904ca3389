/*
 * Brings the server up in a fixed order, then hands control to the root command, whose result is
 * the exit status. The directory layout is resolved first, because logging and the directory
 * hand-over take their paths from it; logging follows, since the later steps report through it.
 * Run as root with a machine user set, it also looks up that user's group, opens the engine
 * directories to it, shares the network state and sets the lease time. A failed lookup or
 * directory hand-over ends the process, while trouble with the network state is logged and the
 * start goes on.
 */
#include "TeskEngineServer/Core/Main.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "Platform/SystemConfiguration/SCPreferences.hpp"
#include "Platform/Virtualization/VZSettings.hpp"
#include "Platform/Virtualization/VZSimulatedNetwork.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Sentry/SentryConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/VM/MachineSettings.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"

namespace tesk::server {

int Main::main(int argc, char** argv, const ServerSettings& settings, TeskEngineServer::ServiceMaker makeServices) {
    // The one read of the process's layout; everything below gets it from here.
    const GlobalConfig* resolved = nullptr;
    try {
        resolved = &GlobalConfig::shared();
    } catch (const GlobalConfigError& e) {
        // The logger is not set up yet, so the message goes straight to standard error.
        std::cerr << e.errorMessage() << std::endl;
        return 1;
    }
    const GlobalConfig& layout = *resolved;
    MachineSettings::setFallbackDataDirURL(layout.dataDirURL);
    const std::optional<std::string>& machineUser = settings.machineUser;
    if (auto dsn = GlobalConfig::Environment::sentryDSN()) SentryConfig::configure(*dsn);
    auto logger = TeskEngineServer::startLogging(layout);
    TeskEngineCoreLogger::shared().setLogger(logger);
    // The settings were read before there was a logger, so their warnings were kept until this
    // point.
    for (const auto& warning : settings.warnings) logger->warning(warning);

    if (::getuid() == 0) {
        if (const auto& user = machineUser) {
            struct passwd entry {};
            struct passwd* pw = nullptr;
            std::vector<char> buffer(16384);
            int rc = 0;
            // ERANGE means that the entry did not fit: the buffer doubles from 16 KiB, at most six
            // times, up to 1 MiB. An ERANGE at that size ends the loop and is reported below.
            while ((rc = ::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &pw)) == ERANGE &&
                   buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
            }
            if (!pw) {
                // No entry is no error of the lookup: errno would read "Success".
                const std::string reason =
                    rc == 0 || rc == ENOENT ? "the user does not exist" : errnoText(rc);
                logger->critical("cannot get gid for " + *user + ": error: " + reason);
                std::exit(1);
            }
            changeDirectoryPermissionsOrDie(layout, pw->pw_gid);
            shareNetworkState(pw->pw_gid);
            setDHCPLeaseTime();
        }
    }
    return TeskEngineServer::parseAndRun(layout, machineUser, argc, argv, std::move(makeServices));
}

void Main::changeDirectoryPermissionsOrDie(const GlobalConfig& layout, uint32_t gid) {
    auto logger = TeskEngineServer::logger();
    auto handOver = [&](const std::filesystem::path& dir, mode_t mode) {
        std::string path = dir.string();
        // Owner before mode: the other way round, 0770 would open the directory to its former
        // group for a moment.
        if (::chown(path.c_str(), 0, gid) != 0) {
            logger->critical("cannot chown path: " + path + " error: " + errnoText());
            std::exit(1);
        }
        if (::chmod(path.c_str(), mode) != 0) {
            logger->critical("cannot chmod path: " + path + " error: " + errnoText());
            std::exit(1);
        }
    };
    // The directories the runner walks through as the machine user: the
    // group passes and lists, it writes only in the directories below, so it
    // can neither swap one of those for a link nor replace the server's own
    // log (beside vm/ in the log directory). Set here, not left to the umask
    // the server was started with.
    for (const auto& top : {layout.teskDirURL, layout.logDirURL.parent_path(), layout.logDirURL}) {
        handOver(top, 0750);
    }
    for (const auto* dir : {&layout.dataDirURL, &layout.imageDirURL, &layout.ipswDirURL, &layout.tmpDirURL,
                            &layout.runDirURL, &layout.vmLogDirURL}) {
        handOver(*dir, 0770);
    }
}

void Main::shareNetworkState(uint32_t gid) {
    try {
        platform::VZSimulatedNetwork::prepareForGroup(platform::VZSettings::current(), gid);
    } catch (const std::exception& e) {
        // The machines still run; they show no address.
        TeskEngineServer::logger()->error("cannot share the simulated network's state with the machine user: " +
                                          std::string(e.what()));
    }
}

// "+3600" gives 3600 and "-5" gives -5, while a lone sign, a blank or "12s" gives nothing. The
// range is checked here, but whether a negative number makes sense is not.
std::optional<int32_t> Main::parseLeaseTime(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int64_t magnitude = 0;
    for (char c : s) {
        magnitude = magnitude * 10 + (c - '0');
        // Tested after each digit, so that a long run of digits cannot overflow the 64-bit sum.
        // The bound is 2147483648, one above INT32_MAX, to let -2147483648 through; without the
        // minus sign the range check below refuses it.
        if (magnitude > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

void Main::setDHCPLeaseTime() {
    auto prefs = platform::SCPreferences::create(preferencesClientName, internetSharingPreferences);
    if (!prefs) return;
    auto raw = GlobalConfig::Environment::dhcpLeaseTime();
    // An unset, empty or unparsable value leaves the preferences as they are; no default is
    // written in its place.
    if (!raw || raw->empty()) return;
    auto seconds = parseLeaseTime(*raw);
    if (!seconds) return;
    // The value handed over is a dictionary with the lease time as its one entry, stored as a
    // 32-bit number.
    prefs->setValue(bootpdKey, platform::PlistDictionary{{leaseTimeKey, platform::PlistValue(*seconds)}});
    prefs->commitChanges();
}

}  // namespace tesk::server
