/*
 * Lets a test drive the application from outside and see its state: commands come in through a
 * FIFO, and a JSON picture goes out to a file, both named in the platform settings. A reader
 * thread cuts the FIFO's bytes into lines and passes each to the main queue, where it acts on a
 * window or the application. A handled command then marks the picture dirty, which queues one
 * write however many changes come before it runs. The mutex guards the state shared between
 * threads and is released before the application or a provider is called, so those may call back
 * in here.
 */
#include "Platform/AppKit/AppKitTestHooks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "Platform/AppKit/MainThread.hpp"
#include "Platform/AppKit/NSApplication.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Home/PlatformHome.hpp"
#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

namespace {

void report(const std::string& text) { std::fprintf(stderr, "AppKit test hooks: %s\n", text.c_str()); }

// Takes decimal digits only, so an empty text, a sign or a space finds no window. The limit is
// tested before each multiplication: at most 100000000 goes on to become 1000000009, which still
// fits an int.
std::shared_ptr<NSWindow> windowNumbered(const std::string& text) {
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || number > 100000000) return nullptr;
        number = number * 10 + (c - '0');
    }
    if (text.empty()) return nullptr;
    for (auto& w : NSApplication::shared().windows())
        if (w->windowNumber() == number) return w;
    return nullptr;
}

}  // namespace

AppKitTestHooks& AppKitTestHooks::shared() {
    // Never destroyed, so the detached reader and queued blocks can use it until the process ends.
    static AppKitTestHooks* hooks = new AppKitTestHooks();
    return *hooks;
}

void AppKitTestHooks::start() {
    {
        std::lock_guard lock(mutex_);
        // Only the first call does anything, even if that one then fails to read the settings.
        if (started_) return;
        started_ = true;
    }
    nlohmann::json settings;
    try {
        settings = readPlatformSettings(settingsFile);
    } catch (const std::exception& e) {
        report(e.what());
        return;
    }
    // Set before the reader thread starts and before the first markDirty, which does nothing while
    // there is no snapshot file.
    if (auto it = settings.find("snapshotFile"); it != settings.end() && it->is_string()) {
        std::lock_guard lock(mutex_);
        snapshotFile_ = it->get<std::string>();
    }
    if (auto it = settings.find("controlFIFO"); it != settings.end() && it->is_string()) {
        const std::string path = it->get<std::string>();
        // Read and write, so the FIFO never reads as ended while no writer
        // has it open.
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // The check looks at the open descriptor, not the path, so it judges the very object
            // that will be read even if the path is replaced meanwhile.
            report("cannot open control FIFO " + path + ": " + errnoText());
        } else if (auto problem = checkControlFIFO(fd)) {
            report("control FIFO " + path + " refused: " + *problem);
            ::close(fd);
        } else {
            std::thread([this, fd] { readControl(fd); }).detach();
        }
    }
    // Writes a first picture without waiting for a command or a change.
    markDirty();
}

std::optional<std::string> AppKitTestHooks::checkControlFIFO(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::string("cannot read its status");
    if (!S_ISFIFO(st.st_mode)) return std::string("not a FIFO");
    if (st.st_uid != ::geteuid()) return std::string("owned by another user");
    // The mask takes in the set-id and sticky bits as well, so 01600 is refused just like 0644.
    if ((st.st_mode & 07777) != 0600) return std::string("mode is not 0600");
    return std::nullopt;
}

// A command may arrive split over several reads, so the unfinished tail waits in pending. Reading
// "clo" and then "se 3\nqu" queues "close 3" and keeps "qu".
void AppKitTestHooks::readControl(int fd) {
    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (retryOnInterrupt([&] { return ::poll(&p, 1, -1); }) < 0) return;
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            // The descriptor does not block, so a read can find nothing even after poll. The loop
            // then goes back to waiting.
            if (errno == EAGAIN) continue;
            return;
        }
        pending.append(buffer, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            DispatchQueue::main().async([this, line] { handleCommand(line); });
        }
    }
}

// Returns whether the command was understood, not whether it worked: a missing window or menu item
// is reported but still gives true. Only the first space splits, so "menu Full Screen" has the
// argument "Full Screen", while "quit now" counts as unknown.
bool AppKitTestHooks::handleCommand(const std::string& line) {
    TESK_ASSERT_MAIN_THREAD();
    auto& app = NSApplication::shared();
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    bool known = true;
    if (verb == "close" || verb == "miniaturize" || verb == "deminiaturize" || verb == "fullscreen") {
        auto window = windowNumbered(argument);
        if (!window) {
            report("no window " + argument);
        } else if (verb == "close") {
            window->performClose();
        } else if (verb == "miniaturize") {
            window->miniaturize();
        } else if (verb == "deminiaturize") {
            window->deminiaturize();
        } else {
            window->toggleFullScreen();
        }
    } else if (verb == "reopen" && argument.empty()) {
        app.reopen();
    } else if (verb == "quit" && argument.empty()) {
        {
            // Counted and marked before terminate(), so the count is right even if that call does
            // not come back.
            std::lock_guard lock(mutex_);
            ++commandsHandled_;
        }
        markDirty();
        app.terminate();
        return true;
    } else if (verb == "menu" && !argument.empty()) {
        if (!app.performMenuItem(argument)) report("no menu item " + argument);
    } else {
        report("unknown command " + line);
        known = false;
    }
    {
        std::lock_guard lock(mutex_);
        // Unknown and failed commands count too, so a test can wait until the count reaches the
        // number of lines it sent.
        ++commandsHandled_;
    }
    markDirty();
    return known;
}

void AppKitTestHooks::markDirty() {
    {
        std::lock_guard lock(mutex_);
        // While a write is queued, further changes need none of their own, since the picture is
        // taken when that write runs.
        if (!snapshotFile_ || flushPending_) return;
        flushPending_ = true;
    }
    DispatchQueue::main().async([this] {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the picture is taken, so a change that comes during the writing
            // queues another write and is not lost.
            flushPending_ = false;
        }
        writeSnapshotNow();
    });
}

void AppKitTestHooks::addSnapshotProvider(const std::string& key, std::function<nlohmann::json()> provider) {
    {
        std::lock_guard lock(mutex_);
        // A second provider under the same key replaces the first.
        providers_[key] = std::move(provider);
    }
    markDirty();
}

nlohmann::json AppKitTestHooks::snapshot() const {
    std::map<std::string, std::function<nlohmann::json()>> providers;
    uint64_t commands;
    {
        std::lock_guard lock(mutex_);
        providers = providers_;
        commands = commandsHandled_;
    }
    auto picture = NSApplication::shared().snapshot();
    // A provider's key replaces one of the same name from the application, and the command count,
    // set last, wins over both.
    for (const auto& [key, provider] : providers) picture[key] = provider();
    picture["commandsHandled"] = commands;
    return picture;
}

void AppKitTestHooks::writeSnapshotNow() {
    std::filesystem::path target;
    {
        std::lock_guard lock(mutex_);
        if (!snapshotFile_) return;
        target = *snapshotFile_;
    }
    std::string text = snapshot().dump();
    {
        std::lock_guard lock(mutex_);
        if (text == lastWritten_) return;
        lastWritten_ = text;
    }
    // A reader sees the old picture or the new one, never part of one.
    auto temporary = target;
    // The temporary file lies beside the target, so the rename stays on one file system and swaps
    // the picture in one step. The pid keeps two processes from sharing a temporary name.
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // A failed open or write shows up here, before the rename, so the last good picture stays
        // in place.
        if (!out.flush()) {
            report("cannot write snapshot " + temporary.string());
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) report("cannot replace snapshot " + target.string() + ": " + ec.message());
}

}  // namespace tesk::platform
