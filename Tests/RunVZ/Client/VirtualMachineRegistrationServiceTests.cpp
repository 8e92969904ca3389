/*
 * Runs the registration service against a Python child process that serves on a Unix socket and
 * logs the calls it gets, then reads that log back to check the name in the request and the token
 * in the metadata. The token comes from an environment variable, which is set up before each
 * service is made. A second test aims the service at paths where no server listens and expects the
 * call to throw UNAVAILABLE.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <nlohmann/json.hpp>

#include "RunVZ/Client/VirtualMachineRegistrationService.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "Support/TestSupport.hpp"

namespace tesk {
namespace {

using runvz::VirtualMachineRegistrationService;

// The python engine stand-in, recording what Register receives.
class RegistrationRecorder {
public:
    // Waits until the child has printed ready, since a call made before that could find no socket.
    // A child that does not get there in 30 seconds marks the test failed, but construction goes
    // on.
    explicit RegistrationRecorder(const std::filesystem::path& dir)
        : socket_(dir / "engine.sock"), log_(dir / "register.log"),
          process_({test::kPython3, (test::sourceDir() / "Tests/RunVZ/registration_recorder.py").string(),
                    socket_.string(), log_.string()}) {
        EXPECT_TRUE(process_.waitForStdout("ready", std::chrono::seconds(30))) << process_.stderrText();
    }
    ~RegistrationRecorder() { process_.closeStdin(); process_.wait(std::chrono::seconds(10)); }

    const std::filesystem::path& socket() const { return socket_; }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(test::readFile(log_));
        for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    // Declared before process_ because members are initialised in this order and the child's
    // arguments are built from both paths.
    std::filesystem::path socket_, log_;
    test::ChildProcess process_;
};

// Two digits make one byte, so 0a7f gives the bytes 0x0a and 0x7f. An odd last digit is dropped,
// and stoi throws on a pair such as zz.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

VirtualMachineRegisterRequest named(const std::string& name) {
    VirtualMachineRegisterRequest request;
    request.set_name(name);
    return request;
}

TEST(VirtualMachineRegistrationServiceTests, RegisterCarriesTheNameAndTheTokenWhenSet) {
    test::TempDir dir("runvz-register");
    RegistrationRecorder engine(dir.path());
    struct Case {
        std::optional<std::string> token;
    };
    for (const auto& c : {Case{"s3cret-token"}, Case{std::nullopt}, Case{""}}) {
        test::ScopedEnv env(VirtualMachineRegistrationService::registrationTokenVariable, c.token);
        VirtualMachineRegistrationService(engine.socket().string()).register_(named("vm-a_1"));
    }
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string key = VirtualMachineRegistrationService::registrationTokenKey;
    for (const auto& call : calls) {
        VirtualMachineRegisterRequest received;
        ASSERT_TRUE(received.ParseFromString(fromHex(call["request"].get<std::string>())));
        EXPECT_EQ(received.name(), "vm-a_1");
    }
    EXPECT_EQ(calls[0]["metadata"].value(key, "<none>"), "s3cret-token");
    EXPECT_FALSE(calls[1]["metadata"].contains(key));
    EXPECT_EQ(calls[2]["metadata"].value(key, "<none>"), "");
}

TEST(VirtualMachineRegistrationServiceTests, FailsWhenNothingListens) {
    test::TempDir dir("runvz-register");
    // A socket file left behind by a server that is gone, and a plain file.
    const auto stale = dir / "stale.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof(addr.sun_path) - 1);
        // Binding creates the file, and without a listen or an unlink the closed socket leaves a
        // path that refuses connections.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    test::writeFile(dir / "plain", "not a socket");
    struct Case {
        const char* what;
        std::string path;
        const char* inMessage;  // what gRPC's text says of the connection
    };
    // On Linux connect reports ENOENT for an absent file, but ECONNREFUSED both for a socket
    // without a listener and for a file that is no socket, so those two cases share a text.
    const Case cases[] = {
        {"no file", (dir / "nobody.sock").string(), "No such file or directory"},
        {"stale socket", stale.string(), "Connection refused"},
        {"plain file", (dir / "plain").string(), "Connection refused"},
        {"no path", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            VirtualMachineRegistrationService(c.path).register_(named("vm"));
            ADD_FAILURE() << "registered at '" << c.path << "'";
        } catch (const GRPCStatus& status) {
            EXPECT_EQ(status.code(), grpc::StatusCode::UNAVAILABLE) << status.what();
            EXPECT_NE(status.message().find(c.inMessage), std::string::npos) << status.message();
        }
    }
}

}  // namespace
}  // namespace tesk
