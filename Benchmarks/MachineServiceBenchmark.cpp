// The machine service's List over many bundles, and the time from a runner's
// launch to its registration, in process.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/server_context.h>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineServer/Core/AsyncProcess.hpp"
#include "TeskEngineServer/Core/VirtualMachineRegistrationManager.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace fs = std::filesystem;

namespace {

// The directory is made and the two variables are set on the first call only. Both benchmarks call
// this, directly or through makeBundles, before they touch the shared configuration or manager,
// and that order must stay for the variables to be in place by then.
const fs::path& homes() {
    static fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "tesk-bench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer.
        fs::path dir = ::mkdtemp(tmpl.data());
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(homes(), ec);
        });
        return dir;
    }();
    return root;
}

// Every bundle gets the same configuration and metadata, so only the directory name tells two
// machines apart.
void makeBundles(int count) {
    (void)homes();
    const char* config =
        R"({"UID":"5C1F2A9E-3B7D-4E21-9A0B-7D2F6C8E1A44","cpu":4,"diskSizeGB":64,"displayDPI":144,)"
        R"("displayHeight":1440,"displayWidth":2560,"dynamicResolution":false,"installed":true,)"
        R"("macAddress":"6e:2a:10:0b:c4:ff","memorySize":8589934592,"memorySizeMB":8192,"mounts":[],"restoreImage":"default"})";
    const tesk::MachineStore machines(tesk::GlobalConfig::shared());
    for (int i = 0; i < count; ++i) {
        fs::path dir = machines.vmDataDirURL("vm-bench-" + std::to_string(i));
        // The library may call a benchmark function several times while it settles on an iteration
        // count. Bundles left by an earlier call are kept, not written again.
        if (fs::exists(dir)) continue;
        fs::create_directories(dir);
        std::ofstream(dir / "config.json") << config;
        // Opening the stream is enough to create the file. The disk images stay empty, so a
        // thousand bundles take little space.
        std::ofstream(dir / "disk.img");
        std::ofstream(dir / "disk-aux.img");
        std::ofstream(dir / "metadata.json") << R"({"hardwareModel":"VEtITQEAAAAC","machineIdentifier":"VEtNSQEAAQIDBAUGBwgJCgsMDQ4P"})";
    }
}

void BM_ListThousandBundles(benchmark::State& state) {
    makeBundles(1000);
    // The provider and the call context are built once, outside the loop, so only list() is timed.
    tesk::server::VirtualMachineProvider provider(tesk::GlobalConfig::shared(), "/tmp/engine.sock",
                                                  tesk::server::ServerSettings{});
    grpc::ServerContext grpcContext;
    tesk::ServerCallContext context(grpcContext, "/VirtualMachineService/List");
    for (auto _ : state) {
        auto response = provider.list(VirtualMachineListRequest(), context);
        benchmark::DoNotOptimize(response);
        // A List that fails or skips bundles could look fast, so any count but 1000 turns the
        // result into an error.
        if (response.list_size() != 1000) {
            state.SkipWithError("wrong count");
            break;
        }
    }
}
BENCHMARK(BM_ListThousandBundles)->Unit(benchmark::kMillisecond);

// Launch of a child that does nothing, then a registration as soon as its
// pid is known: spawn, reaper and the join of Start and Register.
void BM_StartToRegistration(benchmark::State& state) {
    (void)homes();
    auto& manager = tesk::server::VirtualMachineRegistrationManager::shared();
    for (auto _ : state) {
        auto process = tesk::server::AsyncProcess::make({"/bin/sleep", {"2"}, {}}, nullptr);
        // The machine is added before the registrar thread exists, so the manager knows the name
        // and token by the time signal() is called.
        manager.add("vm-bench", process, "token");
        // Lets the registrar leave its spin if the wait fails while the pid is still not positive.
        // Without it the join in the error path could hang.
        std::atomic<bool> ended{false};
        std::thread registrar([&] {
            while (process->processIdentifier() <= 0 && !ended) std::this_thread::yield();
            try {
                manager.signal("vm-bench", std::string("token"));
            } catch (const std::exception&) {
                // The wait ended without it: that failure is the one shown.
            }
        });
        try {
            benchmark::DoNotOptimize(manager.wait("vm-bench", 10));
        } catch (const std::exception& error) {
            // The flag is set before the join, and the join comes before the break, because the
            // thread uses this iteration's locals and destroying a joinable std::thread ends the
            // program.
            ended = true;
            registrar.join();
            // kill() with 0 or a negative pid signals whole process groups, so a child without a
            // pid yet must be left out.
            if (process->processIdentifier() > 0) ::kill(process->processIdentifier(), SIGKILL);
            state.SkipWithError(error.what());
            break;
        }
        registrar.join();
        // The child would otherwise sleep for two seconds and pile up over the iterations. Killing
        // it is kept out of the measured time.
        state.PauseTiming();
        ::kill(process->processIdentifier(), SIGKILL);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToRegistration)->Unit(benchmark::kMicrosecond);

// The console's report, noting whether any benchmark reported an error: the
// library prints the error in place of its times but exits 0.
class FailureNotingReporter : public benchmark::ConsoleReporter {
public:
    // The flag is only ever raised, so one failed run marks the whole program whatever is reported
    // after it.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) failed = failed || run.error_occurred;
        ConsoleReporter::ReportRuns(runs);
    }
    bool failed = false;
};

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the reporter can be passed in and asked
// afterwards. Initialize takes the library's own flags out of argv first, and whatever is left is
// then refused as unrecognized.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    FailureNotingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed ? 1 : 0;
}
