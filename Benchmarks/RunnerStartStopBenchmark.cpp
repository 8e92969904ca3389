// Runner start and stop as the engine server sees them: from exec to the
// Register call, and from SIGTERM to the exit, over 20 runs of the runner
// from the build's bundle with a guest that boots at once.
//
//   RunnerStartStopBenchmark [runs]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Integration/Runner/RunnerHarness.hpp"

using namespace tesk::test;
using Clock = std::chrono::steady_clock;

namespace {

// Nearest rank on a sorted copy, so the caller's order is kept. With 20 values, p 0.5 gives 9.5 +
// 0.5 = 10, the eleventh value, and p 0.95 gives 18.55, cut to 18, the nineteenth. The values must
// not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    size_t index = size_t(p * double(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    std::vector<double> toListen, toRegister, toExit;
    for (int run = 0; run < runs; ++run) {
        // Each run gets a harness, bundle and recorder of its own, so nothing carries over from
        // the run before.
        RunnerHarness runner;
        runner.makeBundle("bench");
        runner.writePlatformSettings({{"guest", {{"tools", false}}}});
        // The recorder has to exist before the runner starts, since its socket path goes into the
        // runner's environment.
        RegistrationRecorder engine(runner.root());
        auto begun = Clock::now();
        auto process = runner.start({"bench", "--disable-graphical-console"},
                                    {{"TESK_ENGINE_SOCK", engine.socket().string()}});
        process->waitForStderr("server listening on", std::chrono::seconds(30));
        auto listening = Clock::now();
        if (!engine.waitForCalls(1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "run %d: no registration\n%s\n", run, runner.log().c_str());
            return 1;
        }
        // Read only after the wait for the listening line, so this time is never shorter than the
        // one to listening. Both count from the same start.
        auto registered = Clock::now();
        process->signal(SIGTERM);
        // Taken after the signal has been sent, so the exit time leaves out the sending.
        auto signalled = Clock::now();
        auto ended = process->wait(std::chrono::seconds(30));
        auto exited = Clock::now();
        // A runner that does not end in time or exits with another status stops the program, so
        // the figures come only from complete runs.
        if (!ended || ended->status != 0) {
            std::fprintf(stderr, "run %d: bad exit\n", run);
            return 1;
        }
        toListen.push_back(std::chrono::duration<double, std::milli>(listening - begun).count());
        toRegister.push_back(std::chrono::duration<double, std::milli>(registered - begun).count());
        toExit.push_back(std::chrono::duration<double, std::milli>(exited - signalled).count());
    }
    std::printf("exec to listening: p50 %.1f ms, p95 %.1f ms\n", percentile(toListen, 0.5),
                percentile(toListen, 0.95));
    std::printf("exec to Register: p50 %.1f ms, p95 %.1f ms\n", percentile(toRegister, 0.5),
                percentile(toRegister, 0.95));
    std::printf("SIGTERM to exit:  p50 %.1f ms, p95 %.1f ms\n", percentile(toExit, 0.5), percentile(toExit, 0.95));
    return 0;
}
