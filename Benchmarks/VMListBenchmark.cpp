// `tesk-engine vm list` of 1,000 stopped machines, the real program against
// the real server started with `server start`: wall time per listing.

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "Integration/CLI/CLITestSupport.hpp"

namespace fs = std::filesystem;
using namespace tesk::test;

int main(int argc, char** argv) {
    const int machines = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    CLIHome home;
    // The program itself writes the seed's configuration, which is then copied into each bundle,
    // so the copies have the form that the program produces.
    auto seed = home.run({"vm", "update-configuration", "--name", "seed"});
    if (seed.status != 0) {
        std::fprintf(stderr, "%s", seed.err.c_str());
        return 1;
    }
    const fs::path data = home.dataHome() / "tesk" / "data";
    const std::string config = readFile(data / "seed" / "config.json");
    // Removed once its configuration has been read, so that the listing holds only the bench
    // machines.
    fs::remove_all(data / "seed");
    for (int i = 0; i < machines; ++i) {
        const fs::path bundle = data / ("bench-" + std::to_string(i));
        fs::create_directories(bundle);
        writeFile(bundle / "config.json", config);
        writeFile(bundle / "disk.img", "");
        writeFile(bundle / "disk-aux.img", "");
    }
    if (home.run({"server", "start"}).status != 0) return 1;
    // Polls until the server answers a status request, so that its startup does not fall into the
    // first round.
    eventually([&] { return home.run({"server", "status"}).status == 0; }, std::chrono::seconds(20));
    // The best starts far above any real time, so the first round always replaces it.
    double total = 0, best = 1e9;
    // A failed listing has no time: the run shows how it failed instead.
    std::string failure;
    for (int r = 0; r < rounds && failure.empty(); ++r) {
        auto start = std::chrono::steady_clock::now();
        auto listed = home.run({"vm", "list"});
        // Covers the whole command, from launching the program to its exit, not just the server's
        // answer.
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (listed.status != 0) {
            std::fprintf(stderr, "%s", listed.err.c_str());
            // Ends the loop through its condition. A third round that exits with 1 reads "round 3
            // failed (exit 1)".
            failure = "round " + std::to_string(r + 1) + " failed (" +
                      (listed.status < 0 ? std::string("killed") : "exit " + std::to_string(listed.status)) + ")";
        }
        total += ms;
        best = std::min(best, ms);
    }
    // Stopped before the result is looked at, so the server goes down after a failed round too.
    home.run({"server", "stop"});
    if (!failure.empty()) {
        std::printf("vm list of %d machines: %s\n", machines, failure.c_str());
        return 1;
    }
    // Reached only when no round failed, so dividing by the full number of rounds is right.
    std::printf("vm list of %d machines: mean %.1f ms, best %.1f ms over %d rounds\n", machines, total / rounds, best,
                rounds);
    return 0;
}
