/*
 * Runs the real engine server as a child process with its own socket, data home and state home,
 * and drives it from a second process, a Python client. A test builds an EngineServer, starts it,
 * and turns calls into a plan; runClient writes that plan to a file, runs the client on it and
 * parses the client's output lines into events. ClientRun then picks events out by the call's
 * index in the plan. The client is given the message types through a descriptor file written once
 * per test process. Importing an image goes through the command-line program instead, under the
 * server's environment.
 */
#include "EngineServerFixture.hpp"

#include <csignal>
#include <pwd.h>
#include <unistd.h>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>

#include "api.pb.h"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

fs::path engineDescriptorSet() {
    static fs::path path = [] {
        // Static like the path, so the directory lasts beyond this lambda and the file stays
        // readable for later clients.
        static TempDir dir("tesk-descriptors");
        google::protobuf::FileDescriptorSet set;
        google::protobuf::Empty::descriptor()->file()->CopyTo(set.add_file());
        ImagePullRequest::descriptor()->file()->CopyTo(set.add_file());
        fs::path p = dir / "api.desc";
        std::ofstream out(p, std::ios::binary);
        // The stream is closed when the lambda returns, before path is set, so no caller gets the
        // path of a half-written file.
        set.SerializeToOstream(&out);
        return p;
    }();
    return path;
}

EngineServer::EngineServer(const fs::path& root, EnvChanges extra, std::vector<std::string> args,
                           std::optional<std::string> socketPath)
    : dataHome_(root / "data"), stateHome_(root / "state"),
      socketPath_(socketPath ? *socketPath : (root / "engine.sock").string()), args_(std::move(args)) {
    // Entries with nullopt stand for variables left unset, which is how start reads LOG_FILE.
    env_ = {
        {"XDG_DATA_HOME", dataHome_.string()},
        {"XDG_STATE_HOME", stateHome_.string()},
        {"TESK_ENGINE_SOCK", socketPath_},
        {"LOG_FILE", std::nullopt},
        {"LOG_LEVEL", std::nullopt},
        {"TESK_ENGINE_VIRTUAL_MACHINE_USER", std::nullopt},
        {"TESK_ENGINE_SENTRY_DSN", std::nullopt},
        {"TESK_ENGINE_DHCP_LEASE_TIME", std::nullopt},
        {"TESK_SYSTEM_PREFERENCES_DIR", (root / "preferences").string()},
    };
    // Applied last, so a test's values win over the defaults. A different socket belongs in
    // socketPath, since start looks for the path held in socketPath_.
    for (auto& [k, v] : extra) env_[k] = v;
}

EngineServer::~EngineServer() {
    // Reached with a process when the test did not call stop, for example after a failed ASSERT.
    if (process_) {
        process_->signal(SIGKILL);
        process_->wait(std::chrono::seconds(10));
    }
}

bool EngineServer::start(std::chrono::milliseconds limit) {
    // The launcher's words come first, so the program and its arguments become arguments of the
    // launcher.
    std::vector<std::string> argv = launcher_;
    argv.push_back(program_.empty() ? appBundle().server.string() : program_.string());
    argv.insert(argv.end(), args_.begin(), args_.end());
    ProcessOptions options;
    options.env = env_;
    options.workingDirectory = workingDirectory_;
    process_ = std::make_unique<ChildProcess>(argv, options);
    std::string line = "listening on " + socketPath_;
    // With LOG_FILE set the line goes to the log file instead of stdout.
    std::optional<fs::path> logFile;
    if (auto it = env_.find("LOG_FILE"); it != env_.end() && it->second) {
        // An empty LOG_FILE means the default log in logDir(), and another value is taken as the
        // path itself.
        logFile = it->second->empty() ? logDir() / "com.brenlow.tesk-engine.server.log" : fs::path(*it->second);
    }
    return eventually(
        [&] {
            std::string text = logFile ? readFile(*logFile) : process_->stdoutText();
            return text.find(line) != std::string::npos;
        },
        limit);
}

ProcessResult EngineServer::stop(int sig, std::chrono::milliseconds limit) {
    process_->signal(sig);
    auto result = process_->wait(limit);
    // Dropped on both outcomes, so the destructor does not signal it again. Afterwards process()
    // must not be used until the next start.
    process_.reset();
    if (!result) {
        ProcessResult timedOut;
        timedOut.timedOut = true;
        return timedOut;
    }
    return *result;
}

nlohmann::json call(const std::string& method, const std::string& requestType, const std::string& responseType,
                    nlohmann::json request, bool stream) {
    return {{"method", method},
            {"request_type", requestType},
            {"response_type", responseType},
            {"request", std::move(request)},
            {"stream", stream}};
}

nlohmann::json ping() { return call("/SystemService/Ping", "google.protobuf.Empty", "google.protobuf.Empty"); }

nlohmann::json ClientRun::status(int index) const {
    for (const auto& e : events) {
        // The default of -1 keeps events without a call number from matching call 0.
        if (e.value("event", "") == "status" && e.value("call", -1) == index) return e;
    }
    return nullptr;
}

std::vector<nlohmann::json> ClientRun::messages(int index) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
        if (e.value("event", "") == "message" && e.value("call", -1) == index) out.push_back(e["message"]);
    }
    return out;
}

nlohmann::json clientPlan(const std::string& socket, std::vector<nlohmann::json> calls, bool parallel) {
    return {{"socket", socket},
            {"descriptor", engineDescriptorSet().string()},
            {"parallel", parallel},
            {"calls", std::move(calls)}};
}

std::vector<std::string> clientArgv(const nlohmann::json& plan, const fs::path& workDir) {
    static std::mutex mutex;
    static int counter = 0;
    fs::path planFile;
    {
        // The counter gives each plan its own file, client-1.json, then client-2.json, so clients
        // started from several threads do not overwrite each other's.
        std::lock_guard lock(mutex);
        planFile = workDir / ("client-" + std::to_string(++counter) + ".json");
    }
    writeFile(planFile, plan.dump());
    return {"/usr/bin/python3", (sourceDir() / "Tests/Integration/Server/engine_client.py").string(),
            planFile.string()};
}

std::vector<nlohmann::json> parseEvents(const std::string& text) {
    std::vector<nlohmann::json> events;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // With exceptions turned off, a line that is not JSON comes back as discarded and is
        // skipped, so stray output does not end the test.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) events.push_back(parsed);
    }
    return events;
}

ClientRun runClient(const nlohmann::json& plan, const fs::path& workDir, std::chrono::milliseconds timeout) {
    ClientRun run;
    run.process = runProcess(clientArgv(plan, workDir), EnvChanges{}, std::nullopt, timeout);
    run.events = parseEvents(run.process.out);
    return run;
}

void importImage(const EngineServer& server, const fs::path& from, const std::string& name) {
    const fs::path exported = from.parent_path() / (from.filename().string() + ".export");
    // Clears what an earlier failed import left, as the ASSERT below returns before the final
    // removal.
    fs::remove_all(exported);
    ImageArchive::exportBundle(ImageBundle(from), exported);
    auto r = runProcess({appBundle().cli.string(), "image", "import", exported.string(), name}, server.environment());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::remove_all(exported);
}

}  // namespace tesk::test
