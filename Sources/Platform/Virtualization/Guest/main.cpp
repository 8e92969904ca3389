// The simulated guest of a virtual machine. The machine starts it with its
// console ports on fds 3 and up (port i: read 3+2i, write 4+2i), the read
// end of a lifeline pipe after them and /dev/null on 0 to 2. It runs the
// guest tools' side of the console protocol as its script says, records what
// it receives in its event file and takes commands on its control socket
// (see VZSimulatedGuest.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Posix/SystemCalls.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"

using nlohmann::json;
using tesk::platform::retryOnInterrupt;
using tesk::platform::writeAll;
using tesk::platform::VZSimulatedGuest;

namespace {

// Hands over each complete top-level JSON object of a byte stream; bytes
// between objects are counted as stray.
class ObjectScanner {
public:
    // Keeps its place between calls, so an object may arrive over several reads. For x{"a":"}"} it
    // returns 1 for the x and hands over the object once, at the last brace: the brace inside the
    // string does not change the depth.
    template <typename OnObject>
    size_t feed(const char* data, size_t size, OnObject onObject) {
        size_t stray = 0;
        for (size_t i = 0; i < size; ++i) {
            char c = data[i];
            // Outside an object only an opening brace counts, so a stray closing bracket cannot
            // drive the depth below zero.
            if (depth_ == 0) {
                if (c != '{') {
                    ++stray;
                    continue;
                }
                current_.clear();
            }
            current_.push_back(c);
            if (inString_) {
                // The character after a backslash is passed over, so an escaped quote does not end
                // the string.
                if (escape_) {
                    escape_ = false;
                } else if (c == '\\') {
                    escape_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
                continue;
            }
            if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                // Square and curly brackets share one counter; whether they pair up properly is
                // left to the JSON parser in received.
                if (--depth_ == 0) onObject(current_);
            }
        }
        return stray;
    }

private:
    std::string current_;
    int depth_ = 0;
    bool inString_ = false;
    bool escape_ = false;
};

struct Port {
    int readFd;
    int writeFd;
    ObjectScanner scanner;
    // Set by the first send, so the "garbageFirst" noise goes out once per port.
    bool wrote = false;
    // Cleared at end of input or on a read error; the event loop then stops polling the port.
    bool open = true;
};

// The guest's whole state, used by a single thread. The event loop passes console input to
// received and control lines to command; both may write to the ports, and both record events. spec
// is what the machine passed, and script is its "guest" part, which steers the behaviour.
struct Guest {
    json spec;
    json script;
    std::vector<Port> ports;
    int eventsFd = -1;
    std::filesystem::path socketPath;
    // Indices into ports, -1 until startTools sets them.
    int daemonPort = -1;
    int agentPort = -1;
    bool agentClipboard = false;

    // A missing or null key, or a value that does not convert to T, gives the fallback instead of
    // an exception.
    template <typename T>
    T setting(const char* key, T fallback) const {
        auto it = script.find(key);
        if (it == script.end() || it->is_null()) return fallback;
        try {
            return it->get<T>();
        } catch (const json::exception&) {
            return fallback;
        }
    }

    // Only the boolean true turns a fault on; 1 or "true" leaves it off.
    bool fault(const char* key) const {
        auto faults = script.find("faults");
        if (faults == script.end() || !faults->is_object()) return false;
        auto it = faults->find(key);
        return it != faults->end() && it->is_boolean() && it->get<bool>();
    }

    // Writes one compact JSON object per line, each in a single write. Without an event file it
    // does nothing, and a failed write is ignored.
    void event(json object) {
        if (eventsFd < 0) return;
        // Invalid UTF-8 is swapped for a replacement character; the default handler would throw.
        std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        (void)!::write(eventsFd, line.data(), line.size());
    }

    static void pause(long milliseconds) {
        // An interrupted nanosleep stores the time left in ts, so the retry sleeps only the rest.
        // 1500 ms becomes 1 s and 500000000 ns.
        timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
        (void)retryOnInterrupt([&] { return ::nanosleep(&ts, &ts); });
    }

    // One write per message, or two messages per write with "twoPerWrite";
    // "splitWrites" cuts every write in two; "garbageFirst" sends noise
    // before a port's first message.
    void send(int index, const std::vector<json>& messages) {
        if (index < 0 || index >= static_cast<int>(ports.size())) return;
        auto& port = ports[index];
        if (!port.wrote && fault("garbageFirst")) writeAll(port.writeFd, "garbage\x01\x02]}\n");
        port.wrote = true;
        std::vector<std::string> writes;
        // True while the last write has room for a second message. With "twoPerWrite", three
        // messages make two writes: the first two joined, the third alone.
        bool pairOpen = false;
        for (const auto& message : messages) {
            std::string text = message.dump();
            if (fault("twoPerWrite") && pairOpen) {
                writes.back() += text;
                pairOpen = false;
            } else {
                writes.push_back(text);
                pairOpen = true;
            }
            event({{"event", "sent"}, {"port", index}, {"message", message}});
        }
        for (const auto& bytes : writes) {
            // A single byte cannot be cut. Otherwise the first part is half the size rounded down,
            // so 11 bytes go out as 5 and then 6, with a pause between.
            if (fault("splitWrites") && bytes.size() > 1) {
                writeAll(port.writeFd, bytes.substr(0, bytes.size() / 2));
                // Used unless "splitDelayMs" is a non-negative integer; -5 or "50" keeps these 20
                // ms.
                long delay = 20;
                auto faults = script.find("faults");
                if (faults != script.end() && faults->is_object() && faults->contains("splitDelayMs") &&
                    (*faults)["splitDelayMs"].is_number_unsigned()) {
                    delay = (*faults)["splitDelayMs"].get<long>();
                }
                pause(delay);
                writeAll(port.writeFd, bytes.substr(bytes.size() / 2));
            } else {
                writeAll(port.writeFd, bytes);
            }
        }
    }

    // Records the boot event in any case. A recovery boot, a disk with nothing installed or
    // "tools" set to false ends it there: no message goes out and both port indices stay -1.
    void startTools() {
        const bool recovery = spec.value("recovery", false);
        auto disk = VZSimulatedGuest::installedDiskContents(spec.value("disk", ""));
        event({{"event", "boot"}, {"recovery", recovery}, {"installed", disk.has_value()},
               {"ports", ports.size()}, {"pid", ::getpid()}});
        if (recovery || !disk || !setting("tools", true)) return;

        daemonPort = setting("daemonPort", 0);
        json response = json::object();
        // The script wins over the disk. A script value that is not a string, such as null, leaves
        // the version out even when the disk has one.
        if (script.contains("osVersion")) {
            if (script["osVersion"].is_string()) response["vm_os_version"] = script["osVersion"];
        } else if (disk->contains("osVersion") && (*disk)["osVersion"].is_string()) {
            response["vm_os_version"] = (*disk)["osVersion"];
        }
        // Here a missing key gives a default version, and a value that is not a string leaves the
        // field out.
        if (!script.contains("toolsVersion")) {
            response["tools_version"] = "1.0.0";
        } else if (script["toolsVersion"].is_string()) {
            response["tools_version"] = script["toolsVersion"];
        }
        // Both messages go through one call to send, so that "twoPerWrite" can join them.
        std::vector<json> first = {{{"type", "daemon"}, {"message", "Tools daemon started"},
                                    {"action", "vm_initialize"}, {"response", response}}};
        if (setting("requestMetadata", true)) {
            first.push_back({{"type", "daemon"}, {"message", "Metadata requested"}, {"action", "vm_metadata"}});
        }
        send(daemonPort, first);

        agentPort = setting("agentPort", 1);
        // The agent needs a port of its own. With one port, or the daemon's index, agentPort
        // returns to -1 and the clipboard command is refused.
        if (ports.size() >= 2 && agentPort != daemonPort && agentPort >= 0 &&
            agentPort < static_cast<int>(ports.size())) {
            send(agentPort, {{{"type", "agent"}, {"message", "Agent started"}, {"action", "agent_init"}}});
        } else {
            agentPort = -1;
        }
    }

    void received(int index, const std::string& text) {
        // Balanced brackets do not make valid JSON, so the parser runs without exceptions and a
        // failure is recorded as an event.
        auto message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            event({{"event", "undecodable"}, {"port", index}, {"bytes", text.size()}});
            return;
        }
        event({{"event", "received"}, {"port", index}, {"message", message}});
        auto action = message.value("action", std::string());
        if (action == "vm_repartition") {
            // 0 keeps the guest silent, 3 sends the same reply three times, and a negative number
            // counts as 0.
            int replies = setting("repartitionReplies", 1);
            json reply = {{"type", "repartition"},
                          {"message", setting<std::string>("repartitionMessage", "Success")},
                          {"action", "vm_repartition"}};
            send(index, std::vector<json>(static_cast<size_t>(std::max(replies, 0)), reply));
        } else if (action == "clipboard_init") {
            agentClipboard = message.value("data", false);
        }
    }

    // Runs one control line and returns the reply for the caller to send. Once the line parses as
    // an object it is recorded, so a refused command also shows up in the event file.
    json command(const std::string& line) {
        auto request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) return {{"ok", false}, {"error", "not a JSON object"}};
        event({{"event", "command"}, {"command", request.value("command", std::string())}});
        auto name = request.value("command", std::string());
        auto portOf = [&](int fallback) {
            auto it = request.find("port");
            return it != request.end() && it->is_number_integer() ? it->get<int>() : fallback;
        };
        if (name == "shutdown" || name == "crash") {
            pendingEnd = name;  // after the reply is out
        } else if (name == "clipboard") {
            if (agentPort < 0) return {{"ok", false}, {"error", "no agent channel"}};
            auto text = request.find("text");
            if (text == request.end() || !text->is_string()) return {{"ok", false}, {"error", "no text"}};
            // Goes through send, so the script's write faults apply; the two commands below write
            // directly and skip them.
            send(agentPort, {{{"type", "clipboard"}, {"message", "Clipboard changed"}, {"action", "clipboard"},
                              {"response", {{"clipboard_contents", *text}}}}});
        } else if (name == "send" || name == "raw") {
            // daemonPort is -1 when the tools did not start; port 0 then serves, so both commands
            // also work on a guest without tools.
            int index = portOf(daemonPort >= 0 ? daemonPort : 0);
            if (index < 0 || index >= static_cast<int>(ports.size())) return {{"ok", false}, {"error", "no such port"}};
            if (name == "send") {
                auto message = request.find("message");
                if (message == request.end()) return {{"ok", false}, {"error", "no message"}};
                event({{"event", "sent"}, {"port", index}, {"message", *message}});
                writeAll(ports[index].writeFd, message->dump());
            } else {
                auto data = request.find("data");
                if (data == request.end() || !data->is_string()) return {{"ok", false}, {"error", "no data"}};
                // The bytes go out unparsed and without a "sent" event, so partial or broken JSON
                // can be put on a port.
                writeAll(ports[index].writeFd, data->get<std::string>());
            }
        } else {
            return {{"ok", false}, {"error", "unknown command"}};
        }
        return {{"ok", true}};
    }

    // Set by command and acted on in endIfAsked, once the reply is written; empty means carry on.
    std::string pendingEnd;

    void endIfAsked() {
        if (pendingEnd == "shutdown") {
            event({{"event", "shutdown"}});
            finish(0);
        }
        if (pendingEnd == "crash") {
            event({{"event", "crash"}});
            ::prctl(PR_SET_DUMPABLE, 0);  // no core file
            ::signal(SIGABRT, SIG_DFL);
            // Does not pass through finish, so the process ends by a signal and its socket file
            // stays behind; listenOn removes it when the same path is used again.
            std::abort();
        }
    }

    // _exit runs no destructors or exit handlers, so the socket file has to be removed here.
    [[noreturn]] void finish(int status) {
        if (!socketPath.empty()) ::unlink(socketPath.c_str());
        ::_exit(status);
    }
};

// Returns -1 on failure, and the guest then runs without a control socket. The path must leave
// room for its closing zero byte. An old socket file is unlinked first, because bind fails on an
// existing path.
int listenOn(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path.c_str());
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The spec from --spec, and the guest's script in it; false without a spec.
bool readSpec(Guest& guest, int argc, char** argv) {
    // Stops one short of the end, so a last "--spec" without a value is ignored. If the option is
    // repeated, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--spec") guest.spec = json::parse(argv[i + 1], nullptr, false);
    }
    // Malformed JSON parses to a discarded value, which is not an object either and so is refused
    // here too.
    if (!guest.spec.is_object()) return false;
    guest.script = guest.spec.value("guest", json::object());
    if (!guest.script.is_object()) guest.script = json::object();
    return true;
}

// A host's stop request (SIGTERM) arrives on the returned descriptor.
int blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    // SIGTERM has to be blocked, or its default action would end the process instead of reaching
    // the descriptor.
    sigaddset(&stopSignals, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    return ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
}

// Takes the console ports the machine laid out; returns the lifeline.
int adoptPorts(Guest& guest) {
    // With two ports, port 0 has 3 and 4, port 1 has 5 and 6, and the lifeline is 7. The count
    // must match what the machine laid out, or the wrong descriptors are taken.
    const int portCount = guest.spec.value("ports", 0);
    for (int i = 0; i < portCount; ++i) {
        guest.ports.push_back(Port{3 + 2 * i, 4 + 2 * i, {}, false, true});
        ::fcntl(3 + 2 * i, F_SETFD, FD_CLOEXEC);
        ::fcntl(4 + 2 * i, F_SETFD, FD_CLOEXEC);
    }
    const int lifeline = 3 + 2 * portCount;
    ::fcntl(lifeline, F_SETFD, FD_CLOEXEC);
    return lifeline;
}

// Opens the event file and the control socket in the guest's directory;
// returns the socket's listener, -1 without one.
int openGuestDirectory(Guest& guest) {
    const std::filesystem::path home = guest.spec.value("home", std::string());
    const std::filesystem::path dir = home / "guests" / guest.spec.value("name", std::string("machine"));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The control socket takes commands from whoever reaches it: only the owner.
    ::chmod(dir.c_str(), 0700);
    // Truncated, so each run starts with an empty record. If this fails, eventsFd is -1 and event
    // does nothing.
    guest.eventsFd = ::open((dir / "events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int listener = listenOn(dir / "control.sock");
    // Set only when listening worked, so finish unlinks nothing otherwise.
    if (listener >= 0) guest.socketPath = dir / "control.sock";
    return listener;
}

// Waits on the lifeline, the stop signal, the control socket, the ports and
// the control connections, until the guest ends.
class EventLoop {
public:
    EventLoop(Guest& guest, int lifeline, int signals, int listener)
        : guest_(guest), lifeline_(lifeline), signals_(signals), listener_(listener) {}

    // Rebuilds the poll list each round, as connections and open ports change. The lifeline is at
    // 0, the stop signal at 1 and the listener, if there is one, at 2; ports then start at 3, or
    // at 2 without a listener.
    [[noreturn]] void run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({lifeline_, POLLIN, 0});
            fds.push_back({signals_, POLLIN, 0});
            if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
            const size_t firstPort = fds.size();
            // A closed port keeps its slot as -1, which poll skips, so port i stays at firstPort +
            // i.
            for (auto& port : guest_.ports) fds.push_back({port.open ? port.readFd : -1, POLLIN, 0});
            const size_t firstClient = fds.size();
            for (auto& [fd, text] : clients_) fds.push_back({fd, POLLIN, 0});
            if (retryOnInterrupt([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) guest_.finish(1);
            // Any event counts, because a closed write end shows up as POLLHUP and not POLLIN.
            if (fds[0].revents) guest_.finish(0);  // the host is gone
            if (fds[1].revents & POLLIN) onStopRequest();
            if (listener_ >= 0 && (fds[2].revents & POLLIN)) acceptClient();
            readPorts(fds, firstPort);
            readClients(fds, firstClient);
        }
    }

private:
    void onStopRequest() {
        // Reading takes the signal off the descriptor; left there, it would wake poll again at
        // once.
        signalfd_siginfo info;
        (void)!::read(signals_, &info, sizeof info);
        bool obey = guest_.setting("obeyStopRequests", true);
        guest_.event({{"event", "stopRequested"}, {"obeyed", obey}});
        if (obey) guest_.finish(0);
    }

    void acceptClient() {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) clients_[client];
    }

    void readPorts(const std::vector<pollfd>& fds, size_t first) {
        char buffer[65536];
        for (size_t i = 0; i < guest_.ports.size(); ++i) {
            if (!fds[first + i].revents) continue;
            ssize_t n = retryOnInterrupt([&] { return ::read(guest_.ports[i].readFd, buffer, sizeof buffer); });
            // Ends reading only; the guest can still write to this port.
            if (n <= 0) {
                guest_.ports[i].open = false;
                continue;
            }
            // Each object is handled as soon as it is complete, so a reply can go out before the
            // rest of the buffer is scanned. Stray bytes are recorded once, afterwards.
            size_t stray = guest_.ports[i].scanner.feed(buffer, static_cast<size_t>(n), [&](const std::string& text) {
                guest_.received(static_cast<int>(i), text);
            });
            if (stray) guest_.event({{"event", "stray"}, {"port", i}, {"bytes", stray}});
        }
    }

    // One command per line; each reply goes out before the next is read.
    void readClients(const std::vector<pollfd>& fds, size_t first) {
        char buffer[65536];
        size_t index = first;
        // Erased after the loop, since removing the current map entry inside it would break the
        // iteration.
        std::vector<int> closed;
        for (auto& [fd, text] : clients_) {
            if (!fds[index++].revents) continue;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                closed.push_back(fd);
                continue;
            }
            text.append(buffer, static_cast<size_t>(n));
            // One read may bring several commands or part of one; text without a newline waits for
            // the next read.
            for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                std::string reply = guest_.command(line).dump() + "\n";
                writeAll(fd, reply);
                // A shutdown or crash takes effect here, so later lines from the same read are not
                // run.
                guest_.endIfAsked();
            }
        }
        for (int fd : closed) {
            ::close(fd);
            clients_.erase(fd);
        }
    }

    Guest& guest_;
    const int lifeline_;
    const int signals_;
    const int listener_;
    std::map<int, std::string> clients_;  // control connections and their unread text
};

}  // namespace

int main(int argc, char** argv) {
    Guest guest;
    if (!readSpec(guest, argc, argv)) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    // Done before the start-up work, so a SIGTERM arriving during it waits until the loop reads
    // the descriptor.
    const int signals = blockStopSignals();
    const int lifeline = adoptPorts(guest);
    const int listener = openGuestDirectory(guest);

    // The control socket, if there is one, already listens, so an early connection waits in its
    // backlog until the loop accepts it.
    guest.startTools();
    // Recorded even when no tools ran; "control" tells a reader whether the control socket can be
    // used.
    guest.event({{"event", "ready"}, {"control", listener >= 0}, {"pid", ::getpid()}});
    EventLoop(guest, lifeline, signals, listener).run();
}
