/*
 * Runs the built server against a scripted runner. A test's root directory gets a bundle layout
 * with a copy of the server and the script in the runner's place; the harness points the server
 * program at that copy, and start() launches it. Calls are built as JSON and handed to a client
 * process, whose result outcome() reduces to a code and details. Harness and runner exchange files
 * in the server's data home: configuration goes in, and logs of launches and received calls come
 * out.
 */
#include "MachineFixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Support/BundleFiles.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

Expect outcome(const ClientRun& run, int index) {
    auto s = run.status(index);
    // "none" matches no code the tests expect, so the failing comparison prints up to 2000
    // characters of each output stream.
    if (s.is_null()) return {"none", run.process.out.substr(0, 2000) + run.process.err.substr(0, 2000)};
    return {s["code"], s["details"]};
}

ScriptedBundle::ScriptedBundle(const fs::path& root) {
    app = root / "Tesk Engine.app";
    server = app / "Contents/MacOS/com.brenlow.tesk-engine.server";
    runner = app / "Contents/Helpers/Tesk Engine Runner.app/Contents/MacOS/com.brenlow.tesk-engine.runvz";
    // The runner is copied last, so its presence means the server was copied too. Without this
    // return, copy_file would throw on the existing target.
    if (fs::exists(runner)) return;  // a second server of the same test
    fs::create_directories(server.parent_path());
    fs::create_directories(runner.parent_path());
    // The server finds its bundle from its own path, so a symbolic link would
    // not do; a hard link would hand the build's own file to whoever a test
    // gives the tree to.
    fs::copy_file(appBundle().server, server);
    fs::permissions(server, fs::perms(0755));
    fs::copy_file(sourceDir() / "Tests/Integration/Server/scripted_runner.py", runner);
    fs::permissions(runner, fs::perms(0755));
}

nlohmann::json vmCall(const std::string& method, nlohmann::json request) {
    static const std::map<std::string, std::pair<std::string, std::string>> types = {
        {"Start", {"VirtualMachineStartRequest", "VirtualMachineStartResponse"}},
        {"Stop", {"VirtualMachineStopRequest", "google.protobuf.Empty"}},
        {"List", {"VirtualMachineListRequest", "VirtualMachineListResponse"}},
        {"Delete", {"VirtualMachineDeleteRequest", "google.protobuf.Empty"}},
        {"Save", {"VirtualMachineSaveRequest", "google.protobuf.Empty"}},
        {"Edit", {"VirtualMachineEditRequest", "google.protobuf.Empty"}},
        {"Clone", {"VirtualMachineCloneRequest", "google.protobuf.Empty"}},
        {"Install", {"VirtualMachineInstallRequest", "VirtualMachineInstallResponse"}},
        {"Create", {"VirtualMachineCreateRequest", "google.protobuf.Empty"}},
        {"Console", {"VirtualMachineConsoleRequest", "google.protobuf.Empty"}},
        {"Restart", {"VirtualMachineRestartRequest", "google.protobuf.Empty"}},
        {"Repartition", {"VirtualMachineRepartitionRequest", "google.protobuf.Empty"}},
    };
    // at() throws std::out_of_range for a method without an entry above, so a new method has to be
    // added there first.
    const auto& [req, resp] = types.at(method);
    return call("/VirtualMachineService/" + method, req, resp, std::move(request), method == "Install");
}

nlohmann::json registerCall(const std::string& name, std::optional<std::string> token) {
    auto c = call("/VirtualMachineRegistrationService/Register", "VirtualMachineRegisterRequest",
                  "google.protobuf.Empty", {{"name", name}});
    // The nested array() calls keep this a list of pairs: a plain {{key, value}} would become a
    // JSON object. Without a token the field is left out; an empty token is still sent.
    if (token) c["metadata"] = nlohmann::json::array({nlohmann::json::array({"tesk-registration-token", *token})});
    return c;
}

MachineHarness::MachineHarness(const fs::path& root, EnvChanges extra) : root_(root), bundle_(root / "bundle") {
    server_ = std::make_unique<EngineServer>(root, std::move(extra));
    server_->setProgram(bundle_.server);
}

// launches() finds its log through server_, which still exists here because members are destroyed
// after the body.
MachineHarness::~MachineHarness() {
    // Runners live in sessions of their own and outlive the server.
    for (const auto& launch : launches()) {
        ::kill(launch.value("pid", -1), SIGKILL);
    }
}

bool MachineHarness::start() { return server_->start(); }

bool MachineHarness::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

void MachineHarness::configure(const nlohmann::json& machines) {
    // Tests call this before start(), when the directory may not exist yet.
    fs::create_directories(server_->dataHome());
    writeFile(server_->dataHome() / "scripted-runner.json", nlohmann::json{{"machines", machines}}.dump());
}

namespace {
std::vector<nlohmann::json> jsonLines(const fs::path& path) { return parseEvents(readFile(path)); }
}  // namespace

std::vector<nlohmann::json> MachineHarness::launches() const {
    return jsonLines(server_->dataHome() / "scripted-runner.log");
}

std::vector<nlohmann::json> MachineHarness::launches(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (auto& l : launches()) {
        if (!l["argv"].empty() && l["argv"][0] == name) out.push_back(l);
    }
    return out;
}

std::vector<nlohmann::json> MachineHarness::runnerCalls() const {
    return jsonLines(server_->dataHome() / "scripted-runner-calls.log");
}

void MachineHarness::makeBundle(const std::string& name) const {
    writeBundle(bundleDir(name));
}

ClientRun MachineHarness::client(std::vector<nlohmann::json> calls, bool parallel) {
    return runClient(clientPlan(server_->socketPath(), std::move(calls), parallel), root_);
}

bool processAlive(pid_t pid) {
    // Signal 0 only probes for existence. Zero and negative ids are ruled out first, since kill()
    // would take them for process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    // A zombie is no longer running.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name may itself hold spaces and parentheses, so the last one counts. In "42
    // (run) Z 1" it is at index 7 and the state at index 9.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace tesk::test
