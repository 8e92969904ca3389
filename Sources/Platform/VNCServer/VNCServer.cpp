/*
 * Serves one painted still frame through LibVNCServer. Starting builds a State with the screen,
 * the frame, the password list and the thread that pumps the library's events, and stores it in
 * state_ only once the port is bound. Stopping ends the thread first and then destroys the State,
 * which shuts the screen down and frees the frame.
 */
#include "Platform/VNCServer/VNCServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <rfb/rfb.h>

namespace tesk::platform {

namespace {

// The library's own progress lines would land in the runner's output.
void quiet(const char*, ...) {}

void silenceLibrary() {
    static std::once_flag once;
    // The two log hooks are globals of the library, so setting them once covers every server in
    // the process.
    std::call_once(once, [] {
        rfbLog = quiet;
        rfbErr = quiet;
    });
}

// Colour bands over a vertical ramp: never black, and each size looks
// different enough for a client to tell it got the whole frame.
void paint(char* frame, int width, int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = reinterpret_cast<unsigned char*>(frame) + (static_cast<size_t>(y) * width + x) * 4;
            // Bands run from 0 to 5 and levels from 96 to 254. At 1024x768, x = 512 gives band 3
            // and y = 384 gives level 175, so the first two bytes are 175 and the third is 160.
            int band = (x * 6) / (width > 0 ? width : 1);
            int level = 96 + (y * 159) / (height > 0 ? height : 1);
            p[0] = static_cast<unsigned char>((band & 1) ? level : 48);
            p[1] = static_cast<unsigned char>((band & 2) ? level : 48);
            p[2] = static_cast<unsigned char>((band & 4) ? level : 160);
            p[3] = 0;
        }
    }
}

}  // namespace

// Stays at one heap address, because the screen holds raw pointers to its frame, password list and
// loopback text.
struct VNCServer::State {
    rfbScreenInfoPtr screen = nullptr;
    char* frame = nullptr;
    // The null second entry ends the list for rfbCheckPasswordByList.
    char* passwords[2] = {nullptr, nullptr};
    std::string password;
    std::string ipv6Loopback = "::1";
    std::atomic<bool> running{false};
    std::thread loop;

    ~State() {
        if (screen) {
            rfbShutdownServer(screen, TRUE);
            // The frame comes from malloc in start and belongs to State, so the screen gives it up
            // before the cleanup.
            screen->frameBuffer = nullptr;
            rfbScreenCleanup(screen);
        }
        std::free(frame);
    }
};

VNCServer::VNCServer(uint16_t port, std::string password) : port_(port), password_(std::move(password)) {
    if (password_.empty()) throw std::invalid_argument("a VNC server needs a password");
    if (password_.size() > 8) password_.resize(8);
}

VNCServer::~VNCServer() { stop(); }

void VNCServer::setDisplay(Display display) { display_ = display; }

void VNCServer::start() {
    if (state_) return;
    silenceLibrary();
    if (display_.width <= 0 || display_.height <= 0) throw std::runtime_error("VNC display has no size");
    auto state = std::make_unique<State>();
    int argc = 0;
    state->screen = rfbGetScreen(&argc, nullptr, display_.width, display_.height, 8, 3, 4);
    if (!state->screen) throw std::runtime_error("VNC server could not be created");
    rfbScreenInfoPtr screen = state->screen;
    state->frame = static_cast<char*>(std::malloc(static_cast<size_t>(display_.width) * display_.height * 4));
    if (!state->frame) throw std::runtime_error("VNC display could not be allocated");
    paint(state->frame, display_.width, display_.height);
    screen->frameBuffer = state->frame;
    screen->desktopName = "Tesk Engine VM";
    screen->alwaysShared = TRUE;
    // VNC authentication only, never None: the library offers None exactly
    // when no password data is set.
    state->password = password_;
    state->passwords[0] = state->password.data();
    screen->authPasswdData = state->passwords;
    screen->passwordCheck = rfbCheckPasswordByList;
    // Loopback only, both families; no HTTP or UDP listeners.
    screen->autoPort = FALSE;
    screen->port = port_;
    screen->ipv6port = port_;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->listen6Interface = state->ipv6Loopback.data();
    screen->httpDir = nullptr;
    screen->httpPort = 0;
    screen->http6Port = 0;
    screen->permitFileTransfer = FALSE;
    rfbInitServer(screen);
    // rfbInitServer returns nothing, so the socket shows whether the bind worked. A throw destroys
    // the local State and leaves state_ empty, so start can be called again.
    if (screen->listenSock == RFB_INVALID_SOCKET)
        throw std::runtime_error("VNC server cannot listen on port " + std::to_string(port_));
    state->running = true;
    State* raw = state.get();
    state->loop = std::thread([raw] {
        while (raw->running && rfbIsActive(raw->screen)) rfbProcessEvents(raw->screen, 50000);
    });
    state_ = std::move(state);
}

void VNCServer::stop() {
    if (!state_) return;
    // An idle loop waits up to 50000 microseconds, so it sees the flag within about 50 ms. The
    // join must precede the reset, as the thread still uses the screen.
    state_->running = false;
    if (state_->loop.joinable()) state_->loop.join();
    state_.reset();
}

bool VNCServer::isRunning() const { return state_ != nullptr; }

}  // namespace tesk::platform
