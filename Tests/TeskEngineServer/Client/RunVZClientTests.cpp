// The engine server's per-request client of a runner, against an independent
// runner process that serves RunVZService by method path.

#include <gtest/gtest.h>

#include <unistd.h>

#include "Support/EngineLayout.hpp"
#include "TeskEngineAPI/RPCTestSupport.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Client/RunVZClient.hpp"

namespace tesk {
namespace {

using server::RunVZClient;

namespace fs = std::filesystem;

// Owns the Python peer that serves the socket and logs on stdout what it received. Tests check
// ready() before the first call and read calls() to see what arrived.
class Runner {
public:
    explicit Runner(const fs::path& socket)
        : process_({"/usr/bin/python3", rpctest::peerScript().string(), "runner", socket.string()}) {
        // Blocks until the peer reports that it is ready, or for 30 seconds. The outcome is stored
        // because a constructor cannot use ASSERT macros, which return from the function.
        ready_ = process_.waitForStdout("READY\n", std::chrono::seconds(30));
    }
    bool ready() const { return ready_; }
    // The calls the runner received, one "CALL <path> <request hex>" line each.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(process_.stdoutText());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("CALL ", 0) == 0) {
                // Drops the five characters of "CALL ". A request without bytes keeps the blank
                // after its path, so Info reads "/RunVZService/Info ".
                lines.push_back(line.substr(5));
            }
        }
        return lines;
    }
    // Closing stdin tells the peer to end; false means it was still running after 30 seconds.
    bool stop() {
        process_.closeStdin();
        return process_.wait(std::chrono::seconds(30)).has_value();
    }

private:
    test::ChildProcess process_;
    bool ready_ = false;
};

// Turns the outcome of a call into a code, with OK for a call that returns. Another exception type
// is not caught here and fails the test.
grpc::StatusCode codeOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const GRPCStatus& status) {
        return status.code();
    }
    return grpc::StatusCode::OK;
}

// The limits a server started in this environment would give its clients.
RunVZClient::Timeouts defaults() { return RunVZClient::Timeouts::of(server::ServerSettings::fromEnvironment()); }

TEST(RunVZClient, EachRequestMakesOneCallOnAFreshClient) {
    test::TempDir dir("tesk-runvz");
    const fs::path socket = dir / "runner.sock";
    Runner runner(socket);
    ASSERT_TRUE(runner.ready());

    // Each call below uses a temporary client that is gone at the end of its statement, so no call
    // depends on a connection left by the one before.
    EXPECT_EQ(RunVZClient(socket, defaults(), ::geteuid()).info().ip(), "192.168.64.5");
    RunVZClient(socket, defaults(), ::geteuid()).stop();
    RunVZClient(socket, defaults(), ::geteuid()).restart();
    RunVZRepartitionRequest repartition;
    // On the wire this is "0850": 08 is the key of field 1 as a varint, and 50 hex is 80.
    repartition.set_disk_size_gb(80);
    RunVZClient(socket, defaults(), ::geteuid()).repartition(repartition);
    try {
        // The runner's own refusal must come through with its code and message intact.
        RunVZClient(socket, defaults(), ::geteuid()).console();
        ADD_FAILURE() << "console succeeded";
    } catch (const GRPCStatus& status) {
        EXPECT_EQ(status.code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.message(), "graphical console is disabled");
    }
    // Console is listed although it failed, because the runner did receive it. The exact
    // comparison also rules out repeated calls.
    EXPECT_EQ(runner.calls(), (std::vector<std::string>{
                                  "/RunVZService/Info ",
                                  "/RunVZService/Stop ",
                                  "/RunVZService/Restart ",
                                  "/RunVZService/Repartition 0850",
                                  "/RunVZService/Console ",
                              }));

    // The runner still listens here, so the failure comes from the closed client and not from the
    // transport.
    RunVZClient closed(socket, defaults(), ::geteuid());
    closed.close();
    EXPECT_EQ(codeOf([&] { closed.info(); }), grpc::StatusCode::FAILED_PRECONDITION);

    // Once the peer has ended, a fresh client fails with UNAVAILABLE instead, which keeps the two
    // causes apart.
    ASSERT_TRUE(runner.stop());
    EXPECT_EQ(codeOf([&] { RunVZClient(socket, defaults(), ::geteuid()).info(); }), grpc::StatusCode::UNAVAILABLE);
}

TEST(RunVZClient, FailsAtTheTransportWhenNothingListens) {
    test::TempDir dir("tesk-runvz");
    const fs::path plainFile = dir / "stale.sock";
    test::writeFile(plainFile, "");
    // Two ways to have no listener: a path that exists but is no socket, and a path that does not
    // exist.
    for (const fs::path& socket : {plainFile, dir / "missing.sock"}) {
        EXPECT_EQ(codeOf([&] { RunVZClient(socket, defaults(), ::geteuid()).stop(); }), grpc::StatusCode::UNAVAILABLE) << socket;
    }
}

// The kernel names the runner's user: a socket served by anyone else is
// refused before a call is sent, with the socket and its user named.
TEST(RunVZClient, RefusesARunnerSocketServedByAnotherUser) {
    test::TempDir dir("tesk-runvz");
    const fs::path socket = dir / "runner.sock";
    Runner runner(socket);
    ASSERT_TRUE(runner.ready());
    // The number only has to differ from the user who serves the socket; no such account needs to
    // exist.
    const uid_t someoneElse = ::geteuid() + 1;
    try {
        RunVZClient(socket, defaults(), someoneElse).info();
        ADD_FAILURE() << "a call reached a socket of another user";
    } catch (const GRPCStatus& status) {
        EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_NE(status.message().find(socket.string()), std::string::npos) << status.message();
        EXPECT_NE(status.message().find("uid " + std::to_string(::geteuid())), std::string::npos)
            << status.message();
    }
    // The same runner answers when the expected user is right, so the refusal above came from the
    // user check and not from a broken socket.
    EXPECT_EQ(RunVZClient(socket, defaults(), ::geteuid()).info().ip(), "192.168.64.5");
    // One Info call in the log, not two: the refused request never reached the runner.
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"/RunVZService/Info "});
    ASSERT_TRUE(runner.stop());
}

TEST(RunVZClient, FindsTheMachinesRunnerByItsSocket) {
    const auto timeouts = defaults();
    const MachineStore machines(test::engineLayout());
    // No runner has been started for this name, so the lookup itself throws and no client is made.
    EXPECT_THROW(RunVZClient::forVM(machines, "no-runner-vm", timeouts, ::geteuid()), VMUtilError);

    // The runner listens where the store places this machine's socket, which is where forVM has to
    // look from the name alone.
    const fs::path socket = machines.getSocketPath("found-vm");
    Runner runner(socket);
    ASSERT_TRUE(runner.ready());
    auto client = RunVZClient::forVM(machines, "found-vm", timeouts, ::geteuid());
    EXPECT_EQ(client->socketPath(), socket);
    EXPECT_EQ(client->info().ip(), "192.168.64.5");
    ASSERT_TRUE(runner.stop());
    // The runner may already have removed its socket; the error_code form keeps this cleanup from
    // throwing.
    std::error_code ec;
    fs::remove(socket, ec);
}

}  // namespace
}  // namespace tesk
