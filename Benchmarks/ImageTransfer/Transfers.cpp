/*
 * Times an image's transfers from outside and their stages from within. `archiveRound` and
 * `registryRound` run each build's CLI through `served`, with `alternating` spreading the builds
 * over the rounds, then print the results beside the tools' times and the floors. The child
 * functions run in processes of their own, started through `self()`, and do one job with this
 * build's library. A registry round needs its order: `pushFixture` fills the registry that the
 * stages, the pulls and the floors read afterwards. Failures travel as `RunResult` values, except
 * in set-up, where they throw.
 */
#include "ImageTransfer/Transfers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ImageTransfer/Table.hpp"
#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/Compression/LZ4Stream.hpp"
#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/SparseCopy.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"

namespace fs = std::filesystem;
using namespace tesk;

namespace imagebench {

namespace {

// Reads the whole file in 8 MiB pieces, handing each to use.
template <typename Use>
void readPieces(const fs::path& path, Use&& use) {
    // One buffer serves all pieces, so `use` must be done with the bytes when it returns. A 20 MiB
    // file normally arrives as 8, 8 and 4 MiB.
    std::vector<uint8_t> buffer(8 * MiB);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n <= 0) break;
        use(buffer.data(), static_cast<size_t>(n));
        // Advances by what was read, not by the buffer's size, so a short read leaves no gap.
        at += n;
    }
    ::close(fd);
}

// The fastest of a few runs (`between` runs after each, untimed): on a
// shared machine a single run mostly measures the neighbours.
RunResult bestOf(const std::vector<std::string>& argv, const std::function<void()>& between = {}) {
    // Empty until the first good run. `kArchiveRuns` is at least 1, so it is set by the time the
    // loop ends.
    std::optional<RunResult> best;
    for (int i = 0; i < kArchiveRuns; ++i) {
        RunResult r = run(argv, true);
        // A failure ends the series and is the result, even after good runs, so that it shows in
        // the table.
        if (!r.ok()) return r;
        if (!best || r.seconds < best->seconds) best = r;
        // Not called after the last run, whose output therefore stays for the caller to remove.
        if (between && i + 1 < kArchiveRuns) between();
    }
    return *best;
}

// `runs` runs of each build, the builds alternating (A B, then B A, ...),
// `before` ahead of every run; the median run of each build, and for the
// other builds the median of the rounds' paired ratios. A failed run is
// kept as the result.
std::vector<RunResult> alternating(const std::vector<Build>& builds, int runs,
                                   const std::function<RunResult(const Build&)>& one,
                                   const std::function<void()>& before = {}) {
    // Every round's run of each build: each build's median run is shown,
    // and the median of the rounds' ratios, so that one lucky or slow run
    // moves neither.
    std::vector<std::vector<RunResult>> all(builds.size());
    // The first failure of each build; that build sits out the remaining rounds while the others
    // go on.
    std::vector<std::optional<RunResult>> failed(builds.size());
    for (int i = 0; i < runs; ++i) {
        for (size_t k = 0; k < builds.size(); ++k) {
            // Turns the order round in odd rounds: three builds run 0 1 2, then 2 1 0, so no build
            // always gets the place after another.
            const size_t b = i % 2 == 0 ? k : builds.size() - 1 - k;
            if (failed[b]) continue;
            if (before) before();
            RunResult r = one(builds[b]);
            if (!r.ok()) failed[b] = r;
            // A build misses no round before it fails, so entry i of each list is round i. The
            // pairing of ratios below relies on that.
            all[b].push_back(r);
        }
    }
    // Takes its list by value, since sorting `all` itself would lose the round order the ratios
    // need.
    auto medianRun = [](std::vector<RunResult> rs) {
        if (rs.empty()) return RunResult{};
        std::sort(rs.begin(), rs.end(), [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
        // The whole run is returned, so the CPU time and memory shown belong to the same run as
        // the time. With an even count this is the upper middle one: of 4.0 s and 5.0 s, index 1
        // gives 5.0 s.
        return rs[rs.size() / 2];
    };
    std::vector<RunResult> out;
    for (size_t b = 0; b < builds.size(); ++b) {
        out.push_back(failed[b] ? *failed[b] : medianRun(all[b]));
        // Build 0 is the one the others are compared with and gets no ratio. A skipped build keeps
        // `pairedRatio` at 0, which means unset.
        if (b == 0 || failed[0] || failed[b]) continue;
        std::vector<double> ratios;
        for (size_t i = 0; i < std::min(all[0].size(), all[b].size()); ++i) {
            // Divides within a round, so load that slows both builds cancels out. Times of 2, 6, 3
            // s against 4, 6, 2 s give 0.5, 1.0 and 1.5, median 1.0, where the medians alone would
            // give 3 / 4 = 0.75.
            if (all[b][i].seconds > 0) ratios.push_back(all[0][i].seconds / all[b][i].seconds);
        }
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty()) out[b].pairedRatio = ratios[ratios.size() / 2];
    }
    return out;
}

}  // namespace

// Read when `pushFixture` runs, so it has to be set before the registry round starts.
OCI::DiskFormat fixtureFormat = OCI::DiskFormat::compressed;
// Read ahead of each import in `archiveRound`; while false, no floor is written between the
// imports.
bool pairedImportFloor = false;

void pushFixture(const LoopbackRegistry& registry, const fs::path& bundle) {
    // The layout crosses to the child as a word. `main` there matches "archived" and takes
    // anything else as the compressed format, so "chunked" is just the other case.
    const RunResult pushed = run({self(), "child-push", registry.url(), bundle.string(),
                                  fixtureFormat == OCI::DiskFormat::archived ? "archived" : "chunked"});
    if (!pushed.ok()) throw std::runtime_error("the benchmark's image could not be pushed: " + pushed.failure());
}

int childPush(const std::string& url, const fs::path& bundleDir, OCI::DiskFormat format) {
    Registry registry(url, URLSession::shared(), "v2", {});
    registry.authenticate(std::nullopt, true);
    const auto& config = GlobalConfig::shared();
    ImageStore store(StoreDirectories::of(config));
    ImageStore::TransferOptions options;
    options.concurrency = 4;
    // The registry's host and port name the remote image, as a user writes it.
    const std::string hostPort = url.substr(url.find("://") + 3);
    // `hostPort` is the URL without its scheme: with "http" the "://" stands at index 4, so the
    // host begins at index 7.
    store.push(store.bundle(bundleDir), registry, ImageNameComponents(hostPort + "/bench/img:v1"),
               format, options, config.tmpDirURL / "push-cache");
    return 0;
}

int childStages(const std::string& url, const fs::path& disk, const fs::path& out, const std::string& emptyURL) {
    fs::create_directories(out);
    auto start = std::chrono::steady_clock::now();
    // The chunks stay in this list, and their files on disk, until the upload stages are done; the
    // later stages read both.
    std::vector<DiskChunk> cut;
    {
        // The inner scope destroys the iterator before the time is taken, so whatever its teardown
        // costs belongs to the cut.
        DiskIterator chunks(disk, CheckedDirectory::openTop(out));
        while (auto chunk = chunks.next()) cut.push_back(*chunk);
    }
    int64_t compressed = 0;
    for (const auto& chunk : cut) compressed += chunk.size;
    std::printf("  stage  cut (LZ4 + SHA-256 + chunk file)  %6.2f s   %zu chunk(s), %.0f MiB\n", secondsSince(start),
                cut.size(), compressed / double(MiB));

    for (int threads : {1, 4}) {
        platform::LZ4StreamEncoder::Options options;
        // The same for both thread counts, so that the two figures differ by the threads alone.
        // Blocks that do not refer to earlier ones can be compressed independently.
        options.linkBlocks = false;
        options.threads = threads;
        platform::LZ4StreamEncoder encoder(options);
        uint64_t bytes = 0;
        // Counts the output and drops it: the figure holds reading the disk and encoding, but no
        // writing.
        auto sink = [&](const uint8_t*, size_t n) { bytes += n; };
        start = std::chrono::steady_clock::now();
        readPieces(disk, [&](const uint8_t* data, size_t n) { encoder.push(data, n, sink); });
        encoder.finish(sink);
        std::printf("  stage  LZ4 encode, %d thread(s)           %6.2f s\n", threads, secondsSince(start));
    }
    // The stages below need a largest chunk, and `max_element` of an empty list gives an end
    // iterator that must not be dereferenced.
    if (cut.empty()) return 0;
    // A reference into `cut`, so the list must not grow or shrink while the uploads below use it.
    const DiskChunk& largest = *std::max_element(cut.begin(), cut.end(), [](const auto& a, const auto& b) { return a.size < b.size; });

    start = std::chrono::steady_clock::now();
    for (const auto& chunk : cut) {
        SHA256Hasher hasher;
        // Reading the chunk files is part of this time, as it is of the decode stage below.
        readPieces(chunk.url, [&](const uint8_t* data, size_t n) { hasher.update(data, n); });
        hasher.finalizeHex();
    }
    std::printf("  stage  SHA-256 of the chunks              %6.2f s\n", secondsSince(start));

    start = std::chrono::steady_clock::now();
    for (const auto& chunk : cut) {
        // A new decoder per chunk, since each chunk file is decoded from its own beginning. The
        // plain bytes are dropped.
        platform::LZ4StreamDecoder decoder;
        readPieces(chunk.url, [&](const uint8_t* data, size_t n) { decoder.push(data, n, [](const uint8_t*, size_t) {}); });
    }
    std::printf("  stage  LZ4 decode of the chunks           %6.2f s\n", secondsSince(start));

    {
        HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
        HTTPStreamDelegate delegate;
        uint64_t bytes = 0;
        // The size printed is what arrived through this callback, not the chunk's recorded size.
        delegate.didReceiveData = [&](const uint8_t*, size_t n) { bytes += n; };
        start = std::chrono::steady_clock::now();
        URLSession().perform(request, delegate);
        std::printf("  stage  GET of the largest chunk           %6.2f s   %.0f MiB\n", secondsSince(start), bytes / double(MiB));
    }
    {
        // Goes to the second registry, not the one holding the image: a chunk already present
        // could be skipped instead of sent. The next upload names another repository for the same
        // reason.
        Registry registry(emptyURL, URLSession::shared(), "v2", {});
        registry.authenticate(std::nullopt, true);
        start = std::chrono::steady_clock::now();
        registry.pushBlob(largest.blob->source(), "bench/stage", largest.digest, nullptr);
        std::printf("  stage  PUT of the largest chunk           %6.2f s\n", secondsSince(start));
    }
    {
        // The same bytes as a push sends a chunk while cutting it: POST,
        // PATCH pieces, PUT ?digest=, here from the finished file.
        Registry registry(emptyURL, URLSession::shared(), "v2", {});
        registry.authenticate(std::nullopt, true);
        // Duplicates the descriptor so that the new blob owns one of its own and closing it leaves
        // the chunk's open.
        GrowingBlob blob(FileDescriptor(::fcntl(largest.blob->source().fd, F_DUPFD_CLOEXEC, 0)), largest.url);
        // Digest and size are given before the push begins, so the upload never waits for more
        // bytes to be cut.
        blob.finish(largest.digest, largest.size);
        start = std::chrono::steady_clock::now();
        registry.pushBlob(blob, "bench/pieces", nullptr);
        std::printf("  stage  POST, PATCHes, PUT of that chunk   %6.2f s\n", secondsSince(start));
    }
    // The last reader of the chunk files is done; removing them first frees their space for the
    // copy of the disk.
    for (const auto& chunk : cut) fs::remove(chunk.url);

    fs::path copy = out / "disk-copy.img";
    // The sync falls inside the timing, because the copy may return with its data still in the
    // page cache. It flushes the whole system, so others' unwritten pages count too.
    start = std::chrono::steady_clock::now();
    sparseCopy(disk, copy);
    ::sync();
    std::printf("  stage  sparse copy of the disk (+ sync)   %6.2f s\n", secondsSince(start));
    fs::remove(copy);
    return 0;
}

// Builds a chain in which the encoder writes into the compressor and the compressor into the file.
// `archiveRound` runs it with one thread and compares the result byte for byte with the CLI's
// archive.
int childPack(const fs::path& bundleDir, const fs::path& archive, int threads) {
    auto start = std::chrono::steady_clock::now();
    auto file = platform::openFileStream(archive, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) throw std::runtime_error("cannot create " + archive.string());
    auto compressed = platform::compressionStream(*file, platform::ArchiveCompression::lz4, 4 << 20,
                                                  platform::ArchiveFlagDeduplicateData, threads);
    platform::ArchiveEncodeStream encoder(*compressed, platform::ArchiveFlagDeduplicateData);
    // The callback decides only on the search message and says ok to the others. Of the bundle's
    // entries just the four named files pass, the same four that `archiveRound` gives to tar.
    encoder.writeDirectoryContents(bundleDir, platform::ArchiveFieldKeySet::parse("TYP,PAT,LNK,DEV,DAT,UID,GID,MOD,FLG"),
                                   [](platform::ArchiveEntryMessage message, const std::string& path) {
                                       if (message != platform::ArchiveEntryMessage::searchExclude) {
                                           return platform::ArchiveSelection::ok;
                                       }
                                       return path == "config.json" || path == "disk.img" ||
                                                      path == "disk-aux.img" || path == "metadata.json"
                                                  ? platform::ArchiveSelection::ok
                                                  : platform::ArchiveSelection::skip;
                                   });
    // Closed from the encoder down to the file, since closing one stream may still push its last
    // bytes into the next. The time is taken after all three.
    encoder.close();
    compressed->close();
    file->close();
    std::printf("  pack with %d thread(s): %.2f s\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

// The reverse chain of `childPack`: `processArchive` moves entries from the decoder, which draws
// on the decompressed file, to the extractor. The extractor is closed before the time is taken.
int childUnpack(const fs::path& archive, const fs::path& destination, int threads) {
    auto start = std::chrono::steady_clock::now();
    fs::create_directories(destination);
    auto file = platform::openFileStream(archive, O_RDONLY, 0);
    if (!file) throw std::runtime_error("cannot open " + archive.string());
    auto plain = platform::decompressionStream(*file, platform::ArchiveFlagNone, threads);
    platform::ArchiveDecodeStream decoder(*plain, platform::ArchiveFlagNone);
    platform::ArchiveExtractStream extractor(destination, platform::ArchiveFlagIgnoreOperationNotPermitted);
    platform::processArchive(decoder, extractor);
    extractor.close();
    std::printf("  unpack with %d thread(s): %.2f s\n", threads,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

// `floors` is a copy, so the further layout tries made here change this round's report and not the
// caller's figures.
void archiveRound(const fs::path& round, const fs::path& bundle, const std::vector<Build>& builds,
                  Floors floors, int runs) {
    // `bundle` lies directly in the image store of `round`.
    fs::path exported = round / "export";
    std::error_code ec;
    std::printf("  best of %d runs each, builds alternating\n", runs);
    // `served` reports the time of the CLI command alone, so removing the previous export costs
    // the build nothing.
    auto exports = alternating(builds, runs, [&](const Build& b) {
        fs::remove_all(exported, ec);
        return served(b, {"image", "export", bundle.filename().string(), exported.string()});
    });
    // The archive compared and imported below is this build's.
    if (builds.size() > 1) {
        // The last export left behind may be another build's: three rounds of A and B run A B, B
        // A, A B and end with B's. This extra run is not timed into the results.
        fs::remove_all(exported, ec);
        served(builds[0], {"image", "export", bundle.filename().string(), exported.string()});
    }
    fs::path singleArchive = round / "single.aar";
    run({self(), "child-pack", bundle.string(), singleArchive.string(), "1"});
    bool identical = sameBytes(exported / "image.aar", singleArchive);
    std::printf("  archive %.0f MiB, %s the single-threaded writer's\n",
                double(fs::file_size(exported / "image.aar", ec)) / double(MiB),
                identical ? "byte-identical to" : "DIFFERS from");
    fs::remove(singleArchive, ec);

    fs::path tarball = round / "bundle.tar.lz4";
    // `-S` lets tar store holes as holes, so that it does not have to pack the empty half of the
    // disk as zeros.
    RunResult tarPack = bestOf({"/bin/sh", "-c",
                                "tar -cSf - -C " + shellQuoted(bundle) +
                                    " config.json disk-aux.img disk.img metadata.json | lz4 -1 -q -f - " +
                                    shellQuoted(tarball)});
    std::printf("  tar.lz4 %.0f MiB\n", double(fs::file_size(tarball, ec)) / double(MiB));

    // Where the store keeps the name "bench-import" given to the CLI below; the two must agree, or
    // the clean-up between imports would miss it.
    fs::path imported = round / "data/tesk/image/bench-import";
    // Each import beside the floor written right before it, when asked:
    // the floors printed are the best of all tries and the imports their
    // median, so that their ratio moves with the disk's pace between the
    // two. Off by default, as the floor's writes then come between imports.
    std::vector<std::vector<double>> toFloorBefore(builds.size());
    // Stays 0 unless the paired floor is asked for, which is also what keeps the import step from
    // recording a ratio.
    double floorBefore = 0;
    size_t floorPieces = 0;
    auto imports = alternating(
        builds, runs,
        [&](const Build& b) {
            RunResult r = served(b, {"image", "import", exported.string(), "bench-import"});
            // The index comes from the address, which works because `alternating` passes a
            // reference to an element of this same `builds`. An import of 3.0 s after a floor of
            // 2.0 s records 1.5.
            if (r.ok() && floorBefore > 0) toFloorBefore[size_t(&b - builds.data())].push_back(r.seconds / floorBefore);
            return r;
        },
        [&] {
            fs::remove_all(imported, ec);
            if (pairedImportFloor) {
                floorBefore = writeDirectInLayout(bundle / "disk.img", round / "floor.img", false, floorPieces);
            }
        });
    // The import's floor again, at the load the imports had.
    measureLayoutFloor(floors, bundle / "disk.img", round / "floor.img");
    // The try just made is kept only where it is lower, so these two figures can fall from the
    // earlier ones but not rise.
    std::printf("  floor  after the imports, best of all tries: in the disk's layout %.2f s, with a flush behind "
                "%.2f s (load average %s)\n",
                floors.layoutWrite, floors.layoutWriteFlushed, loadAverage().c_str());
    // Looks at the import that ran last, which is still there because the clean-up comes ahead of
    // a run, not after it. Without a disk the size shows as 0.
    std::printf("  imported disk %s, %.0f MiB allocated\n",
                sameBytes(bundle / "disk.img", imported / "disk.img") ? "byte-identical" : "DIFFERS",
                fs::exists(imported / "disk.img", ec) ? getAllocatedSize(imported / "disk.img") / double(MiB) : 0.0);
    fs::remove_all(imported, ec);
    // Not run quietly, so the child's own line with its time appears in the output; the unpacked
    // tree itself is not needed.
    run({self(), "child-unpack", (exported / "image.aar").string(), (round / "single-unpack").string(), "1"});
    fs::remove_all(round / "single-unpack", ec);

    fs::path untarred = round / "untarred";
    fs::create_directories(untarred);
    std::error_code ec2;
    // Each run unpacks into an empty directory: the one made above for the first, a fresh one from
    // the callback for the others.
    RunResult untar = bestOf({"/bin/sh", "-c", "lz4 -dc -q " + shellQuoted(tarball) + " | tar -xSf - -C " + shellQuoted(untarred)},
                             [&] {
                                 fs::remove_all(untarred, ec2);
                                 fs::create_directories(untarred, ec2);
                             });
    reportBeside("export", builds, exports, "tar -cS | lz4", tarPack, 0.30, floors.exportFloor());
    reportBeside("import", builds, imports, "lz4 -d | tar", untar, 0.25, floors.importFloor());
    for (size_t b = 0; b < builds.size(); ++b) {
        // Empty when the option is off or no import of this build succeeded; then no line is
        // printed.
        auto& ratios = toFloorBefore[b];
        if (ratios.empty()) continue;
        std::sort(ratios.begin(), ratios.end());
        std::printf("  import   %-12s over the floor in the disk's layout written right before each run: %.2fx "
                    "(median of %zu)\n",
                    builds[b].name.c_str(), ratios[ratios.size() / 2], ratios.size());
    }
    fs::remove_all(untarred, ec);
    fs::remove_all(exported, ec);
    fs::remove(tarball, ec);
}

// Works on its own copy of `floors`, whose registry figures are filled in near the end, after the
// timed transfers.
void registryRound(const fs::path& round, const fs::path& bundle, const std::vector<Build>& builds, Floors floors,
                   int rounds, bool haveSkopeo) {
    // Each push into an empty registry of its own: a second push of
    // the same image into one registry would find its chunks there.
    int pushes = 0;
    auto pushRuns = alternating(builds, rounds, [&](const Build& b) {
        fs::path dir = round / ("registry-push-" + std::to_string(pushes++));
        RunResult r;
        {
            // The inner scope stops the registry before its directory is removed. Starting and
            // stopping it lie outside the time `served` reports.
            LoopbackRegistry empty(dir);
            r = served(b, {"image", "push", "--insecure", bundle.filename().string(),
                           empty.hostPort() + "/bench/img:v1"});
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        return r;
    });

    // Lives to the end of the function: the stages, pulls, skopeo's copies and the floors all read
    // the image pushed into it here.
    LoopbackRegistry registry(round / "registry");
    pushFixture(registry, bundle);
    {
        // The scope ends this second registry before the pulls are timed, so it does not run
        // beside them.
        LoopbackRegistry stageRegistry(round / "registry-stages");
        const RunResult stages = run({self(), "child-stages", registry.url(), (bundle / "disk.img").string(),
                                      (round / "stages").string(), stageRegistry.url()});
        // `timeText` does more than format: given a failed run it sets `stepFailed`, which makes
        // the benchmark exit 1.
        if (!stages.ok()) std::printf("  stages %s\n", timeText(stages).c_str());
    }

    const fs::path pulledRepo = round / "data/tesk/image" / registry.hostPort() / "bench/img";
    // Clears both the stored image and the temporary files kept under this registry's name, so
    // that the next pull starts with nothing from the last.
    auto removePulled = [&] {
        std::error_code ec;
        fs::remove_all(round / "data/tesk/image" / registry.hostPort(), ec);
        fs::remove_all(round / "data/tesk/tmp" / registry.hostPort(), ec);
    };
    // The pulled content of each build is checked once.
    auto checkPulled = [&](const Build& b) {
        fs::path pulled;
        std::error_code ec;
        // Takes the entry that is not a symlink as the pulled image. If the directory is missing,
        // the error code leaves the loop empty, `pulled` stays empty and the disk counts as
        // different.
        for (const auto& entry : fs::directory_iterator(pulledRepo, ec)) {
            if (!fs::is_symlink(entry.symlink_status())) pulled = entry.path();
        }
        bool identical = !pulled.empty() && sameBytes(bundle / "disk.img", pulled / "disk.img");
        std::printf("  %s: pulled disk %s, %.0f MiB allocated, %llu bytes long\n", b.name.c_str(),
                    identical ? "byte-identical" : "DIFFERS",
                    pulled.empty() ? 0.0 : getAllocatedSize(pulled / "disk.img") / double(MiB),
                    static_cast<unsigned long long>(pulled.empty() ? 0 : fs::file_size(pulled / "disk.img", ec)));
        if (!identical) stepFailed = true;
    };
    // An untimed first pull per build, outside the medians, so that comparing the disks does not
    // come between the timed runs.
    for (const auto& b : builds) {
        removePulled();
        const RunResult pulled = served(b, {"image", "pull", "--insecure", registry.hostPort() + "/bench/img:v1"});
        if (!pulled.ok()) std::printf("  %s: first pull %s\n", b.name.c_str(), timeText(pulled).c_str());
        checkPulled(b);
    }

    // skopeo's copy right before a pull leaves the page cache full
    // of its dirty pages, as any other work on a user's machine does.
    fs::path skopeoDir = round / "skopeo-dir";
    std::optional<RunResult> skopeoPull;
    auto skopeoCopy = [&] {
        std::error_code ec;
        fs::remove_all(skopeoDir, ec);
        RunResult r = run({"/usr/bin/skopeo", "copy", "--quiet", "--src-tls-verify=false",
                           "docker://" + registry.hostPort() + "/bench/img:v1", "dir:" + skopeoDir.string()},
                          true);
        // Keeps the fastest copy as skopeo's figure, while a failed one replaces whatever is held.
        if (!skopeoPull || r.status != 0 || r.seconds < skopeoPull->seconds) skopeoPull = r;
    };
    auto pullOnce = [&](const Build& b) {
        return served(b, {"image", "pull", "--insecure", registry.hostPort() + "/bench/img:v1"});
    };
    // Ordinary writes return before the data reaches the disk and
    // direct ones after: the pull and the sync that follows it.
    auto pullAndSync = [&](const Build& b) {
        // `served` has stopped the build's server by the time this returns, so the sync added
        // covers what is still unwritten: 3.0 s of pull and 0.8 s of sync become 3.8 s.
        RunResult r = pullOnce(b);
        const auto begun = std::chrono::steady_clock::now();
        ::sync();
        r.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        return r;
    };
    std::vector<RunResult> afterWrites, afterSync, untilOnDisk;
    if (haveSkopeo) {
        // The callback serves twice: it dirties the page cache ahead of each pull and gives skopeo
        // one more try at its own time.
        afterWrites = alternating(builds, rounds, pullOnce, [&] {
            removePulled();
            skopeoCopy();
        });
    }
    // The sync ahead of each pull leaves it few dirty pages of other work to compete with; its
    // time is not counted.
    afterSync = alternating(builds, rounds, pullOnce, [&] {
        removePulled();
        ::sync();
    });
    untilOnDisk = alternating(builds, rounds, pullAndSync, [&] {
        removePulled();
        ::sync();
    });
    removePulled();

    std::optional<RunResult> skopeoPush;
    if (haveSkopeo) {
        // The copy made before the last pull is the source of skopeo's push; a new one is made
        // only if that directory is missing.
        if (!fs::exists(skopeoDir)) skopeoCopy();
        LoopbackRegistry empty(round / "registry-empty");
        skopeoPush = run({"/usr/bin/skopeo", "copy", "--quiet", "--dest-tls-verify=false", "dir:" + skopeoDir.string(),
                          "docker://" + empty.hostPort() + "/bench/img:v1"}, true);
        std::error_code ec;
        fs::remove_all(skopeoDir, ec);
    }

    ::sync();
    // Has to come before the reports, as the push and pull floors they print depend on the
    // registry figures measured here.
    measureRegistryFloors(floors, registry.url(), round / "floor-chunk");
    printRegistryFloors(floors);
    std::printf("  load average now %s\n", loadAverage().c_str());
    report("push", builds, pushRuns, skopeoPush, 0.30, floors.push());
    const char* archivedFloor = "the archived layout's floor";
    if (haveSkopeo) {
        report("pull", builds, afterWrites, skopeoPull, 0.25, floors.pull());
        reportToFloor("pull", builds, afterWrites, archivedFloor, floors.archivedPull());
    }
    std::printf("  (pull after a sync)\n");
    // The same skopeo figure stands beside all the pull tables, as skopeo was timed only in the
    // copies made above.
    report("pull", builds, afterSync, skopeoPull, 0.25, floors.pull());
    reportToFloor("pull", builds, afterSync, archivedFloor, floors.archivedPull());
    std::printf("  (pull after a sync, and the sync after it)\n");
    report("pull", builds, untilOnDisk, skopeoPull, 0.25, floors.pull());
    reportToFloor("pull", builds, untilOnDisk, archivedFloor, floors.archivedPull());
}

}  // namespace imagebench
