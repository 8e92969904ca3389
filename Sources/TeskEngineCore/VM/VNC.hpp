#pragma once

// The VNC server of a running machine, on the platform's VNC server. Clients
// must authenticate with the VNC password of the engine directory's
// "vnc-password" file; without a usable file no server runs (an error line
// is logged) and the machine runs on without VNC. Listens on loopback only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk {

namespace platform {
class VNCServer;
class VZVirtualMachine;
}  // namespace platform

class VNCProtocol {
public:
    virtual ~VNCProtocol() = default;
    virtual void start(platform::VZVirtualMachine& virtualMachine) = 0;
    virtual void stop() = 0;
};

class VNC : public VNCProtocol {
public:
    static constexpr const char* passwordFileName = "vnc-password";

    // Builds the server with the password of the file; does not start it,
    // does not fail.
    VNC(uint16_t port, const std::filesystem::path& passwordFile);
    ~VNC() override;  // stops the server
    VNC(const VNC&) = delete;
    VNC& operator=(const VNC&) = delete;

    uint16_t port() const { return port_; }
    // Serves the machine's display. Without a password nothing is started.
    void start(platform::VZVirtualMachine& virtualMachine) override;
    void stop() override;
    bool isListening() const;

    // The first 8 bytes of the password file (a final line end left aside),
    // or nullopt with the reason when the file is missing, not a regular
    // file, a link, open to others or empty.
    struct PasswordResult {
        std::optional<std::string> password;
        std::string problem;
    };
    static PasswordResult readPassword(const std::filesystem::path& file);
    static std::filesystem::path passwordFile(const GlobalConfig& layout);  // in the engine directory

private:
    uint16_t port_;
    std::unique_ptr<platform::VNCServer> vnc_;
};

}  // namespace tesk
