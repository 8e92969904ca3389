// Sockets that are reachable at their path only once they have their mode.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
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

// The private directories beside a socket.
std::vector<fs::path> privateDirectories(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(".sock-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// Binds at the listen path and publishes with the mode.
void listenAndPublish(PrivateSocket& socket, Listener& listener, mode_t mode = 0600,
                      const PrivateSocket::Adjust& adjust = {}) {
    listener.listenAt(socket.makeListenPath());
    socket.publish(mode, adjust);
}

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
        PrivateSocket place(socket);
        const std::string path = place.makeListenPath();
        // Reached through this process's descriptor of the private
        // directory, never through its name beside the socket.
        EXPECT_EQ(path.rfind("/proc/self/fd/", 0), 0u) << path;
        listener.listenAt(path);
        // Bound but not yet published: nothing at the final path, and the
        // private name lies in a directory only its owner can enter.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
        const auto privates = privateDirectories(dir.path());
        ASSERT_EQ(privates.size(), 1u);
        EXPECT_EQ(modeOf(privates.front()) & 07777, 0700u);
        place.publish(c.mode, [&](int, const char*) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "adjusted before it is published";
            EXPECT_EQ(modeOf(privates.front() / "s") & 07777, c.mode);
        });
        EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
        EXPECT_EQ(modeOf(socket) & 07777, c.mode);
        EXPECT_TRUE(connects(socket)) << "the published file is the listening socket";
        EXPECT_EQ(entries(dir.path()), 1u) << "the private directory is gone";
        EXPECT_EQ(::umask(c.umask), c.umask) << "the umask is left alone";
    }
}

// What the adjustment does on the private name is what gets published.
TEST(PrivateSocket, AnAdjustmentOnThePrivateNameIsPublished) {
    TempDir dir("tesk-psock");
    fs::path socket = dir / "engine.sock";
    Listener listener;
    PrivateSocket place(socket);
    listenAndPublish(place, listener, 0600, [](int directory, const char* name) {
        ASSERT_EQ(::fchmodat(directory, name, 0660, 0), 0);
    });
    EXPECT_EQ(modeOf(socket) & 07777, 0660u);
    EXPECT_TRUE(connects(socket));
}

TEST(PrivateSocket, RemovesOnlyASocketLeftAtThePath) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        PrivateSocket::Leftover leftover;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, PrivateSocket::Leftover::none},
        {"a stale socket", [](const fs::path& p) { Listener stale; stale.listenAt(p.string()); },
         PrivateSocket::Leftover::removed},
        {"a file", [](const fs::path& p) { test::writeFile(p, "keep"); }, PrivateSocket::Leftover::notASocket},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, PrivateSocket::Leftover::notASocket},
        {"a link to a socket",
         [](const fs::path& p) {
             Listener stale;
             stale.listenAt(p.string() + ".real");
             fs::create_symlink(p.filename().string() + ".real", p);
         },
         PrivateSocket::Leftover::notASocket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("tesk-psock");
        fs::path socket = dir / "engine.sock";
        c.make(socket);
        const bool wasThere = fs::exists(fs::symlink_status(socket));
        PrivateSocket place(socket);
        EXPECT_EQ(place.removeLeftover(), c.leftover);
        EXPECT_EQ(fs::exists(fs::symlink_status(socket)), wasThere && c.leftover == PrivateSocket::Leftover::notASocket);
        if (c.leftover == PrivateSocket::Leftover::removed) {
            Listener listener;
            listenAndPublish(place, listener);
            EXPECT_TRUE(connects(socket));
        }
    }
}

TEST(PrivateSocket, FailuresLeaveNothingBehind) {
    TempDir dir("tesk-psock");
    fs::path socket = dir / "engine.sock";

    // Given up before it is published: the private directory goes with it.
    {
        Listener first;
        PrivateSocket place(socket);
        first.listenAt(place.makeListenPath());
    }
    EXPECT_EQ(entries(dir.path()), 0u);

    // A directory in the way cannot be replaced: the rename fails.
    fs::create_directories(socket / "inside");
    {
        Listener second;
        PrivateSocket place(socket);
        try {
            listenAndPublish(place, second);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("cannot rename"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(entries(dir.path()), 1u);
    EXPECT_TRUE(fs::is_directory(socket / "inside"));
}

TEST(PrivateSocket, RefusesNamesNoSocketCanHave) {
    TempDir dir("tesk-psock");
    const size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"", "the socket path is empty"},
        {(dir / "sub/").string(), "the socket path names a directory"},
        {(dir / "..").string(), "the socket path names a directory"},
        {(dir / std::string(limit, 'x')).string(), "the socket path is too long for a socket address"},
        {(dir / "missing" / "engine.sock").string(), "cannot open " + (dir / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            PrivateSocket place(c.path);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
    EXPECT_EQ(entries(dir.path()), 0u);
}

// A path that only just fits a socket address gets its private name all
// the same: the private directory is reached through its descriptor.
TEST(PrivateSocket, APathAtTheAddressLimitIsPublishedPrivatelyToo) {
    TempDir dir("tesk-psock");
    constexpr size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    std::string base = dir.path().string() + "/";
    fs::path parent = base + std::string(limit - base.size() - 2, 'd');
    fs::create_directory(parent);
    fs::path socket = parent / "s";
    ASSERT_EQ(socket.string().size(), limit);

    ScopedUmask mask(0);
    Listener listener;
    PrivateSocket place(socket);
    listener.listenAt(place.makeListenPath());
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    place.publish(0600);
    EXPECT_EQ(modeOf(socket) & 07777, 0600u);
    EXPECT_TRUE(connects(socket));
    EXPECT_EQ(entries(parent), 1u);
}

// Another user of the directory renames the fresh private directory away
// and puts a link to a directory of the maker's at its name, or a link at
// the socket's name: nothing is reached through either.
TEST(PrivateSocket, NothingPlantedAtItsNamesIsFollowed) {
    TempDir dir("tesk-psock");
    const fs::path decoy = dir / "decoy";
    fs::create_directory(decoy);
    fs::permissions(decoy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    test::writeFile(dir / "secret", "keep");
    fs::permissions(dir / "secret", fs::perms::owner_read);
    const fs::path run = dir / "run";
    fs::create_directory(run);
    const fs::path socket = run / "engine.sock";

    Listener listener;
    PrivateSocket place(socket);
    const std::string path = place.makeListenPath();
    const auto privates = privateDirectories(run);
    ASSERT_EQ(privates.size(), 1u);
    fs::rename(privates.front(), run / "moved");
    fs::create_directory_symlink(decoy, privates.front());

    listener.listenAt(path);
    place.publish(0600, [&](int, const char*) { fs::create_symlink(dir / "secret", socket); });
    EXPECT_TRUE(S_ISSOCK(modeOf(socket))) << "the link at the name is replaced, not followed";
    EXPECT_TRUE(connects(socket));
    EXPECT_EQ(entries(decoy), 0u);
    EXPECT_EQ(modeOf(decoy) & 07777, 0750u);
    EXPECT_EQ(modeOf(dir / "secret") & 07777, 0400u);
    EXPECT_TRUE(S_ISLNK(modeOf(privates.front()))) << "the link is not the maker's to remove";

    // A socket put in its place is not this one's to remove either.
    fs::rename(socket, run / "taken.sock");
    Listener other;
    other.listenAt(socket.string());
    place.removeIfStillPublished();
    EXPECT_TRUE(connects(socket));
    fs::rename(run / "taken.sock", socket);
    place.removeIfStillPublished();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Where others may write beside the socket, they could rename each fresh
// private directory away before it is opened: it is made in the directory
// above when that one is the maker's alone.
TEST(PrivateSocket, ThePrivateDirectoryLiesWhereNoOneElseMayRenameIt) {
    constexpr uid_t nobody = 65534;
    struct Case {
        mode_t above, beside;
        bool madeAbove;
        bool aboveAnothers = false;  // the directory above is another user's
    } cases[] = {
        {0755, 0755, false}, {0755, 0770, true},  {0700, 0777, true},
        {0755, 01777, false}, {0777, 0770, false}, {0755, 0770, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "above " << c.above << " beside " << c.beside
                                        << (c.aboveAnothers ? " another's" : ""));
        TempDir dir("tesk-psock");
        const fs::path run = dir / "run";
        fs::create_directory(run);
        ::chmod(dir.path().c_str(), c.above);
        ::chmod(run.c_str(), c.beside);
        if (c.aboveAnothers && ::chown(dir.path().c_str(), nobody, nobody) != 0) GTEST_SKIP() << "needs root";
        Listener listener;
        PrivateSocket place(run / "engine.sock");
        listener.listenAt(place.makeListenPath());
        EXPECT_EQ(privateDirectories(dir.path()).size(), c.madeAbove ? 1u : 0u);
        EXPECT_EQ(privateDirectories(run).size(), c.madeAbove ? 0u : 1u);
        place.publish(0600);
        EXPECT_TRUE(connects(run / "engine.sock"));
        EXPECT_EQ(entries(dir.path()), 1u);
        EXPECT_EQ(entries(run), 1u);
    }
}

// A private directory that no maker holds is removed by the next maker,
// but only one that holds nothing but a maker's socket.
TEST(PrivateSocket, SweepsOnlyWhatAKilledMakerLeft) {
    TempDir dir("tesk-psock");
    auto leave = [&](const std::string& name, bool withSocket, const std::string& other) {
        const fs::path left = dir / name;
        fs::create_directory(left);
        fs::permissions(left, fs::perms::owner_all);
        if (withSocket) {
            Listener gone;
            gone.listenAt((left / "s").string());
        }
        if (!other.empty()) test::writeFile(left / other, "keep");
        return left;
    };
    const fs::path empty = leave(".sock-aaaaaa", false, "");
    const fs::path bound = leave(".sock-bbbbbb", true, "");
    const fs::path withFile = leave(".sock-cccccc", false, "s");
    const fs::path withMore = leave(".sock-dddddd", true, "other");
    const fs::path otherName = leave(".sock-eeeeeeee", true, "");
    fs::create_directory_symlink(withMore, dir / ".sock-ffffff");

    Listener listener;
    PrivateSocket place(dir / "engine.sock");
    listenAndPublish(place, listener);
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_FALSE(fs::exists(bound));
    EXPECT_TRUE(fs::exists(withFile / "s"));
    EXPECT_TRUE(fs::exists(withMore / "s"));
    EXPECT_TRUE(fs::exists(otherName / "s"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / ".sock-ffffff")));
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
                    PrivateSocket place(socket);
                    listenAndPublish(place, listener);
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

}  // namespace
}  // namespace tesk
