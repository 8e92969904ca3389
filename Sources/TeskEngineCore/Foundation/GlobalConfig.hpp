#pragma once

// The process-wide directory layout and engine socket path, derived once from
// the environment, plus raw accessors of the shared environment variables.
// Each program's entry resolves it and hands it to the code that needs it.

#include <filesystem>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// An engine directory could not be made. The message is the whole line the
// programs print, "error creating data directories: <error>", before they
// exit with status 1.
class GlobalConfigError : public TeskEngineError {
public:
    explicit GlobalConfigError(std::string detail) : detail_(std::move(detail)) {}
    std::string errorMessage() const override { return "error creating data directories: " + detail_; }

private:
    std::string detail_;
};

class GlobalConfig {
public:
    // The programs' own, of the environment's layout: created on first use,
    // exactly once per process. When it cannot be created it throws
    // GlobalConfigError and a later call tries again.
    static const GlobalConfig& shared();

    const std::filesystem::path teskDirURL;
    const std::filesystem::path dataDirURL;
    const std::filesystem::path imageDirURL;
    const std::filesystem::path ipswDirURL;
    const std::filesystem::path tmpDirURL;
    const std::filesystem::path runDirURL;
    const std::filesystem::path logDirURL;
    const std::filesystem::path vmLogDirURL;
    const std::string socketPath;

    // The layout without touching the disk, for a given set of variables.
    struct Layout {
        std::filesystem::path teskDir, dataDir, imageDir, ipswDir, tmpDir, runDir, logDir, vmLogDir;
        std::string socketPath;
    };
    static Layout layoutFor(const std::filesystem::path& home, const std::optional<std::string>& xdgDataHome,
                            const std::optional<std::string>& xdgStateHome,
                            const std::optional<std::string>& socketPath);
    // The layout named by HOME, XDG_DATA_HOME, XDG_STATE_HOME and
    // TESK_ENGINE_SOCK, read now; the disk is not touched.
    static Layout environmentLayout();
    // The current user's home directory: $HOME when set and not empty, else
    // the user database entry.
    static std::filesystem::path homeDirectory();

    // The configuration of these directories. Creates every engine
    // directory (the engine's own tree private to the user unless run by
    // root); throws GlobalConfigError when one cannot be created.
    explicit GlobalConfig(const Layout& layout);

    // Raw values, read at each call: nullopt when unset, the value (possibly
    // empty) otherwise.
    struct Environment {
        struct Keys {
            static constexpr const char* xdgDataHome = "XDG_DATA_HOME";
            static constexpr const char* xdgStateHome = "XDG_STATE_HOME";
            static constexpr const char* socketPath = "TESK_ENGINE_SOCK";
            static constexpr const char* vmUser = "TESK_ENGINE_VIRTUAL_MACHINE_USER";
            static constexpr const char* sentryDSN = "TESK_ENGINE_SENTRY_DSN";
            static constexpr const char* sentryDebug = "SENTRY_DEBUG";
            static constexpr const char* teskEnvironment = "TESK_ENVIRONMENT";
            static constexpr const char* teskCluster = "TESK_CLUSTER";
            static constexpr const char* teskCustomer = "TESK_CUSTOMER";
            static constexpr const char* dhcpLeaseTime = "TESK_ENGINE_DHCP_LEASE_TIME";
            static constexpr const char* vmStartTimeout = "TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT";
        };
        static std::optional<std::string> value(const char* key);
        static std::optional<std::string> xdgDataHome() { return value(Keys::xdgDataHome); }
        static std::optional<std::string> xdgStateHome() { return value(Keys::xdgStateHome); }
        static std::optional<std::string> socketPath() { return value(Keys::socketPath); }
        static std::optional<std::string> vmUser() { return value(Keys::vmUser); }
        static std::optional<std::string> sentryDSN() { return value(Keys::sentryDSN); }
        static std::optional<std::string> sentryDebug() { return value(Keys::sentryDebug); }
        static std::optional<std::string> teskEnvironment() { return value(Keys::teskEnvironment); }
        static std::optional<std::string> teskCluster() { return value(Keys::teskCluster); }
        static std::optional<std::string> teskCustomer() { return value(Keys::teskCustomer); }
        static std::optional<std::string> dhcpLeaseTime() { return value(Keys::dhcpLeaseTime); }
        static std::optional<std::string> vmStartTimeout() { return value(Keys::vmStartTimeout); }
    };

    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;
};

}  // namespace tesk
