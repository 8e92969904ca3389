// Sockets that are reachable at their path only once they have their mode.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/PrivateSocket.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A listening socket, closed at the end of the scope.
class Listener {
public:
    Listener() = default;
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    void listenAt(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
        if (::bind(fd_, address(path), sizeof(sockaddr_un)) != 0 || ::listen(fd_, 4) != 0) {
            throw std::system_error(errno, std::generic_category(), "bind " + path);
        }
    }
    static const sockaddr* address(const std::string& path) {
        static thread_local sockaddr_un addr;
        addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        return reinterpret_cast<const sockaddr*>(&addr);
    }

private:
    int fd_ = -1;
};

bool connects(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, Listener::address(path.string()), sizeof(sockaddr_un)) == 0;
    ::close(fd);
    return ok;
}

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateSocket, PublishesOnlyOnceTheModeIsSetWhateverTheUmask) {
    struct Case {
        mode_t umask, mode;
    } cases[] = {{0000, 0600}, {0022, 0600}, {0277, 0600}, {0000, 0660}, {0077, 0770}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
        TempDir dir("tesk-psock");
        fs::path socket = dir / "engine.sock";
        ScopedUmask mask(c.umask);
        Listener listener;
        std::string seen;
        listenPrivatelyThenPublish(socket, c.mode, [&](const std::string& path) {
            seen = path;
            listener.listenAt(path);
            // Bound but not yet published: nothing at the final path, and the
            // private name lies in a directory only its owner can enter.
            EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
            fs::path privateDir = fs::path(path).parent_path();
            EXPECT_EQ(privateDir.parent_path(), dir.path());
            EXPECT_EQ(modeOf(privateDir) & 07777, 0700u);
        });
        EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
        EXPECT_EQ(modeOf(socket) & 07777, c.mode);
        EXPECT_TRUE(connects(socket)) << "the published file is the listening socket";
        EXPECT_EQ(entries(dir.path()), 1u) << "the private directory is gone";
        EXPECT_FALSE(fs::exists(fs::path(seen).parent_path()));
        EXPECT_EQ(::umask(c.umask), c.umask) << "the umask is left alone";
    }
}

TEST(PrivateSocket, ReplacesAStaleSocketAtThePath) {
    TempDir dir("tesk-psock");
    fs::path socket = dir / "engine.sock";
    {
        Listener stale;
        stale.listenAt(socket.string());
    }
    ASSERT_FALSE(connects(socket));
    Listener listener;
    listenPrivatelyThenPublish(socket, 0600, [&](const std::string& path) { listener.listenAt(path); });
    EXPECT_TRUE(connects(socket));
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(PrivateSocket, FailuresLeaveNothingBehind) {
    TempDir dir("tesk-psock");
    fs::path socket = dir / "engine.sock";

    // The caller's own error passes through unchanged.
    Listener first;
    EXPECT_THROW(listenPrivatelyThenPublish(socket, 0600,
                                            [&](const std::string& path) {
                                                first.listenAt(path);
                                                throw std::runtime_error("no");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(entries(dir.path()), 0u);

    // A directory in the way cannot be replaced: the rename fails.
    fs::create_directories(socket / "inside");
    Listener second;
    try {
        listenPrivatelyThenPublish(socket, 0600, [&](const std::string& path) { second.listenAt(path); });
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot rename"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_TRUE(fs::is_directory(socket / "inside"));

    // No directory to make the private one in.
    bool called = false;
    EXPECT_THROW(listenPrivatelyThenPublish(dir / "missing" / "engine.sock", 0600,
                                            [&](const std::string&) { called = true; }),
                 std::system_error);
    EXPECT_FALSE(called);
}

// Every maker sweeps the directories beside its socket that nobody holds:
// makers in one directory at the same moment must never take each other's.
// flock sees each open of the directory as its own holder, so threads of
// one process race as processes would.
TEST(PrivateSocket, MakersStartingTogetherKeepTheirOwnDirectories) {
    TempDir dir("tesk-psock");
    constexpr int makers = 8;
    constexpr int rounds = 150;
    std::vector<std::string> failures(makers);
    std::vector<std::thread> threads;
    for (int m = 0; m < makers; ++m) {
        threads.emplace_back([&, m] {
            const fs::path socket = dir / ("engine-" + std::to_string(m) + ".sock");
            for (int round = 0; round < rounds && failures[m].empty(); ++round) {
                try {
                    Listener listener;
                    listenPrivatelyThenPublish(socket, 0600, [&](const std::string& path) { listener.listenAt(path); });
                    if (!connects(socket)) failures[m] = "round " + std::to_string(round) + ": not listening";
                } catch (const std::exception& e) {
                    failures[m] = "round " + std::to_string(round) + ": " + e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int m = 0; m < makers; ++m) EXPECT_EQ(failures[m], "") << "maker " << m;
    EXPECT_EQ(entries(dir.path()), size_t(makers)) << "only the sockets are left";
}

TEST(PrivateSocket, APathTooLongForAPrivateNameIsBoundUnderANarrowUmask) {
    TempDir dir("tesk-psock");
    // Room for the final name but not for the private directory and name.
    constexpr size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    std::string base = dir.path().string() + "/";
    fs::path parent = base + std::string(limit - base.size() - 2, 'd');
    fs::create_directory(parent);
    fs::path socket = parent / "s";
    ASSERT_EQ(socket.string().size(), limit);

    ScopedUmask mask(0);
    Listener listener;
    std::string seen;
    listenPrivatelyThenPublish(socket, 0600, [&](const std::string& path) {
        seen = path;
        listener.listenAt(path);
        EXPECT_EQ(modeOf(socket) & 07777, 0600u) << "bound with the mode already";
    });
    EXPECT_EQ(seen, socket.string());
    EXPECT_EQ(modeOf(socket) & 07777, 0600u);
    EXPECT_TRUE(connects(socket));
    EXPECT_EQ(entries(parent), 1u);
    EXPECT_EQ(::umask(0), 0u) << "the umask is restored";
}

}  // namespace
}  // namespace tesk
