// Pull and push of a stored image through a loopback registry, beside
// skopeo copying the same image's blobs between the same registry and a
// local directory; then export and import of the same bundle with the CLI,
// beside tar and lz4 doing the same. Each transfer also beside its floor on
// this machine, measured in the same run for the benchmark's own disk and
// chunk (see Floors): a durable direct write of the disk's data, a cold read
// of it by 8 parallel readers, one GET and one upload of the largest chunk
// to the same registry, and every chunk fetched over four connections. Wall
// times, ratios to the floor and to the other builds, and peak memory of
// each run.
//
//   ImageTransferBenchmark [--archive-only | --registry-only | --conditions] [--other-build <build-dir> ...]
//                          [--fragmented] [--archived] [--paired-floor] [--rounds <n>]
//                          [size-in-GiB ...]   (default: 2 4)
//   ImageTransferBenchmark make-bundle [--fragmented] <directory> <size-in-GiB>
//   ImageTransferBenchmark layout-floor <disk> <scratch-file> [--flush-behind]
//
// --archive-only skips the registry transfers, --registry-only the export
// and import; make-bundle only writes the benchmark's bundle, for timing
// single steps by hand, layout-floor times the import's floor for that disk
// alone. --fragmented lays the disk's data out in pieces of
// 1 MiB with a hole of 1 MiB after each, as a disk that has been used for a
// while holds it, instead of in stripes of 64 MiB; the import's floor is
// then that layout's own (see Floors). --archived pushes the image every
// pull starts from in the archived layout instead of the chunked one.
// --paired-floor writes the import's floor again right before each import
// and prints the median of each import's ratio to it.
// --other-build runs every transfer of another build
// tree too (its own CLI and server), alternating with this one's
// in the same run, so that a change is measured against the build before it
// on the same machine at the same load; --rounds gives the export and import
// that many alternating runs per build (at least 3) and the registry
// transfers that many rounds. --conditions times instead, per build,
// condition and round, a pull (durable), a machine run from it right after
// (the CLI's `vm run --image` through the build's server, until the machine
// runs), another pull with an export right after it, an export
// and a push from a cold cache and an import, each after a sync, after other
// work's writes and with every processor busy, and prints their medians
// (it drops the caches of the whole machine: root only).
// Each pull runs three times per build and
// round: right after skopeo has written its copy (a page cache full of dirty
// pages, as after any other work), after a sync, and after a sync with the
// sync that puts its writes on the disk timed too. The registry rounds also
// time each stage alone (chunker, LZ4, SHA-256, GET, PUT, writes), with the
// machine's load, as the figures mean little on a busy machine. Each
// transfer is the build's CLI against the build's server, started for it
// (so that the peak RSS shown, the larger of the two, is the transfer's
// own), run as root with a machine user made for the benchmark. A failed
// step shows as failed, never as a time or a ratio, and makes the
// benchmark exit 1 after printing.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ImageTransfer/Conditions.hpp"
#include "ImageTransfer/Floors.hpp"
#include "ImageTransfer/Setup.hpp"
#include "ImageTransfer/Table.hpp"
#include "ImageTransfer/Transfers.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace fs = std::filesystem;
using namespace tesk;
using namespace imagebench;

int main(int argc, char** argv) {
    try {
        if (argc == 5 && std::string(argv[1]) == "child-push") {
            return childPush(argv[2], argv[3],
                             std::string(argv[4]) == "archived" ? OCI::DiskFormat::archived : OCI::DiskFormat::compressed);
        }
        if (argc == 6 && std::string(argv[1]) == "child-stages") return childStages(argv[2], argv[3], argv[4], argv[5]);
        if (argc == 4 && std::string(argv[1]) == "make-bundle") {
            makeBundle(argv[2], std::stoull(argv[3]) << 30);
            return 0;
        }
        if (argc == 5 && std::string(argv[1]) == "make-bundle" && std::string(argv[2]) == "--fragmented") {
            makeBundle(argv[3], std::stoull(argv[4]) << 30, true);
            return 0;
        }
        if ((argc == 4 || argc == 5) && std::string(argv[1]) == "layout-floor") {
            const bool flushBehind = argc == 5 && std::string(argv[4]) == "--flush-behind";
            size_t pieces = 0;
            const double seconds = writeDirectInLayout(argv[2], argv[3], flushBehind, pieces);
            std::printf("%zu pieces written direct%s and synced: %.2f s\n", pieces, flushBehind ? ", flushed behind," : "",
                        seconds);
            return 0;
        }
        if (argc == 5 && std::string(argv[1]) == "child-pack") return childPack(argv[2], argv[3], std::stoi(argv[4]));
        if (argc == 5 && std::string(argv[1]) == "child-unpack") return childUnpack(argv[2], argv[3], std::stoi(argv[4]));

        std::vector<uint64_t> sizes;
        bool archiveOnly = false, registryOnly = false, conditions = false, fragmented = false;
        int rounds = 2;
        std::vector<Build> builds = {{"this build", TESK_CLI_PATH}};
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--archive-only") {
                archiveOnly = true;
            } else if (arg == "--registry-only") {
                registryOnly = true;
            } else if (arg == "--conditions") {
                conditions = true;
            } else if (arg == "--fragmented") {
                fragmented = true;
            } else if (arg == "--archived") {
                fixtureFormat = OCI::DiskFormat::archived;
            } else if (arg == "--paired-floor") {
                pairedImportFloor = true;
            } else if (arg == "--other-build" && i + 1 < argc) {
                Build other = otherBuild(fs::absolute(argv[++i]));
                if (!fs::exists(other.cli)) {
                    std::fprintf(stderr, "no %s: build the other tree first\n", other.cli.c_str());
                    return 2;
                }
                builds.push_back(other);
            } else if (arg == "--rounds" && i + 1 < argc) {
                rounds = std::max(1, std::stoi(argv[++i]));
            } else {
                sizes.push_back(std::stoull(arg));
            }
        }
        if (sizes.empty()) sizes = {2, 4};
        bool haveSkopeo = fs::exists("/usr/bin/skopeo");
        if (!haveSkopeo && !archiveOnly) std::printf("skopeo is not installed: running without the comparison\n");

        std::printf("%u hardware threads\n", std::thread::hardware_concurrency());
        for (const auto& b : builds) std::printf("%-12s %s\n", b.name.c_str(), b.cli.c_str());

        fs::path work = fs::temp_directory_path() / ("tesk-image-benchmark-" + std::to_string(::getpid()));
        fs::create_directories(work);
        // Root's steps run with a machine user, as root's set-up runs them.
        const MachineUser user;
        if (!user.ok()) throw std::runtime_error("cannot make a machine user");
        for (uint64_t gib : sizes) {
            fs::path round = work / (std::to_string(gib) + "G");
            fs::remove_all(round);
            fs::create_directories(round);
            ::setenv("XDG_DATA_HOME", (round / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (round / "state").c_str(), 1);
            ::setenv("TESK_ENGINE_SOCK", (round / "engine.sock").c_str(), 1);

            // In the image store, so that the CLI can export it by name.
            fs::path bundle = round / "data/tesk/image/bench-bundle";
            makeBundle(bundle, gib << 30, fragmented);
            const uint64_t dataBytes = getAllocatedSize(bundle / "disk.img");
            std::printf("%llu GiB disk%s: %.0f MiB allocated (load average %s)\n", static_cast<unsigned long long>(gib),
                        fragmented ? " in pieces of 1 MiB" : "", dataBytes / double(MiB), loadAverage().c_str());

            user.prepareHomes(round, round / "data", bundle);
            if (conditions) {
                LoopbackRegistry registry(round / "registry");
                pushFixture(registry, bundle);
                conditionRounds(round, bundle, registry, builds, rounds, haveSkopeo);
                fs::remove_all(round);
                continue;
            }
            Floors floors;
            measureDiskFloors(floors, bundle / "disk.img", round / "floor.img", dataBytes);
            printDiskFloors(floors, dataBytes);
            if (!registryOnly) archiveRound(round, bundle, builds, floors, std::max(kArchiveRuns, rounds));
            if (archiveOnly) {
                fs::remove_all(round);
                continue;
            }

            registryRound(round, bundle, builds, floors, rounds, haveSkopeo);
            fs::remove_all(round);
        }
        fs::remove_all(work);
        if (stepFailed) std::printf("some steps failed: their figures are missing above\n");
        return stepFailed ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
}
