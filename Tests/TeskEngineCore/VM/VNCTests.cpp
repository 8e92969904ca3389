// The VNC server with real clients: Debian's vncsnapshot with a password file
// made by tigervncpasswd, and a bare client that offers only None.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/VNCServer/VNCServer.hpp"
#include "Platform/Virtualization/VZVirtualMachine.hpp"
#include "Support/CapturedLog.hpp"
#include "Support/EngineLayout.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/VNC.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using platform::VNCServer;

// The process id in the name keeps test programs running at the same time apart. Repeated calls
// return the same directory, so files of one test are still there for the next unless it removes
// them.
fs::path scratch() {
    auto dir = fs::temp_directory_path() / ("vnc-tests-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

// A port vncsnapshot can name as a display number.
uint16_t vncPort() {
    // The client is given port - 5900 as its display, so port 5901 becomes display 1. Ports up to
    // 5900 would give zero or a negative number and are drawn again.
    for (;;) {
        uint16_t port = test::freeLoopbackPort();
        if (port > 5900) return port;
    }
}

// With -f the tool is a filter: it reads the plain password as a line on standard input and writes
// the password file's bytes to standard output. The hash in the file name gives different
// passwords files of their own, and the temporary stream is closed before the path is returned, so
// the client finds the file complete.
fs::path passwordFileFor(const std::string& password) {
    auto result = test::runProcess({"tigervncpasswd", "-f"}, test::EnvChanges{}, password + "\n");
    EXPECT_EQ(result.status, 0) << result.err;
    auto file = scratch() / ("passwd-" + std::to_string(std::hash<std::string>{}(password)));
    std::ofstream(file, std::ios::binary) << result.out;
    return file;
}

struct Snapshot {
    // Stays -1 until a client has run. A width and height of 0 mean that no picture was written or
    // no size was found in it.
    int status = -1;
    int width = 0, height = 0;
};

// The size in a JPEG's start-of-frame segment.
std::pair<int, int> jpegSize(const std::string& bytes) {
    // Starts after the two-byte start marker and walks from segment to segment. A segment is 0xFF,
    // a marker byte and a big-endian length that counts its own two bytes but not the marker's,
    // hence the step of 2 + length: a segment at 2 with length 16 leads to 20. The bound keeps the
    // reads up to i + 8 inside the data, so a truncated file ends the loop and gives {0, 0}.
    for (size_t i = 2; i + 9 < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {0, 0};
        unsigned char marker = static_cast<unsigned char>(bytes[i + 1]);
        size_t length = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
        // These three markers are the baseline, extended and progressive frame headers. After the
        // length comes one precision byte, then the height before the width, both big-endian: 01
        // 90 02 80 is height 400 and width 640, returned as {640, 400}.
        if (marker >= 0xC0 && marker <= 0xC2) {
            int height = (static_cast<unsigned char>(bytes[i + 5]) << 8) | static_cast<unsigned char>(bytes[i + 6]);
            int width = (static_cast<unsigned char>(bytes[i + 7]) << 8) | static_cast<unsigned char>(bytes[i + 8]);
            return {width, height};
        }
        i += 2 + length;
    }
    return {0, 0};
}

Snapshot snapshot(uint16_t port, const fs::path& passwordFile) {
    auto out = scratch() / ("shot-" + std::to_string(port) + ".jpg");
    // The name depends on the port alone, so a second snapshot of the same server would otherwise
    // find the first one's picture and report its size after a refused login.
    fs::remove(out);
    auto result = test::runProcess({"vncsnapshot", "-quiet", "-passwd", passwordFile.string(),
                                    "127.0.0.1:" + std::to_string(port - 5900), out.string()},
                                   test::EnvChanges{}, std::nullopt, std::chrono::seconds(30));
    Snapshot s;
    s.status = result.status;
    if (fs::exists(out)) std::tie(s.width, s.height) = jpegSize(test::readFile(out));
    return s;
}

// Returns a connected socket the caller must close, or -1 when the connection fails.
int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each wait for data to ten seconds, so that a silent server fails a test instead of
    // hanging it.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool refusesConnections(uint16_t port) {
    int fd = connectTo(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
}

// Listening addresses of a port in /proc/net/tcp or tcp6 (hex, as listed).
std::set<std::string> listeners(const char* table, uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    std::set<std::string> found;
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (state == "0A" && local.substr(colon + 1) == portHex) found.insert(local.substr(0, colon));
    }
    return found;
}

class VNCServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = vncPort();
        server = std::make_unique<VNCServer>(port, "s3cret-pw");  // VNC uses "s3cret-p"
        server->setDisplay({640, 400});
        server->start();
    }
    uint16_t port = 0;
    std::unique_ptr<VNCServer> server;
};

TEST_F(VNCServerTest, RightPasswordGetsTheWholeDisplayWrongOneIsRefused) {
    // The server was given nine characters and the client only the first eight; the login works
    // because VNC authentication uses no more than eight.
    auto right = snapshot(port, passwordFileFor("s3cret-p"));
    EXPECT_EQ(right.status, 0);
    EXPECT_EQ(right.width, 640);
    EXPECT_EQ(right.height, 400);
    EXPECT_EQ(snapshot(port, passwordFileFor("wrong-pw")).status, 1);
}

// Plays the client's side of the RFB handshake by hand: read the 12-byte version, answer with 3.8,
// read a count byte and that many security types, then choose type 1, None, though only type 2 was
// offered. A real client would not choose a type missing from the list.
TEST_F(VNCServerTest, AClientOfferingOnlyNoneIsRefused) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    char version[12];
    ASSERT_EQ(::recv(fd, version, sizeof version, MSG_WAITALL), 12);
    ASSERT_EQ(std::string(version, 12).substr(0, 4), "RFB ");
    ASSERT_EQ(::send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL), 12);
    unsigned char count = 0;
    ASSERT_EQ(::recv(fd, &count, 1, MSG_WAITALL), 1);
    // A count of 0 is how the protocol reports a failed connection, with no list to follow.
    ASSERT_GT(count, 0);
    std::string types(count, '\0');
    ASSERT_EQ(::recv(fd, types.data(), count, MSG_WAITALL), count);
    EXPECT_EQ(types, std::string(1, '\x02')) << "only VNC authentication is offered";
    unsigned char none = 1;
    ::send(fd, &none, 1, MSG_NOSIGNAL);
    unsigned char result[4] = {0, 0, 0, 0};
    ssize_t n = ::recv(fd, result, sizeof result, MSG_WAITALL);
    // Four zero bytes are the protocol's "OK" result. A closed connection, a timeout or a non-zero
    // result all count as refusal, so the test doesn't depend on how the server turns the client
    // away.
    EXPECT_FALSE(n == 4 && result[0] == 0 && result[1] == 0 && result[2] == 0 && result[3] == 0)
        << "the server accepted None";
    ::close(fd);
}

TEST_F(VNCServerTest, ListensOnLoopbackOnly) {
    EXPECT_EQ(listeners("/proc/net/tcp", port), std::set<std::string>{"0100007F"});
    // Unless the host has no IPv6 loopback at all, the IPv6 listener is ::1.
    auto six = listeners("/proc/net/tcp6", port);
    // This table lists addresses in plain byte order, so ::1 ends in 01 here, while tcp6 prints
    // four 32-bit words in host order and the last one becomes 01000000.
    bool hostHasIPv6Loopback = test::readFile("/proc/net/if_inet6").find("00000000000000000000000000000001") != std::string::npos;
    if (hostHasIPv6Loopback) {
        EXPECT_EQ(six, std::set<std::string>{"00000000000000000000000001000000"});
    } else {
        EXPECT_TRUE(six.empty());
    }
}

TEST_F(VNCServerTest, StoppedOrDestroyedServersRefuseClients) {
    server->stop();
    EXPECT_TRUE(refusesConnections(port));
    // The same object must be able to listen again on the same port after stop(); the reset below
    // then destroys it while it is running.
    server->start();
    EXPECT_FALSE(refusesConnections(port));
    server.reset();
    EXPECT_TRUE(refusesConnections(port));
    EXPECT_TRUE(listeners("/proc/net/tcp", port).empty());
    EXPECT_TRUE(listeners("/proc/net/tcp6", port).empty());
}

// The fixture's server holds the port. Only start() may throw: an exception from the constructor
// or setDisplay() would fail the test.
TEST_F(VNCServerTest, ABusyPortFailsTheStart) {
    VNCServer second(port, "other");
    second.setDisplay({64, 64});
    EXPECT_THROW(second.start(), std::runtime_error);
}

// ---- The password file of the engine directory

TEST(VNCPassword, OnlyAPrivateRegularFileCounts) {
    auto dir = scratch();
    auto file = dir / "vnc-password";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> password;
    };
    auto write = [&](const std::string& text, mode_t mode) {
        // Removing first makes a new file instead of writing into what the preceding case left.
        // The mode is then set explicitly, so the umask has no say in it.
        fs::remove(file);
        test::writeFile(file, text);
        ::chmod(file.c_str(), mode);
    };
    // Line ends are cut off before the length counts, and eight bytes are kept: "0123456789\r\n"
    // gives "01234567". Read permission for the group (0640) is accepted, for others (0604) it is
    // not. The cases run in this order on one path, so each must clear away what the one before it
    // made.
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(file); }, std::nullopt},
        {"private", [&] { write("abc\n", 0600); }, "abc"},
        {"group may read", [&] { write("abc", 0640); }, "abc"},
        {"longer than 8 bytes", [&] { write("0123456789\r\n", 0600); }, "01234567"},
        {"open to others", [&] { write("abc", 0604); }, std::nullopt},
        {"empty", [&] { write("\n", 0600); }, std::nullopt},
        {"a directory", [&] { fs::remove(file); fs::create_directory(file); ::chmod(file.c_str(), 0700); }, std::nullopt},
        {"a link to a private file",
         [&] {
             // The link's target would be accepted under its own name, as the "private" case
             // shows, so the link itself is the reason for the refusal.
             fs::remove_all(file);
             test::writeFile(dir / "real", "abc");
             ::chmod((dir / "real").c_str(), 0600);
             fs::create_symlink(dir / "real", file);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto result = VNC::readPassword(file);
        EXPECT_EQ(result.password, c.password) << c.name;
        // A refusal must also say why, since the caller gets no password and no exception.
        if (!c.password) {
            EXPECT_FALSE(result.problem.empty()) << c.name;
        }
    }
    EXPECT_EQ(VNC::passwordFile(test::engineLayout()), test::engineLayout().teskDirURL / "vnc-password");
}

TEST(VNCPassword, WithoutAPasswordThereIsNoServerAndOneErrorLine) {
    // Must exist before the VNC object, because the error is expected without any call to start().
    test::ScopedCapturedLog log;
    fs::remove(VNC::passwordFile(test::engineLayout()));
    uint16_t port = vncPort();
    VNC vnc(port, VNC::passwordFile(test::engineLayout()));
    EXPECT_FALSE(vnc.isListening());
    EXPECT_TRUE(refusesConnections(port));
    auto errors = log.handler->messages(LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("vnc-password"), std::string::npos) << errors[0];
}

// A machine of the platform whose only display has the given size.
std::shared_ptr<platform::VZVirtualMachine> machineWithDisplay(int64_t width, int64_t height) {
    using namespace platform;
    auto dir = scratch() / "machine";
    fs::create_directories(dir);
    test::writeFile(dir / "disk.img", "");
    VZVirtualMachineConfiguration config;
    VZMacHardwareModel model(VZMacHardwareModel::currentRevision);
    // The auxiliary storage is made for the same hardware model as the platform. Overwriting is
    // allowed because the directory is shared by the whole process and may already hold the file.
    config.platform = VZMacPlatformConfiguration{
        model, VZMacMachineIdentifier(),
        VZMacAuxiliaryStorage::create(dir / "disk-aux.img", model, VZMacAuxiliaryStorage::InitializationOptions::allowOverwrite)};
    config.bootLoader = VZMacOSBootLoader{};
    config.CPUCount = VZVirtualMachineConfiguration::minimumAllowedCPUCount();
    config.memorySize = VZVirtualMachineConfiguration::minimumAllowedMemorySize();
    config.storageDevices.emplace_back(std::make_shared<VZDiskImageStorageDeviceAttachment>(dir / "disk.img", false));
    config.graphicsDevices.push_back(VZMacGraphicsDeviceConfiguration{{VZMacGraphicsDisplayConfiguration(width, height, 96)}});
    return VZVirtualMachine::create(config);
}

TEST(VNCOfAMachine, ServesTheMachinesDisplayUntilDestroyed) {
    // The file is in place before the VNC object is made, and made private because a file readable
    // by others is refused. The password has exactly eight bytes, so server and client use all of
    // it.
    test::writeFile(VNC::passwordFile(test::engineLayout()), "machine1\n");
    ::chmod(VNC::passwordFile(test::engineLayout()).c_str(), 0600);
    auto machine = machineWithDisplay(800, 500);
    uint16_t port = vncPort();
    auto vnc = std::make_unique<VNC>(port, VNC::passwordFile(test::engineLayout()));
    EXPECT_TRUE(refusesConnections(port)) << "listening before start";
    vnc->start(*machine);
    ASSERT_TRUE(vnc->isListening());
    auto shot = snapshot(port, passwordFileFor("machine1"));
    EXPECT_EQ(shot.status, 0);
    EXPECT_EQ(shot.width, 800);
    EXPECT_EQ(shot.height, 500);
    vnc.reset();  // no stop(): destroying it stops the server
    EXPECT_TRUE(refusesConnections(port));
    // The engine directory is shared by the tests of this program, so the password must not stay
    // behind for them.
    fs::remove(VNC::passwordFile(test::engineLayout()));
}

}  // namespace
}  // namespace tesk
