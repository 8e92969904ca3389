// Restore-image download against a real HTTP server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/RestoreImage/MacOSRestoreImage.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/IPSWDownloader.hpp"

namespace fs = std::filesystem;
using tesk::IPSWDownloader;
using tesk::IPSWDownloaderError;
using tesk::platform::MacOSRestoreImage;

namespace {

// 48 full pieces of 65536 bytes plus 17 bytes over, so the last piece sendBody sends is a short
// one.
constexpr size_t kImageSize = 3 * 1024 * 1024 + 17;

std::string imageBytes() {
    std::string s(kImageSize, '\0');
    // Each byte depends on its position (0, 16, 32, 49 for the first four), so a body that lost or
    // gained a few bytes differs from there on. The pattern repeats after 2048 bytes.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131) >> 3);
    return s;
}

// A small HTTP/1.1 server on 127.0.0.1 with a few fixed routes:
//   /image.ipsw     200 with a length, sent in pieces
//   /nolength.ipsw  200 without a length, ended by closing the connection
//   /missing        404 with an error page
//   /slow.ipsw      200 with a length; sends one piece, then waits for release()
class LoopbackServer {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back for url(). The socket is already listening when the constructor returns, so a
    // client can connect at once.
    LoopbackServer() : body_(imageBytes()) {
        listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listenFD_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop uses listenFD_ and members declared after acceptor_,
        // which exist by the time the constructor body runs.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        // The order matters. release() frees a worker parked in /slow.ipsw, which the join below
        // would otherwise wait for without end. Shutting the listening socket down wakes the
        // blocked accept4. The acceptor is joined before workers_ is walked, since it is the
        // thread that adds to that vector.
        release();
        stopping_ = true;
        ::shutdown(listenFD_, SHUT_RDWR);
        ::close(listenFD_);
        acceptor_.join();
        for (auto& t : workers_) t.join();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::string& body() const { return body_; }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays true once set, so a worker that reaches its wait after release() passes straight
        // through.
        released_ = true;
        cv_.notify_all();
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // One thread per connection, so a worker parked in /slow.ipsw does not hold up later
            // requests.
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static void sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            // send may take fewer bytes than offered, hence the loop. A client that cancels closes
            // its end early; MSG_NOSIGNAL turns the SIGPIPE that would kill the test process into
            // an error return, which simply ends the sending.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    void serve(int fd) {
        std::string request;
        char buf[4096];
        // The request head may arrive in several reads; the blank line marks its end.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        // Skips the four characters of "GET " and stops at the next space: in "GET /image.ipsw
        // HTTP/1.1" the space is at 15, so 11 characters are taken.
        std::string path = request.substr(4, request.find(' ', 4) - 4);
        auto sendBody = [&](size_t upTo) {
            for (size_t pos = 0; pos < upTo; pos += 65536) sendAll(fd, body_.data() + pos, std::min<size_t>(65536, upTo - pos));
        };
        std::string length = "Content-Length: " + std::to_string(body_.size()) + "\r\n";
        if (path == "/image.ipsw") {
            std::string head = "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n";
            sendAll(fd, head.data(), head.size());
            sendBody(body_.size());
        } else if (path == "/nolength.ipsw") {
            // With no length given, the client learns where the body ends from the shutdown and
            // close at the bottom of serve.
            std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            sendAll(fd, head.data(), head.size());
            sendBody(body_.size());
        } else if (path == "/slow.ipsw") {
            std::string head = "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n";
            sendAll(fd, head.data(), head.size());
            // One piece gives the client something to report, then the connection stays open with
            // the body unfinished. The transfer can neither complete nor break off by itself until
            // release(), so the handler or the cancellation has to end it.
            sendBody(65536);
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [&] { return released_; });
        } else {
            std::string page = "<html>not found</html>";
            std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(page.size()) +
                               "\r\nConnection: close\r\n\r\n" + page;
            sendAll(fd, head.data(), head.size());
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    std::string body_;
    int listenFD_ = -1;
    uint16_t port_ = 0;
    // Atomic because the destructor's thread writes it while the acceptor reads it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_.
    bool released_ = false;
};

struct CatalogURL {
    // The URL is set through a static function, so it outlasts any one downloader. The destructor
    // resets it, or a later case would see the port of a server that is gone.
    explicit CatalogURL(std::optional<std::string> url) { MacOSRestoreImage::setLatestSupportedURL(std::move(url)); }
    ~CatalogURL() { MacOSRestoreImage::setLatestSupportedURL(std::nullopt); }
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Hidden entries are listed too, so a leftover temporary file shows up.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

struct Progress {
    std::vector<std::pair<int64_t, int64_t>> calls;
    IPSWDownloader::ProgressHandler handler() {
        // The handler keeps a pointer to this object, which must stay in place until the download
        // returns.
        return [this](int64_t written, int64_t total) { calls.emplace_back(written, total); };
    }
};

}  // namespace

TEST(IPSWDownloader, ReportsMonotoneProgressAndReusesTheCatalogueAnswer) {
    LoopbackServer server;
    CatalogURL catalog(server.url("/image.ipsw"));
    tesk::test::TempDir tmp;
    IPSWDownloader downloader;

    // The counter is shared by the whole process, so the test compares against its value
    // beforehand.
    uint64_t fetchesBefore = MacOSRestoreImage::fetchCount();
    Progress progress;
    downloader.download(tmp / "latest.ipsw", progress.handler());
    EXPECT_EQ(readAll(tmp / "latest.ipsw"), server.body());
    ASSERT_FALSE(progress.calls.empty());
    int64_t previous = 0;
    for (auto [written, total] : progress.calls) {
        EXPECT_GE(written, previous);
        EXPECT_EQ(total, static_cast<int64_t>(kImageSize));
        previous = written;
    }
    EXPECT_EQ(progress.calls.back().first, static_cast<int64_t>(kImageSize));
    EXPECT_EQ(names(tmp.path()), (std::set<std::string>{"latest.ipsw"}));
    // Exactly 0644: an extra or a missing permission bit fails.
    EXPECT_EQ(fs::status(tmp / "latest.ipsw").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A second download with the same object does not ask the catalogue again.
    downloader.download(tmp / "again.ipsw", {});
    EXPECT_EQ(MacOSRestoreImage::fetchCount(), fetchesBefore + 1);
    EXPECT_EQ(downloader.latestURL(), server.url("/image.ipsw"));
    EXPECT_EQ(readAll(tmp / "again.ipsw"), server.body());
}

TEST(IPSWDownloader, UnknownLengthGivesTotalMinusOne) {
    LoopbackServer server;
    CatalogURL catalog(server.url("/nolength.ipsw"));
    tesk::test::TempDir tmp;
    IPSWDownloader downloader;
    Progress progress;
    downloader.download(tmp / "latest.ipsw", progress.handler());
    EXPECT_EQ(readAll(tmp / "latest.ipsw"), server.body());
    ASSERT_FALSE(progress.calls.empty());
    for (auto [written, total] : progress.calls) EXPECT_EQ(total, -1) << written;
}

TEST(IPSWDownloader, FailuresLeaveNoFileBehind) {
    LoopbackServer server;
    tesk::test::TempDir tmp;

    enum class Expect { status404, exists, handlerError, cancelled, noCatalogue, transferFailed };
    struct Case {
        const char* name;
        std::optional<std::string> url;
        Expect expect;
    };
    std::vector<Case> cases = {
        {"error page", server.url("/missing"), Expect::status404},
        {"destination occupied", server.url("/image.ipsw"), Expect::exists},
        {"progress handler throws", server.url("/slow.ipsw"), Expect::handlerError},
        {"caller cancels", server.url("/slow.ipsw"), Expect::cancelled},
        {"no catalogue", std::nullopt, Expect::noCatalogue},
        {"nobody listening", "http://127.0.0.1:" + std::to_string(tesk::test::freeLoopbackPort()) + "/x",
         Expect::transferFailed},
    };
    // Each case has its own directory and downloader, so no catalogue answer is carried over from
    // the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogURL catalog(c.url);
        fs::path dir = tmp / c.name;
        fs::create_directories(dir);
        fs::path destination = dir / "latest.ipsw";
        if (c.expect == Expect::exists) std::ofstream(destination) << "mine";
        std::set<std::string> before = names(dir);

        IPSWDownloader downloader;
        std::stop_source stop;
        IPSWDownloader::ProgressHandler handler = [&](int64_t written, int64_t) {
            // Both handler cases act only after bytes have arrived, when a partial file may
            // already exist.
            if (written == 0) return;
            if (c.expect == Expect::handlerError) throw std::runtime_error("handler gave up");
            if (c.expect == Expect::cancelled) stop.request_stop();
        };
        // std::system_error derives from std::runtime_error, so its handler must come first. The
        // handler's own exception has to come out of download unchanged.
        try {
            downloader.download(destination, handler, stop.get_token());
            ADD_FAILURE() << "download succeeded";
        } catch (const IPSWDownloaderError& e) {
            if (c.expect == Expect::status404) {
                EXPECT_EQ(e.kind, IPSWDownloaderError::Kind::unexpectedStatus);
                EXPECT_EQ(e.status, 404);
                EXPECT_EQ(e.description(), "The server answered the restore image download with HTTP status 404");
            } else if (c.expect == Expect::cancelled) {
                EXPECT_EQ(e.kind, IPSWDownloaderError::Kind::cancelled);
            } else {
                EXPECT_EQ(c.expect, Expect::transferFailed) << e.description();
                EXPECT_EQ(e.kind, IPSWDownloaderError::Kind::transferFailed);
            }
        } catch (const std::system_error& e) {
            EXPECT_EQ(c.expect, Expect::exists) << e.what();
            EXPECT_EQ(e.code().value(), EEXIST);
        } catch (const tesk::platform::RestoreImageError& e) {
            EXPECT_EQ(c.expect, Expect::noCatalogue) << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.expect, Expect::handlerError) << e.what();
            EXPECT_STREQ(e.what(), "handler gave up");
        }
        // Empty beforehand except in the occupied case, where the set holds latest.ipsw.
        EXPECT_EQ(names(dir), before);
        if (c.expect == Expect::exists) {
            EXPECT_EQ(readAll(destination), "mine");
        }
    }
}
