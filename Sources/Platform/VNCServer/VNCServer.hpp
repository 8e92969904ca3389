#pragma once

// Stand-in for the platform's private VNC server of a virtual machine: it
// serves a machine's display on a TCP port to clients that pass VNC
// authentication. Listens on loopback only (IPv4 and IPv6).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tesk::platform {

class VNCServer {
public:
    // What the server shows: the display's size in pixels.
    struct Display {
        int width = 0;
        int height = 0;
    };

    // password: VNC authentication uses its first 8 bytes; it must not be empty.
    VNCServer(uint16_t port, std::string password);
    ~VNCServer();  // stops the server
    VNCServer(const VNCServer&) = delete;
    VNCServer& operator=(const VNCServer&) = delete;

    // The display to serve (the machine's first graphics display).
    void setDisplay(Display display);
    // Begins listening and serving; throws std::runtime_error when the port
    // cannot be bound.
    void start();
    void stop();
    bool isRunning() const;
    uint16_t port() const { return port_; }

    struct State;

private:
    uint16_t port_;
    std::string password_;
    Display display_{1024, 768};
    std::unique_ptr<State> state_;
};

}  // namespace tesk::platform
