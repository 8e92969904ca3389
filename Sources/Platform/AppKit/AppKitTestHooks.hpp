#pragma once

// Test hooks of the window stand-in, off unless the platform home's
// appkit.json names them:
//   "snapshotFile": a JSON picture of the application (windows, menu, and
//     what other parts register), replaced atomically after each main-loop
//     turn that changed it;
//   "controlFIFO": a FIFO of one command per line, each run on the main
//     thread along the path a user's action takes:
//     close <id>, miniaturize <id>, deminiaturize <id>, fullscreen <id>,
//     reopen, quit, menu <title>.
// The FIFO must be the process user's own, mode 0600, and is opened without
// following links; otherwise the control hook stays off.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::platform {

class AppKitTestHooks {
public:
    static constexpr const char* settingsFile = "appkit.json";

    static AppKitTestHooks& shared();

    // Reads the settings and starts what they name; later calls do nothing.
    // A control FIFO that fails the checks is reported on standard error.
    void start();

    // Something in the picture changed: write it on the next turn.
    void markDirty();
    // Adds a section to the picture under the key.
    void addSnapshotProvider(const std::string& key, std::function<nlohmann::json()> provider);
    nlohmann::json snapshot() const;
    void writeSnapshotNow();

    // Runs one control command (on the main thread); false when unknown.
    bool handleCommand(const std::string& line);

    // Checks an opened FIFO against the rule above; the error text when it
    // fails.
    static std::optional<std::string> checkControlFIFO(int fd);

private:
    AppKitTestHooks() = default;
    void readControl(int fd);

    mutable std::mutex mutex_;
    bool started_ = false;
    std::optional<std::filesystem::path> snapshotFile_;
    bool flushPending_ = false;
    std::string lastWritten_;
    uint64_t commandsHandled_ = 0;
    std::map<std::string, std::function<nlohmann::json()>> providers_;
};

}  // namespace tesk::platform
