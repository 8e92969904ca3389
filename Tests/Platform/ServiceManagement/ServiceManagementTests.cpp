// The launch-agent stand-in with real background processes.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Platform/ServiceManagement/SMAppService.hpp"
#include "Support/TestSupport.hpp"

namespace fs = std::filesystem;
using tesk::platform::ServiceManagementError;
using tesk::platform::SMAppService;

namespace tesk {
namespace {

// Tells whether a process is still running from the state letter in its /proc stat line. The
// command name there is in parentheses and may contain a ')' itself, so the search runs from the
// right; in "42 (agent) S 1" the letter S sits two places after the last ')'. A zombie, state Z,
// counts as not alive, because a killed child keeps its entry until its parent reaps it.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no stat file, so the stream fails to open and the read fails with
    // it.
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A bundle with one agent whose program is a shell script.
class AgentBundle {
public:
    // Lays out the bundle and writes the agent's script and property list. The extra keys are
    // pasted unescaped into the top dictionary, so they must be whole key and value pairs.
    // StandardOutPath is relative here, and log() expects to find it below XDG_STATE_HOME.
    AgentBundle(const std::string& label, const std::string& script, const std::string& extraKeys = "") : label(label) {
        fs::create_directories(dir.path() / "Test.app/Contents/MacOS");
        fs::create_directories(dir.path() / "Test.app/Contents/Library/LaunchAgents");
        auto program = dir.path() / "Test.app/Contents/MacOS/agent";
        test::writeFile(program, "#!/bin/sh\n" + script);
        ::chmod(program.c_str(), 0755);
        test::writeFile(plist(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                 "<key>Label</key><string>" + label + "</string>\n"
                                 "<key>BundleProgram</key><string>Contents/MacOS/agent</string>\n"
                                 "<key>EnvironmentVariables</key><dict><key>AGENT_GREETING</key><string>hello</string></dict>\n"
                                 "<key>StandardOutPath</key><string>agents/" + label + ".log</string>\n" +
                                 extraKeys + "</dict>\n</plist>\n");
    }
    // Stops a job that a failed assertion left running. The body runs before the members are
    // destroyed, so the bundle's path and label are still usable. Errors are swallowed because an
    // exception leaving a destructor ends the process. A registration in another state, such as
    // one awaiting approval, is not removed here and is the test's own job.
    ~AgentBundle() {
        try {
            if (service().status() == SMAppService::Status::enabled) service().unregister();
        } catch (...) {
        }
    }
    fs::path bundle() const { return dir.path() / "Test.app"; }
    fs::path plist() const { return bundle() / "Contents/Library/LaunchAgents" / (label + ".plist"); }
    // Makes a new object on each call, so tests that call it repeatedly also show that the
    // registration outlives the object that made it.
    SMAppService service() const { return SMAppService(bundle(), label + ".plist"); }
    // XDG_STATE_HOME must be set before this is called, as a path cannot be built from a null
    // pointer.
    fs::path log() const { return fs::path(std::getenv("XDG_STATE_HOME")) / "agents" / (label + ".log"); }

    test::TempDir dir;
    std::string label;
};

// The first line shows one variable from the property list and one from the caller's environment.
// A shell runs a trap once its foreground command ends, so the short sleep keeps the answer to
// SIGTERM quick.
const char* politeAgent = "echo \"started $AGENT_GREETING $INHERITED\"\ntrap 'echo stopping; exit 0' TERM\n"
                          "while :; do sleep 0.05; done\n";

TEST(ServiceManagement, RegisterStartsTheJobAndUnregisterStopsIt) {
    // Set before the registration, since a process gets its environment when it starts.
    test::ScopedEnv inherited("INHERITED", std::string("from-caller"));
    AgentBundle agent("com.example.polite", politeAgent);
    auto service = agent.service();
    EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
    service.registerService();
    EXPECT_EQ(service.status(), SMAppService::Status::enabled);
    auto pid = service.runningProcess();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(alive(*pid));
    // The job writes its log on its own time, so the text is polled for rather than expected as
    // soon as registerService returns.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(agent.log()).find("started") != std::string::npos; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(test::readFile(agent.log()), "started hello from-caller\n");
    // Detached: the job runs in a session of its own, not the caller's.
    EXPECT_NE(::getsid(*pid), ::getsid(0));
    // With a process group of its own, the job is also spared signals sent to the caller's group,
    // such as an interrupt from the terminal.
    EXPECT_NE(::getpgid(*pid), ::getpgid(0));

    // Registering again while the job runs is accepted and starts no second process; the process
    // ID stays the same.
    service.registerService();
    EXPECT_EQ(service.runningProcess(), pid);

    service.unregister();
    // Checked without polling: unregister must not return until the process has ended.
    EXPECT_FALSE(alive(*pid));
    EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
    // The "stopping" line comes from the script's TERM trap, so the job was asked to end and not
    // simply killed.
    EXPECT_EQ(test::readFile(agent.log()), "started hello from-caller\nstopping\n");
    try {
        service.unregister();
        FAIL() << "unregistered twice";
    } catch (const ServiceManagementError& e) {
        EXPECT_EQ(e.code, ServiceManagementError::Code::notRegistered);
    }
}

TEST(ServiceManagement, AJobThatIgnoresSIGTERMIsKilledAfterItsExitTimeOut) {
    AgentBundle agent("com.example.stubborn", "trap '' TERM\necho ignoring\nwhile :; do sleep 0.05; done\n",
                      "<key>ExitTimeOut</key><integer>1</integer>\n");
    auto service = agent.service();
    service.registerService();
    auto pid = service.runningProcess();
    ASSERT_TRUE(pid);
    // The script echoes after it has set its trap, so this line proves that SIGTERM is already
    // ignored. Without the wait, an early signal could end the shell at once and the timing below
    // would fail.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(agent.log()) == "ignoring\n"; }, std::chrono::seconds(10)));
    auto began = std::chrono::steady_clock::now();
    service.unregister();
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(alive(*pid));
    // The time-out is one second; 900 ms leaves a little room for timing, and the wide upper bound
    // allows for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ServiceManagement, AnEndedJobStaysEnabledAndRegisteringStartsItAgain) {
    AgentBundle agent("com.example.brief", politeAgent);
    auto service = agent.service();
    service.registerService();
    auto first = service.runningProcess();
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !alive(*first); }, std::chrono::seconds(10)));
    // The enabled state follows the registration and not the process, so it survives the kill
    // while runningProcess comes back empty.
    EXPECT_EQ(service.status(), SMAppService::Status::enabled);
    EXPECT_FALSE(service.runningProcess());
    service.registerService();
    auto second = service.runningProcess();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    service.unregister();
}

TEST(ServiceManagement, MissingInvalidOrUnstartableAgents) {
    AgentBundle agent("com.example.broken", politeAgent);
    SMAppService missing(agent.bundle(), "com.example.absent.plist");
    EXPECT_EQ(missing.status(), SMAppService::Status::notFound);
    try {
        missing.registerService();
        FAIL();
    } catch (const ServiceManagementError& e) {
        EXPECT_EQ(e.code, ServiceManagementError::Code::notFound);
    }

    // Readable XML, but the label is an integer where a string is needed. This replaces the list
    // that the constructor wrote.
    test::writeFile(agent.plist(), "<plist><dict><key>Label</key><integer>3</integer></dict></plist>");
    try {
        agent.service().registerService();
        FAIL();
    } catch (const ServiceManagementError& e) {
        EXPECT_EQ(e.code, ServiceManagementError::Code::invalidPropertyList);
    }

    test::writeFile(agent.plist(), "<plist><dict><key>Label</key><string>com.example.broken</string>"
                                   "<key>Program</key><string>/nonexistent/program</string></dict></plist>");
    try {
        agent.service().registerService();
        FAIL();
    } catch (const ServiceManagementError& e) {
        EXPECT_EQ(e.code, ServiceManagementError::Code::launchFailed);
        EXPECT_NE(std::string(e.what()).find("/nonexistent/program"), std::string::npos) << e.what();
    }
    // A failed launch must leave no registration behind, or the agent would look enabled without
    // ever having run.
    EXPECT_EQ(agent.service().status(), SMAppService::Status::notRegistered);
}

TEST(ServiceManagement, ApprovalSettingHoldsTheJobBack) {
    AgentBundle agent("com.example.approval", politeAgent);
    {
        // The variable covers the registration alone. The status is asked for after this scope has
        // closed, so the pending state has to come from what the registration recorded.
        test::ScopedEnv approval(SMAppService::requireApprovalVariable, std::string("1"));
        EXPECT_THROW(agent.service().registerService(), ServiceManagementError);
    }
    EXPECT_EQ(agent.service().status(), SMAppService::Status::requiresApproval);
    EXPECT_FALSE(agent.service().runningProcess());
    // Needed here because the bundle's destructor unregisters enabled services and would leave one
    // that awaits approval.
    agent.service().unregister();
    EXPECT_EQ(agent.service().status(), SMAppService::Status::notRegistered);
}

}  // namespace
}  // namespace tesk
