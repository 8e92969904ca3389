#pragma once

// A scripted engine server on the home's engine socket, for the streams and
// statuses the real server cannot be made to give.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"

namespace tesk::test {

template <typename Message>
std::string progress(int64_t current, int64_t total) {
    Message m;
    m.set_current(current);
    m.set_total(total);
    return hex(m.SerializeAsString());
}

struct Step {
    Step(std::vector<std::string> responses = {}, bool stream = false, int code = 0, std::string details = "")
        : responses(std::move(responses)), stream(stream), code(code), details(std::move(details)) {}
    std::vector<std::string> responses;  // hex
    bool stream;
    int code;
    std::string details;
    // A stream that sends its responses and then waits for the client to end it.
    bool stall = false;
    // The stream finishes only once this file exists.
    std::string release;
    std::map<std::string, std::string> trailers;
};

// The scripted server, listening on the home's engine socket.
class FakeEngine {
public:
    FakeEngine(const CLIHome& home, const std::map<std::string, Step>& plan) : home_(home) {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& [path, step] : plan)
            j[path] = {{"responses", step.responses}, {"stream", step.stream}, {"code", step.code},
                       {"details", step.details}, {"stall", step.stall}, {"trailers", step.trailers},
                       {"release", step.release}};
        writeFile(home.path() / "plan.json", j.dump());
        std::filesystem::remove(logPath());
        ProcessOptions options;
        options.env = home.env();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{kPython3, (sourceDir() / "Tests/Integration/CLI/fake_engine.py").string(),
                                     home.socketPath(), (home.path() / "plan.json").string(), logPath().string()},
            options);
        EXPECT_TRUE(process_->waitForStdout("ready", std::chrono::seconds(20))) << process_->stderrText();
    }
    ~FakeEngine() {
        process_->closeStdin();
        process_->wait(std::chrono::seconds(5));
    }

    std::filesystem::path logPath() const { return home_.path() / "calls.log"; }

    // The requests received on a path, in order, as raw bytes.
    std::vector<std::string> requests(const std::string& path) const {
        std::vector<std::string> out;
        std::istringstream in(readFile(logPath()));
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line);
            if (j["path"] == path) out.push_back(unhex(j["request"].get<std::string>()));
        }
        return out;
    }

private:
    const CLIHome& home_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace tesk::test
