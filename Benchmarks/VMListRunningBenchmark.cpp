// List through the real server while machines run under real runners: the
// machines are installed from the simulated platform's restore image and
// started through the server; once every guest has an address (so that each
// List also looks the addresses up), List is called over gRPC (the
// independent client) again and again; wall time per List.
//
//   VMListRunningBenchmark [machines] [lists]   (default: 20 machines, 50 lists)

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Integration/Server/EngineServerFixture.hpp"
#include "Integration/Server/MachineFixture.hpp"

namespace fs = std::filesystem;
using namespace tesk::test;
using nlohmann::json;

namespace {

// Nearest rank on a sorted copy of a list that must not be empty. With 50 values, p 0.5 picks
// index 25, p 0.95 gives 47.05 and so index 47, and p 1.0 gives 49.5, cut to 49, which is the
// maximum.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The first line of the file, or an empty string where it cannot be read.
std::string loadAverage() {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    return load;
}

size_t withAddress(const json& items) {
    size_t count = 0;
    // Adds 1 for each match. The address is read only once the state is known to be running, so
    // other machines need no string there.
    for (auto& item : items) count += item["state"] == "running" && !item["ip"].get<std::string>().empty();
    return count;
}

// Checks the calls in order and stops at the first that has no status or one other than OK,
// printing at most 2000 bytes of the client's error output with it.
bool allOK(const ClientRun& run, size_t calls, const char* what) {
    for (size_t i = 0; i < calls; ++i) {
        auto status = run.status(int(i));
        if (status.is_null() || status["code"] != "OK") {
            std::fprintf(stderr, "%s %zu failed: %s\n%s\n", what, i, status.dump().c_str(),
                         run.process.err.substr(0, 2000).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int machines = argc > 1 ? std::atoi(argv[1]) : 20;
    const int lists = argc > 2 ? std::atoi(argv[2]) : 50;
    TempDir root("tesk-list-running");
    const fs::path ipsw = root / "restore.ipsw";
    auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1", "--install-time-ms",
                            "0", ipsw.string()},
                           EnvChanges{});
    if (made.status != 0) {
        std::fprintf(stderr, "make-restore-image: %s\n", made.err.c_str());
        return 1;
    }
    EnvChanges env = {{"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "60"}};
    // As root the runners turn into a machine user, as they must.
    std::unique_ptr<SystemUser> user;
    if (::geteuid() == 0) {
        ::chmod(root.path().c_str(), 0755);
        // Held by a pointer of main's scope, so the user object outlives the block and lasts until
        // main returns. Without root none is made, and the server gets no user setting.
        user = std::make_unique<SystemUser>("tesklist");
        if (!user->ok()) return 1;
        env["TESK_ENGINE_VIRTUAL_MACHINE_USER"] = user->name();
    }
    const fs::path platform = root / "data" / "tesk-platform";
    fs::create_directories(platform);
    // The settings, and the environment above, have to be complete before the server is started
    // below.
    writeFile(platform / "virtualization.json", json{{"guest", {{"tools", true}}}}.dump());
    if (user) {
        // The files were made by root, so they are handed to the user that the runners turn into.
        for (const fs::path& p : {platform, platform / "virtualization.json"}) ::lchown(p.c_str(), user->uid(), user->gid());
    }

    EngineServer server(root.path(), env);
    if (!server.start()) return 1;
    std::vector<json> installs, starts;
    for (int i = 0; i < machines; ++i) {
        const std::string name = "bench-" + std::to_string(i);
        installs.push_back(vmCall("Install", {{"name", name}, {"ipsw", ipsw.string()}}));
        starts.push_back(vmCall("Start", {{"name", name}, {"graphicalConsole", false}, {"vncPort", 0}}));
    }
    // All installs must have succeeded before any Start is sent, because a Start names a machine
    // that its Install creates. Nothing runs yet, so returning at once leaves no runner behind.
    if (!allOK(runClient(clientPlan(server.socketPath(), installs, true), root.path()), installs.size(), "Install")) {
        return 1;
    }
    auto started = runClient(clientPlan(server.socketPath(), starts, true), root.path());
    std::vector<pid_t> runners;
    for (size_t i = 0; i < starts.size(); ++i) {
        // The pids are gathered before the statuses are checked, so that when some Starts fail,
        // the runners that did start are still killed below. A message without a pid gives 0,
        // which the kill loop passes over.
        for (auto& m : started.messages(int(i))) runners.push_back(pid_t(m.value("pid", 0)));
    }
    // From here a failure only clears the flag and does not return, because the runners have to be
    // killed and the server stopped first.
    bool ok = allOK(started, starts.size(), "Start");

    std::vector<double> ms;
    size_t running = 0;
    // The guests take their leases at their own pace after the Start.
    const auto addressesBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asks every 200 ms until each machine has an address or 60 seconds have passed. Running out
    // of time is no failure: the final line tells how many machines did answer with one.
    while (ok) {
        auto once = runClient(clientPlan(server.socketPath(), {vmCall("List")}), root.path());
        if (!allOK(once, 1, "List")) {
            ok = false;
        } else if (withAddress(once.messages(0).at(0)["list"]) == size_t(machines) ||
                   std::chrono::steady_clock::now() > addressesBy) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (ok) {
        json list = vmCall("List");
        // One client run makes all the calls, and each call's own seconds are read from its
        // status, so launching the client is not part of any figure.
        list["repeat"] = lists;
        auto listed = runClient(clientPlan(server.socketPath(), {list}), root.path());
        ok = allOK(listed, size_t(lists), "List");
        for (int i = 0; ok && i < lists; ++i) ms.push_back(listed.status(i)["seconds"].get<double>() * 1000);
        // Counted from the last List, so it shows the state at the end of the measurement.
        if (ok) running = withAddress(listed.messages(lists - 1).at(0)["list"]);
    }
    // Done on success and failure alike, and before the server is stopped.
    for (pid_t pid : runners) {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    server.stop();
    if (!ok) return 1;
    std::printf("List with %d machines running (%zu of them answering with an address): p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms over %d lists (load average %s)\n",
                machines, running, percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), lists,
                loadAverage().c_str());
    return 0;
}
