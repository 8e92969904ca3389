/*
 * Runs the simulated machines of the runtime tests and reads back what their guests did.
 * RuntimeTest::SetUp clears the platform home and resets the settings before it starts the main
 * run loop on its own thread; TearDown ends the loop before it drops the settings override. A test
 * writes a bundle, turns it into a core, and then follows the guest through its event file, which
 * the event helpers reread on each call, or through its control socket. RecordingDelegate shares
 * its counters between threads under one mutex, and CapturedFd redirects a descriptor into a
 * temporary file for as long as it lives.
 */
#include "RuntimeTestSupport.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace tesk::runtimetest {

namespace fs = std::filesystem;
using platform::RunLoop;
using platform::VZSettings;
using platform::VZSimulatedGuest;

MainLoopThread::MainLoopThread() {
    thread_ = std::thread([] { RunLoop::main().run(); });
    // Tasks posted before the loop runs wait for it, so no handshake is needed.
}

MainLoopThread::~MainLoopThread() {
    // The stop has to come before the join, since the thread only ends once run() returns.
    RunLoop::main().stop();
    thread_.join();
}

// The settings are built from these members alone, so a member given in an earlier call is not
// carried over.
void setSettings(const json& members) {
    VZSettings::setOverride(VZSettings::fromJSON(members));
}

VMRuntimeConfiguration makeInstalledBundle(const std::string& name, std::optional<std::string> osVersion) {
    VMRuntimeConfiguration configuration(name);
    fs::create_directories(configuration.vmDataDirURL);
    ImageMetadata identity(platform::VZMacHardwareModel(2).dataRepresentation(),
                           platform::VZMacMachineIdentifier().dataRepresentation());
    identity.save(configuration.vmDataDirURL / "metadata.json");
    VMUtil::createVMDisk(configuration.diskURL(), 1);
    // Without a version the disk stays unmarked, although the configuration below still says
    // installed.
    if (osVersion) VZSimulatedGuest::markDiskInstalled(configuration.diskURL(), {{"osVersion", *osVersion}});
    configuration.installed = true;
    configuration.save();
    return configuration;
}

std::shared_ptr<VirtualMachineCore> makeCore(const VMRuntimeConfiguration& configuration,
                                             std::shared_ptr<VirtualMachineCore::Delegate> delegate) {
    return VirtualMachineCore::create(configuration, ImageMetadata::read(configuration.vmDataDirURL / "metadata.json"),
                                      std::move(delegate));
}

std::vector<json> guestEvents(const std::string& name) {
    std::vector<json> events;
    std::istringstream lines(test::readFile(VZSimulatedGuest::eventsURL(name)));
    for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions lets a line that is not whole JSON, such as one caught half
        // written, be skipped.
        auto event = json::parse(line, nullptr, false);
        if (!event.is_discarded()) events.push_back(event);
    }
    return events;
}

// Adds the test failure itself when the limit passes, so a caller needs the result only to decide
// whether to go on.
bool waitForGuestEvent(const std::string& name, const std::function<bool(const json&)>& match,
                       std::chrono::milliseconds limit) {
    bool found = test::eventually(
        [&] {
            for (const auto& event : guestEvents(name)) {
                if (match(event)) return true;
            }
            return false;
        },
        limit);
    if (!found) {
        std::string seen;
        for (const auto& event : guestEvents(name)) seen += event.dump() + "\n";
        ADD_FAILURE() << "guest events of " << name << ":\n" << seen;
    }
    return found;
}

bool waitUntilReady(const std::string& name, const platform::VZVirtualMachine& machine) {
    auto pid = machine.guestProcessIdentifier();
    // Fails at once here, since no event could match a missing process id.
    if (!pid) {
        ADD_FAILURE() << name << " has no guest process";
        return false;
    }
    // The events of an earlier boot may still be there until the new guest
    // starts its file.
    return waitForGuestEvent(name, [&](const json& e) { return e["event"] == "ready" && e["pid"] == *pid; });
}

std::vector<json> receivedByGuest(const std::string& name, std::optional<int> port) {
    std::vector<json> out;
    for (const auto& event : guestEvents(name)) {
        if (event.value("event", "") != "received") continue;
        // The default of -1 keeps an event without a port from matching a requested port such as
        // 5000.
        if (port && event.value("port", -1) != *port) continue;
        out.push_back(event["message"]);
    }
    return out;
}

// Opens a new connection for each command and reads up to the first newline. Failures come back in
// the shape of a reply, with ok false and an error text, so callers check a single form.
json guestCommand(const std::string& name, const json& command) {
    const auto path = VZSimulatedGuest::controlSocketURL(name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the byte held back keep the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {{"ok", false}, {"error", "cannot connect to " + path.string()}};
    }
    std::string line = command.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    ::close(fd);
    auto parsed = json::parse(reply, nullptr, false);
    // An empty reply does not parse either, so a connection closed without an answer ends up here.
    return parsed.is_discarded() ? json{{"ok", false}, {"error", "no reply"}} : parsed;
}

void RecordingDelegate::guestDidStop(platform::VZVirtualMachine&) {
    std::lock_guard lock(mutex_);
    ++guestStops_;
    cv_.notify_all();
}

void RecordingDelegate::didStopWithError(platform::VZVirtualMachine&, const platform::VZError& error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error.localizedDescription());
    cv_.notify_all();
}

// Counts stops and errors together since the delegate was made, not since this call: one stop and
// one error already satisfy a count of 2.
bool RecordingDelegate::waitForCalls(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return guestStops_ + errors_.size() >= count; });
}

int RecordingDelegate::guestStops() const {
    std::lock_guard lock(mutex_);
    return guestStops_;
}

std::vector<std::string> RecordingDelegate::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

CapturedFd::CapturedFd(int fd) : fd_(fd) {
    char name[] = "/tmp/tesk-captured-XXXXXX";
    int file = ::mkstemp(name);
    path_ = name;
    ::fflush(nullptr);
    // Keeps the old target open so that the destructor can put it back.
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
}

CapturedFd::~CapturedFd() {
    ::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::unlink(path_.c_str());
}

// Reads the file as it stands; text still in a stdio buffer appears only after a flush.
std::string CapturedFd::text() const { return test::readFile(path_); }

// The listing includes the descriptor that reads the directory, so compare two counts rather than
// rely on one.
size_t openFileCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

void RuntimeTest::SetUp() {
    vmtest::VMTest::SetUp();
    std::error_code ec;
    fs::remove_all(platform::platformHome(), ec);
    setSettings(json::object());
    mainLoop.emplace();
}

void RuntimeTest::TearDown() {
    // The loop ends first, so its tasks do not see the settings change under them.
    mainLoop.reset();
    VZSettings::setOverride(std::nullopt);
}

}  // namespace tesk::runtimetest
