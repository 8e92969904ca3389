/*
 * Runs a machine's VNC server with a password read from a file. The constructor reads the password
 * and creates the server only when there is one; start, stop and isListening then treat a null
 * server as VNC being off. Problems with the password or with starting are logged and not thrown,
 * so the machine does not depend on VNC.
 */
#include "TeskEngineCore/VM/VNC.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/VNCServer/VNCServer.hpp"
#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "TeskEngineCore/Foundation/Logger.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/StandardError.hpp"

namespace tesk {

namespace {

void logError(const std::string& line) {
    if (auto logger = TeskEngineCoreLogger::shared().logger()) {
        logger->error(line);
    } else {
        printError(line);
    }
}

}  // namespace

std::filesystem::path VNC::passwordFile(const GlobalConfig& layout) { return layout.teskDirURL / passwordFileName; }

VNC::PasswordResult VNC::readPassword(const std::filesystem::path& file) {
    // lstat looks at the link itself, so the symbolic link test below can succeed; stat would
    // report the target.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return {std::nullopt, file.string() + " is missing"};
    if (S_ISLNK(st.st_mode)) return {std::nullopt, file.string() + " is a symbolic link"};
    if (!S_ISREG(st.st_mode)) return {std::nullopt, file.string() + " is not a regular file"};
    // One permission bit for others is enough to refuse: 0644 fails, while 0600 and 0640 pass.
    if (st.st_mode & S_IRWXO) return {std::nullopt, file.string() + " is open to other users (chmod o-rwx)"};
    // O_NOFOLLOW makes the open fail if a link took the file's place after the lstat.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, file.string() + " cannot be read: " + errnoText()};
    std::string text;
    char buf[256];
    for (;;) {
        ssize_t n = retryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Bounds the memory a huge file can take; only the first eight bytes are used anyway.
        if (text.size() > 4096) break;
    }
    ::close(fd);
    // The line feed goes before the carriage return, so "abc\r\n" gives "abc". Just one line end
    // is removed, and other spaces stay part of the password.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return {std::nullopt, file.string() + " is empty"};
    // VNC authentication uses at most eight password bytes: "secret1234" becomes "secret12".
    if (text.size() > 8) text.resize(8);
    return {text, {}};
}

VNC::VNC(uint16_t port, const std::filesystem::path& passwordFile) : port_(port) {
    auto password = readPassword(passwordFile);
    if (!password.password) {
        logError("VNC server not started: " + password.problem);
        return;
    }
    vnc_ = std::make_unique<platform::VNCServer>(port, *password.password);
}

VNC::~VNC() { stop(); }

void VNC::start(platform::VZVirtualMachine& virtualMachine) {
    if (!vnc_) return;
    const auto& graphics = virtualMachine.configuration().graphicsDevices;
    // Only the first display of the first graphics device is served. Without one, the server is
    // started with no size set here.
    if (!graphics.empty() && !graphics.front().displays.empty()) {
        const auto& display = graphics.front().displays.front();
        vnc_->setDisplay({static_cast<int>(display.widthInPixels), static_cast<int>(display.heightInPixels)});
    }
    try {
        vnc_->start();
    } catch (const std::exception& e) {
        logError(std::string("VNC server not started: ") + e.what());
    }
}

void VNC::stop() {
    if (vnc_) vnc_->stop();
}

bool VNC::isListening() const { return vnc_ && vnc_->isRunning(); }

}  // namespace tesk
