/*
 * Runs the probe as a process of its own with error reporting pointed at a loopback server, then
 * checks what arrived there. The recorder is a child process that prints its port and then one
 * JSON line per request; its DSN reaches the probe through an environment variable or an argument.
 * Once the probe has exited, the recorder's output is parsed back into events and compared field
 * by field. A second, silent listener stands in for a service that hangs, to measure how long a
 * flush may take.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback HTTP server that prints one JSON line per request it receives.
class EnvelopeRecorder {
public:
    EnvelopeRecorder() : child_({kPython3, envelopeRecorderScript().string()}) {
        // dsn() needs the port, so construction blocks until the first full line is there. stoi
        // reads the leading digits and stops at the newline.
        if (!child_.waitForStdout("\n", 20s)) throw std::runtime_error("recorder did not start: " + child_.stderrText());
        port_ = std::stoi(child_.stdoutText());
    }

    std::string dsn(const std::string& key = "pubkey", const std::string& project = "42") const {
        return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
    }

    // Every request so far (the first stdout line is the port).
    std::vector<json> requests() const {
        // The tests call this after runProbe has returned, not while the probe is sending, because
        // json::parse throws on a half-written line.
        std::istringstream in(child_.stdoutText());
        std::string line;
        std::getline(in, line);
        std::vector<json> out;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }

private:
    ChildProcess child_;
    int port_ = 0;
};

// The event payload of one envelope: header line, item header, payload.
json eventOf(const json& request) {
    // Reading the payload as one line relies on it holding no raw newline; one cut short by a
    // newline would differ from the length in the item header. Anything after the third line is
    // ignored. The checks are EXPECTs because an ASSERT cannot be used in a function that returns
    // a value.
    std::istringstream in(request.at("body").get<std::string>());
    std::string header, itemHeader, payload;
    std::getline(in, header);
    std::getline(in, itemHeader);
    std::getline(in, payload);
    auto item = json::parse(itemHeader);
    EXPECT_EQ(item.at("type"), "event");
    EXPECT_EQ(item.at("length").get<size_t>(), payload.size());
    EXPECT_EQ(json::parse(header).at("event_id"), json::parse(payload).at("event_id"));
    return json::parse(payload);
}

// The result points into events, so it holds only as long as that vector is neither changed nor
// destroyed. The first match wins, and null means no match. An event without a formatted message
// makes at() throw.
const json* findEvent(const std::vector<json>& events, const std::string& message) {
    for (const auto& e : events) {
        if (e.at("message").at("formatted") == message) return &e;
    }
    return nullptr;
}

TEST(ErrorReportingAcrossProcesses, LogEntriesHelpersAndScopeReachTheService) {
    EnvelopeRecorder recorder;
    TempDir dir;
    auto env = freshHomes(dir.path());
    env["TESK_ENGINE_SENTRY_DSN"] = recorder.dsn();
    env["TESK_ENGINE_LOG_LEVEL"] = "error";
    env["TESK_CLUSTER"] = "c1";
    auto r = runProbe({"sentry"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "flushed\n");
    // The console keeps its own level: notices and warnings are not shown.
    EXPECT_EQ(r.err.find("notice entry"), std::string::npos);
    EXPECT_NE(r.err.find("error entry"), std::string::npos);

    auto requests = recorder.requests();
    std::vector<json> events;
    for (const auto& req : requests) {
        EXPECT_EQ(req.at("path"), "/api/42/envelope/");
        // The two defaults of dsn() come back in different places: the user part "pubkey" as
        // sentry_key in the auth header, the project "42" in the request path.
        EXPECT_NE(req.at("auth").get<std::string>().find("sentry_key=pubkey"), std::string::npos);
        EXPECT_EQ(req.at("contentType"), "application/x-sentry-envelope");
        events.push_back(eventOf(req));
    }
    // The count is exact, so a notice or warning sent as an event of its own would fail here.
    ASSERT_EQ(events.size(), 4u);  // error, critical, and the two helper captures

    for (const auto& e : events) {
        EXPECT_EQ(e.at("environment"), "dev");
        EXPECT_EQ(e.at("tags").at("cluster name"), "c1");
        // at() throws on a missing key, so this asks for a tag that is present and empty, not for
        // one left out.
        EXPECT_EQ(e.at("tags").at("customer"), "");
        EXPECT_TRUE(e.at("tags").contains("host"));
    }

    const json* error = findEvent(events, "error entry");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("level"), "error");
    EXPECT_EQ(error->at("tags").at("logger"), "com.brenlow.tesk-engine.runvz");
    EXPECT_EQ(error->at("tags").at("source"), "TeskEngineCore");
    // One inner pair that starts with a string becomes a JSON object, so this compares with
    // {"vm":"builder-1"}.
    EXPECT_EQ(error->at("extra"), (json{{"vm", "builder-1"}}));
    EXPECT_EQ(error->at("contexts").at("code").at("file"), "FoundationProbe.cpp");
    EXPECT_EQ(error->at("contexts").at("code").at("function"), "logEverything");
    EXPECT_TRUE(error->at("contexts").at("code").at("line").is_number_unsigned());

    const json* critical = findEvent(events, "critical entry");
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->at("level"), "fatal");
    EXPECT_FALSE(critical->contains("extra"));
    // Breadcrumbs so far: the lifecycle one, then notice and warning as warnings.
    json crumbs = json::array();
    for (const auto& b : critical->at("breadcrumbs").at("values")) {
        // Three strings in braces make an array, where two could be read as a key and its value.
        // The first crumb becomes ["vm.lifecycle","starting machine","info"].
        crumbs.push_back({b.at("category"), b.at("message"), b.at("level")});
    }
    // The whole list is compared, so order counts, and an extra crumb for "error entry" would fail
    // too.
    EXPECT_EQ(crumbs, (json{{"vm.lifecycle", "starting machine", "info"},
                            {"com.brenlow.tesk-engine.runvz", "notice entry", "warning"},
                            {"com.brenlow.tesk-engine.runvz", "warning entry", "warning"}}));

    const json* message = findEvent(events, "runner exited");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->at("level"), "warning");
    // The helper's values arrive under contexts.extra, while the metadata of the log entry above
    // sits in the event's top-level extra.
    EXPECT_EQ(message->at("contexts").at("extra"), (json{{"status", 3}}));

    const json* failure = findEvent(events, "Failed to exec runvz process.");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->at("level"), "error");
    EXPECT_EQ(failure->at("contexts").at("error_context"),
              (json{{"message", "launch failed"}, {"errorDescription", "Failed to exec runvz process."}}));
}

TEST(ErrorReportingAcrossProcesses, NothingIsSentWithoutTheVariable) {
    EnvelopeRecorder recorder;
    TempDir dir;
    // The client is started from the argument, but the variable is unset:
    // no reporting handler, and the helpers return without sending.
    auto r = runProbe({"sentry", recorder.dsn()}, freshHomes(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "flushed\n");
    // The argument names a recorder that is up and listening, so an empty list means nothing was
    // sent, not that sending failed.
    EXPECT_TRUE(recorder.requests().empty());
}

TEST(ErrorReportingAcrossProcesses, EnvironmentNameAndDebugOutput) {
    // The value is matched without regard to case, but "yes" does not count as true. nullopt
    // stands for an unset variable.
    struct Case {
        std::optional<std::string> debug;
        bool debugOutput;
    } cases[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {std::nullopt, false}};
    EnvelopeRecorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug.value_or("unset"));
        TempDir dir;
        auto env = freshHomes(dir.path());
        env["TESK_ENGINE_SENTRY_DSN"] = recorder.dsn();
        env["TESK_ENVIRONMENT"] = "staging";
        env["SENTRY_DEBUG"] = c.debug;
        auto r = runProbe({"sentry"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("[Sentry]") != std::string::npos, c.debugOutput) << r.err;
    }
    // One recorder serves all four runs, so the loop covers the events of each of them. The check
    // for emptiness keeps it from passing without having looked at one.
    auto requests = recorder.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& req : requests) EXPECT_EQ(eventOf(req).at("environment"), "staging");
}

// A loopback listener that takes connections into its backlog and never
// answers, like a service that has stopped responding.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which lets the kernel choose a free one;
        // getsockname reads it back and ntohs puts it into host byte order for dsn(). Since accept
        // is never called, a client can connect through the backlog but waits in vain for an
        // answer.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    std::string dsn() const { return "http://k@127.0.0.1:" + std::to_string(port_) + "/1"; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

TEST(ErrorReportingAcrossProcesses, FlushWaitsAtMostItsLimit) {
    SilentListener silent;
    EnvelopeRecorder recorder;
    struct Case {
        std::string name, dsn;
        bool drained;
    } cases[] = {{"unresponsive service", silent.dsn(), false}, {"answering service", recorder.dsn(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto env = freshHomes(dir.path());
        env["TESK_ENGINE_SENTRY_DSN"] = c.dsn;
        auto r = runProbe({"sentry-flush", "300"}, env);
        ASSERT_EQ(r.status, 0) << r.err;
        auto outcome = json::parse(r.out);
        EXPECT_EQ(outcome.at("drained"), c.drained);
        if (!c.drained) {
            // The probe was given a limit of 300 ms. An undrained flush must use up all of it, and
            // the upper bound of 3000 leaves room for a slow machine while still catching a wait
            // that ignores the limit.
            EXPECT_GE(outcome.at("elapsedMs").get<int>(), 300);
            EXPECT_LT(outcome.at("elapsedMs").get<int>(), 3000);
        }
    }
}

}  // namespace
}  // namespace tesk::test
