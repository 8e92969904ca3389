/*
 * Starts servers on Unix sockets in temporary directories and checks the life of the socket file,
 * the routing of calls by method path and how long shutdown may take. Calls come from a Python
 * child process, which reports the gRPC code, the details and the reply as hex in JSON; the stub
 * provider answers them on the server side. Its Restart handler blocks on a condition variable
 * shared with the test, which waits for the handler to be entered before it shuts the server down
 * and releases it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "RunVZ/Server/RunVZServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

using runvz::RunVZServer;
using google::protobuf::Empty;

// Answers Info with a fixed address; Restart waits until released or until
// the server gives up on running calls (or, when stubborn, only released).
class StubProvider : public RunVZServiceProvider {
public:
    Empty stop(const Empty&, ServerCallContext&) override { return {}; }
    Empty console(const Empty&, ServerCallContext&) override {
        throw GRPCStatus(grpc::StatusCode::FAILED_PRECONDITION, "graphical console is disabled");
    }
    RunVZInfo info(const Empty&, ServerCallContext&) override {
        RunVZInfo reply;
        reply.set_ip("192.168.64.20");
        return reply;
    }
    Empty restart(const Empty&, ServerCallContext& context) override {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        while (!released) {
            // As the runner's handlers do, one that gives up fails its call.
            if (!stubborn && (server->isCancellingCalls() || context.isCancelled())) {
                throw GRPCStatus(grpc::StatusCode::UNAVAILABLE, "gave up");
            }
            // Cancellation does not signal this condition variable, so the wait wakes every 10 ms
            // to check for it; release ends the wait at once.
            cv.wait_for(lock, std::chrono::milliseconds(10));
        }
        return {};
    }
    Empty repartition(const RunVZRepartitionRequest&, ServerCallContext&) override { return {}; }

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; });
    }

    // Not owned, and read by a Restart that is not stubborn, so it must be set before such a call
    // arrives.
    RunVZServer* server = nullptr;
    bool stubborn = false;
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, released = false;
};

struct CallResult {
    // Stays at -1 when the client's output cannot be parsed, a value no gRPC status code uses.
    int code = -1;
    std::string details, response;
};

CallResult callByPath(const std::filesystem::path& socket, const std::string& method) {
    auto result = test::runProcess({test::kPython3, (test::sourceDir() / "Tests/RunVZ/runvz_call.py").string(),
                                    socket.string(), method},
                                   test::EnvChanges{});
    // The client is expected to exit with 0 even when the call is refused, as the refusal is in
    // the JSON code; another exit status means the client itself failed.
    EXPECT_EQ(result.status, 0) << result.err;
    CallResult call;
    try {
        auto json = nlohmann::json::parse(result.out);
        call.code = json["code"];
        call.details = json["details"];
        call.response = json["response"];
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ": " << result.out << result.err;
    }
    return call;
}

// A socket file nobody listens on, as a crashed runner leaves it.
void leaveDeadSocket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link would not pass as the socket it points
    // to. On failure st stays zeroed and no file type matches.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

class RunVZServerTests : public ::testing::Test {
protected:
    test::TempDir dir{"runvz-server"};
    // Members are built in this order, since the path needs the directory and the server needs the
    // path; they are destroyed in reverse, so the server goes before its directory.
    std::filesystem::path socket = dir / "0123456789abcdef.sock";
    std::shared_ptr<StubProvider> provider = std::make_shared<StubProvider>();
    RunVZServer server{RunVZServer::AtPath{}, socket.string()};
    void SetUp() override { provider->server = &server; }
};

TEST_F(RunVZServerTests, ReplacesALeftoverFileAndServesPrivatelyByMethodPath) {
    for (bool deadSocket : {true, false}) {
        SCOPED_TRACE(deadSocket ? "dead socket" : "regular file");
        test::TempDir local("runvz-server");
        auto path = local / "0123456789abcdef.sock";
        if (deadSocket) {
            leaveDeadSocket(path);
        } else {
            test::writeFile(path, "left over");
        }
        RunVZServer other(RunVZServer::AtPath{}, path.string());
        // A permissive umask must not widen the socket.
        mode_t previous = ::umask(0);
        // The umask belongs to the whole process, so it is zero only around the start. With no
        // bits masked away, the 0600 checked below has to come from the server.
        other.start(provider);
        ::umask(previous);
        EXPECT_TRUE(S_ISSOCK(modeOf(path)));
        EXPECT_EQ(modeOf(path) & 0777, 0600u);
        // Nothing but the socket is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local.path()), {}), 1);

        RunVZInfo info;
        auto ok = callByPath(path, "/RunVZService/Info");
        EXPECT_EQ(ok.code, 0);
        std::string bytes;
        for (size_t i = 0; i + 1 < ok.response.size(); i += 2)
            bytes.push_back(char(std::stoi(ok.response.substr(i, 2), nullptr, 16)));
        ASSERT_TRUE(info.ParseFromString(bytes));
        EXPECT_EQ(info.ip(), "192.168.64.20");
        auto refused = callByPath(path, "/RunVZService/Console");
        EXPECT_EQ(refused.code, int(grpc::StatusCode::FAILED_PRECONDITION));
        EXPECT_EQ(refused.details, "graphical console is disabled");
        // Paths match by exact case, and an unknown service gets the same answer as an unknown
        // method.
        for (const char* unknown : {"/RunVZService/Nope", "/RunVZService/info", "/Other/Info"}) {
            EXPECT_EQ(callByPath(path, unknown).code, int(grpc::StatusCode::UNIMPLEMENTED)) << unknown;
        }

        other.shutdown(std::chrono::milliseconds(500));
        other.wait();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        other.shutdown(std::chrono::milliseconds(500));  // a second call is harmless
    }
}

TEST_F(RunVZServerTests, ShutdownRemovesOnlyItsOwnSocket) {
    server.start(provider);
    // Another process's socket has taken the path since.
    std::filesystem::remove(socket);
    // The new file has the same name but is a different file, so the server cannot go by the path
    // alone when it removes its socket.
    leaveDeadSocket(socket);
    server.shutdown(std::chrono::milliseconds(500));
    EXPECT_TRUE(S_ISSOCK(modeOf(socket)));

    // A server that never bound removes nothing.
    RunVZServer never(RunVZServer::AtPath{}, socket.string());
    never.shutdown();
    never.wait();
    EXPECT_TRUE(S_ISSOCK(modeOf(socket)));
}

TEST_F(RunVZServerTests, ShutdownIsBoundedWhileACallRuns) {
    for (bool stubborn : {false, true}) {
        SCOPED_TRACE(stubborn ? "handler ignores cancellation" : "handler honours cancellation");
        test::TempDir local("runvz-server");
        auto path = local / "0123456789abcdef.sock";
        auto stub = std::make_shared<StubProvider>();
        RunVZServer bounded(RunVZServer::AtPath{}, path.string());
        stub->server = &bounded;
        stub->stubborn = stubborn;
        bounded.start(stub);
        auto call = std::async(std::launch::async, [&] { return callByPath(path, "/RunVZService/Restart"); });
        // Without a running call, shutdown could return before its deadline and the lower bound
        // below would fail.
        ASSERT_TRUE(stub->waitEntered());
        const auto deadline = std::chrono::milliseconds(300);
        auto begun = std::chrono::steady_clock::now();
        bounded.shutdown(deadline);
        auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_GE(took, deadline);
        // Two deadlines of 300 ms plus 3 seconds give 3.6 seconds. The stubborn handler is still
        // waiting then, so shutdown must return without it.
        EXPECT_LT(took, 2 * deadline + std::chrono::seconds(3));
        EXPECT_TRUE(bounded.isCancellingCalls());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        stub->release();
        EXPECT_NE(call.get().code, 0);
    }
}

TEST_F(RunVZServerTests, BindFailureIsReported) {
    // The directory in this path does not exist, so bind cannot create the socket. The constructor
    // stands outside the check, as only start is expected to throw.
    RunVZServer unreachable(RunVZServer::AtPath{}, (dir / "missing-dir" / "x.sock").string());
    EXPECT_THROW(unreachable.start(provider), ServerSocketError);
}

}  // namespace
}  // namespace tesk
