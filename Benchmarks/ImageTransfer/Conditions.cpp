/*
 * Times pulls, machine starts, exports, pushes and imports of several builds under three
 * conditions, then prints medians and the first build's ratio to each other one. The work goes by
 * round, then condition, then build, and the results land in a table by condition and build that
 * medianRun reduces after the last round. A build's steps depend on their order: the first pull
 * feeds the machine run, the second feeds the exports and the push, and the import reads what the
 * cold export left. A failed step is recorded and the rounds go on.
 */
#include "ImageTransfer/Conditions.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ImageTransfer/Machines.hpp"
#include "ImageTransfer/Table.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tesk;

namespace imagebench {

namespace {

// Takes its argument by value, so the sort leaves the caller's order alone. An even count gives
// the mean of the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and yields 2.5. An empty list
// yields 0, which medianRun avoids by testing for it first.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// As many spinning processes as hardware threads, for as long as it lives.
class BusyProcessors {
public:
    BusyProcessors() {
        // hardware_concurrency may return 0 when the count is unknown; the max then still starts
        // one process.
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            char* args[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                            const_cast<char*>("while :; do :; done"), nullptr};
            pid_t pid = -1;
            // Only processes that did start are kept, so the destructor never signals a pid of -1,
            // which kill would take as every process it may reach.
            if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) == 0) pids_.push_back(pid);
        }
    }
    // All are killed before the first wait, so none keeps spinning while another is being reaped.
    // The waits leave no zombies behind for the next condition.
    ~BusyProcessors() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) {
            int status;
            ::waitpid(pid, &status, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// Everything on the device, then no file of anyone cached.
void dropCaches() {
    ::sync();
    // The kernel discards only clean pages here, hence the sync before it. The temporary stream is
    // flushed and closed at the end of the statement, so the write has been made by the time the
    // function returns.
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

enum class Condition { afterSync, afterWrites, busy };
const char* conditionName(Condition c) {
    switch (c) {
        case Condition::afterSync: return "after a sync";
        case Condition::afterWrites: return "after skopeo's and an archive's writes";
        case Condition::busy: return "with every processor busy";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new condition lacks a name.
    return "";
}

// The steps timed per build, condition and round; each is a median.
struct StepTimes {
    // pull receives two results per round, since each build pulls twice; the other steps receive
    // one.
    std::vector<RunResult> pull, runAfterPull, exportAfterPull, coldExport, coldPush, import;
};

// The median of the runs of a step as its time, or the first failed run:
// a failed run has no time to take a median of.
RunResult medianRun(const std::vector<RunResult>& runs) {
    std::vector<double> seconds;
    for (const auto& r : runs) {
        // One failure decides the whole cell: with four good runs and one failed, the table shows
        // the failure and not a median of four.
        if (!r.ok()) return r;
        seconds.push_back(r.seconds);
    }
    RunResult out;
    // Happens when no round ran, and for skopeo when it is not installed.
    if (seconds.empty()) {
        out.error = "not run";
        return out;
    }
    out.status = 0;
    out.seconds = median(seconds);
    return out;
}

}  // namespace

// Expects bench/img:v1 to be in the registry already, disk.img in the bundle, and at least one
// build, because the first one is the base of the ratios.
void conditionRounds(const fs::path& round, const fs::path& bundle, const LoopbackRegistry& registry,
                     const std::vector<Build>& builds, int rounds, bool haveSkopeo) {
    const std::string reference = registry.hostPort() + "/bench/img:v1";
    const fs::path pulledRepo = round / "data/tesk/image" / registry.hostPort() / "bench/img";
    const uint64_t bundleAllocated = getAllocatedSize(bundle / "disk.img");
    const uint64_t bundleLength = fs::file_size(bundle / "disk.img");
    // Shared by the clean-up calls below so that a path that does not exist yet raises no
    // exception. Its value is not read.
    std::error_code ec;
    // Clears both the stored images and the temporary files of this registry, so that the next
    // pull starts with nothing from an earlier one.
    auto removePulled = [&] {
        fs::remove_all(round / "data/tesk/image" / registry.hostPort(), ec);
        fs::remove_all(round / "data/tesk/tmp" / registry.hostPort(), ec);
    };
    // Finds the directory of the pulled image by skipping symbolic links. The path stays empty
    // when the repository cannot be listed or holds links only, and callers have to test for that.
    auto pulledContent = [&] {
        fs::path pulled;
        for (const auto& entry : fs::directory_iterator(pulledRepo, ec)) {
            if (!fs::is_symlink(entry.symlink_status())) pulled = entry.path();
        }
        return pulled;
    };
    fs::path skopeoDir = round / "skopeo-dir", otherArchive = round / "other-writes.tar";
    // Other work's dirty pages: skopeo's copy of the image and an archive
    // of the bundle's disk, neither synced.
    auto otherWrites = [&] {
        // The old copies go first, so that both writes create new files and dirty pages each time.
        fs::remove_all(skopeoDir, ec);
        fs::remove(otherArchive, ec);
        if (haveSkopeo) {
            run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "docker://" + reference,
                 "dir:" + skopeoDir.string()}, true);
        }
        run({"/bin/tar", "-cSf", otherArchive.string(), "-C", bundle.string(), "disk.img"}, true);
    };
    // The other writes come after the sync or the cache drop; in the opposite order they would be
    // flushed before the timed step. The busy condition needs nothing more here, as its processes
    // already run.
    auto prepare = [&](Condition c, bool cold) {
        if (cold) dropCaches(); else ::sync();
        if (c == Condition::afterWrites) otherWrites();
    };

    const Condition conditions[] = {Condition::afterSync, Condition::afterWrites, Condition::busy};
    // Indexed by the position in conditions, then by the build's position in builds, whatever
    // order the builds run in.
    std::vector<std::vector<StepTimes>> times(3, std::vector<StepTimes>(builds.size()));
    std::vector<std::vector<RunResult>> skopeoTimes(3);
    std::vector<bool> checked(builds.size(), false);
    std::vector<std::string> failures;
    ::setenv("TESK_ENGINE_SOCK", (round / "engine.sock").c_str(), 1);
    // The result is stored even when the run failed, so that medianRun can show the failure in the
    // table.
    auto timed = [&](const Build& b, const char* step, const std::vector<std::string>& argv, std::vector<RunResult>& into) {
        RunResult r = run(argv, true);
        into.push_back(r);
        // Each figure as it comes, so that a run cut short still tells.
        std::printf("    %-22s %-18s %s\n", b.name.c_str(), step, timeText(r, 7).c_str());
        if (!r.ok()) failures.push_back(b.name + " " + step + " " + r.failure());
    };
    // Numbers the push registries across all rounds, so each gets a directory of its own:
    // registry-push-0, registry-push-1 and so on.
    int registries = 0;
    for (int i = 0; i < rounds; ++i) {
        std::printf("  round %d of %d (load average %s)\n", i + 1, rounds, loadAverage().c_str());
        for (size_t ci = 0; ci < 3; ++ci) {
            const Condition c = conditions[ci];
            std::printf("   %s\n", conditionName(c));
            // Lives until the end of this condition's pass, so the load covers skopeo and all the
            // builds and is gone before the next condition.
            std::optional<BusyProcessors> busy;
            if (c == Condition::busy) busy.emplace();
            if (haveSkopeo) {
                fs::remove_all(skopeoDir, ec);
                // The usual preparation for afterWrites would have skopeo fill skopeoDir, the very
                // target of the copy timed next. So this takes the plain sync and adds only the
                // archive's writes.
                prepare(c == Condition::afterWrites ? Condition::afterSync : c, false);
                if (c == Condition::afterWrites) run({"/bin/tar", "-cSf", otherArchive.string(), "-C", bundle.string(), "disk.img"}, true);
                RunResult r = run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false", "docker://" + reference,
                                   "dir:" + skopeoDir.string()}, true);
                skopeoTimes[ci].push_back(r);
                std::printf("    %-22s %-18s %s\n", "skopeo", "pull", timeText(r, 7).c_str());
                if (!r.ok()) failures.push_back("skopeo pull " + r.failure());
            }
            for (size_t k = 0; k < builds.size(); ++k) {
                // Reverses the order whenever round plus condition is odd, so that no build always
                // goes first. With two builds, round 0 runs 0, 1 in the first condition and 1, 0
                // in the second; round 1 starts with 1, 0.
                const size_t bi = (i + ci) % 2 == 0 ? k : builds.size() - 1 - k;
                const Build& b = builds[bi];
                StepTimes& t = times[ci][bi];
                const fs::path exported = round / "export", imported = round / "data/tesk/image/bench-imported";
                removePulled();
                fs::remove_all(exported, ec);
                // The server is up before the pull, as a user's is; a step
                // that it fails fails on its own and shows so.
                EngineServerRun server(b);
                if (!server.started()) failures.push_back(b.name + " server did not start");
                prepare(c, false);
                timed(b, "pull", {b.cli, "image", "pull", "--insecure", reference}, t.pull);
                {
                    RunResult r = runMachine(b, reference, "bench-vm");
                    t.runAfterPull.push_back(r);
                    std::printf("    %-22s %-18s %s\n", b.name.c_str(), "vm run after pull", timeText(r, 7).c_str());
                    if (!r.ok()) failures.push_back(b.name + " vm run after pull " + r.failure());
                }
                // The machine run used the first pull. Removing it makes the second a full
                // transfer again, and gives the export below a pull that has just ended.
                removePulled();
                prepare(c, false);
                timed(b, "pull", {b.cli, "image", "pull", "--insecure", reference}, t.pull);
                const fs::path pulled = pulledContent();
                // The comparison reads both disks in full, so it is made once per build and
                // outside the timed steps.
                if (!checked[bi]) {
                    checked[bi] = true;
                    const bool identical = !pulled.empty() && sameBytes(bundle / "disk.img", pulled / "disk.img");
                    // With nothing pulled, size and length stay 0, and the length then fails to
                    // match the bundle's.
                    const uint64_t allocated = pulled.empty() ? 0 : getAllocatedSize(pulled / "disk.img");
                    const uint64_t length = pulled.empty() ? 0 : fs::file_size(pulled / "disk.img", ec);
                    std::printf("  %s: pulled disk %s, %s (%.0f MiB allocated of %.0f MiB, the pushed one %.0f MiB)\n",
                                b.name.c_str(), identical ? "byte-identical" : "DIFFERS",
                                // A chunk's edges may cost a block or two more than the source's.
                                allocated <= bundleAllocated + MiB && length == bundleLength ? "sparse" : "NOT SPARSE",
                                allocated / double(MiB), length / double(MiB), bundleAllocated / double(MiB));
                    if (!identical) failures.push_back(b.name + " pulled disk differs from the pushed one");
                }
                // No preparation in between: the export meets the cache and the unwritten pages as
                // the pull left them.
                timed(b, "export after pull", {b.cli, "image", "export", reference, exported.string()}, t.exportAfterPull);

                fs::remove_all(exported, ec);
                prepare(c, true);
                timed(b, "cold export", {b.cli, "image", "export", reference, exported.string()}, t.coldExport);

                {
                    // An empty registry for each push, because one that already held the blobs
                    // could let the push skip them. The inner block ends the registry before its
                    // directory is deleted.
                    fs::path dir = round / ("registry-push-" + std::to_string(registries++));
                    {
                        LoopbackRegistry empty(dir);
                        prepare(c, true);
                        timed(b, "cold push",
                              {b.cli, "image", "push", "--insecure", reference, empty.hostPort() + "/bench/img:v1"},
                              t.coldPush);
                    }
                    fs::remove_all(dir, ec);
                }

                // Only the earlier import is removed here; the directory written by the cold
                // export is this step's input and goes afterwards.
                fs::remove_all(imported, ec);
                prepare(c, false);
                timed(b, "import", {b.cli, "image", "import", exported.string(), "bench-imported"}, t.import);
                fs::remove_all(imported, ec);
                fs::remove_all(exported, ec);
            }
            fs::remove_all(skopeoDir, ec);
            fs::remove(otherArchive, ec);
        }
    }
    removePulled();

    std::printf("\n  medians of %d rounds, builds alternating (load average now %s)\n", rounds, loadAverage().c_str());
    for (const auto& failure : failures) std::printf("  FAILED: %s\n", failure.c_str());
    if (!failures.empty()) stepFailed = true;
    for (size_t ci = 0; ci < 3; ++ci) {
        const RunResult skopeo = medianRun(skopeoTimes[ci]);
        std::printf("  %s%s\n", conditionName(conditions[ci]), haveSkopeo ? ("; skopeo's pull " + timeText(skopeo, 0)).c_str() : "");
        std::printf("    %-22s %16s %16s %16s %16s %16s %16s %12s\n", "build", "pull", "vm run", "export", "cold exp.",
                    "cold push", "import", haveSkopeo ? "pull/skopeo" : "");
        auto medians = [&](const StepTimes& t) {
            return std::vector<RunResult>{medianRun(t.pull),       medianRun(t.runAfterPull), medianRun(t.exportAfterPull),
                                          medianRun(t.coldExport), medianRun(t.coldPush),     medianRun(t.import)};
        };
        // The first build is the one the others are measured against, so it gets no ratio row of
        // its own.
        const auto ours = medians(times[ci][0]);
        for (size_t b = 0; b < builds.size(); ++b) {
            const auto these = medians(times[ci][b]);
            std::printf("    %-22s", builds[b].name.c_str());
            for (const auto& m : these) std::printf(" %16s", timeText(m, 8).c_str());
            if (haveSkopeo) std::printf(" %12s", ratioText(these[0], skopeo, 11).c_str());
            std::printf("\n");
            if (b == 0) continue;
            std::printf("    %-22s", ("this / " + builds[b].name).c_str());
            // The first build's time is passed first, matching the "this / name" label of the row.
            for (size_t s = 0; s < these.size(); ++s) std::printf(" %16s", ratioText(ours[s], these[s], 15).c_str());
            std::printf("\n");
        }
    }
}

}  // namespace imagebench
