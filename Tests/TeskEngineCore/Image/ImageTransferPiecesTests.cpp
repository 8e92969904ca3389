// The pieces under pull and push: the disk chunker, the bounded task group,
// the progress clamp and the chunked layout's disk geometry.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <lz4.h>

#include "Platform/Compression/LZ4Stream.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/ProcessDirectory.hpp"
#include "TeskEngineCore/Image/BoundedTaskGroup.hpp"
#include "TeskEngineCore/Image/DiskIterator.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageTransfer.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"
#include "TeskEngineCore/Image/Registry/ChunkedLayout.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// Opens without truncating, so bytes outside the written range stay as they are and the holes of a
// sparse file remain holes. A failed assertion leaves only this helper; the calling test goes on.
void writeAt(const fs::path& path, off_t offset, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The same seed gives the same bytes on every run. Noise like this hardly compresses, so a chunk
// file made from it stays about as large as its input.
std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(engine());
    return out;
}

// The iterator is gone when this returns, yet callers go on to open the chunk files by their url.
std::vector<DiskChunk> cutAll(const fs::path& disk, const fs::path& out, DiskIterator::Settings settings) {
    fs::create_directories(out);
    DiskIterator chunks(disk, CheckedDirectory::openTop(out), settings);
    std::vector<DiskChunk> result;
    while (auto chunk = chunks.next()) result.push_back(*chunk);
    return result;
}

// Every block of a chunk decodes on its own, with no history from the block
// before: a decoder that keeps none must read what is pushed from here.
TEST(DiskIterator, EveryBlockOfAChunkDecodesOnItsOwn) {
    TempDir dir;
    fs::path disk = dir / "disk.img";
    // Repeats across block boundaries, which linked blocks would refer back to.
    const std::string piece = randomBytes(40 * 1024, 3);
    std::string plain;
    // Twelve pieces make 480 KiB. The 40 KiB period lies within the 64 KiB reach of an LZ4 match,
    // so linked blocks would use the block before, while any 64 KiB stretch still repeats 24 KiB
    // of itself and shrinks alone.
    for (int i = 0; i < 12; ++i) plain += piece;
    writeFile(disk, plain);
    auto chunks = cutAll(disk, dir / "out", DiskIterator::Settings{1 << 20, 64 * 1024});
    ASSERT_EQ(chunks.size(), 1u);
    const std::string stream = readFile(chunks[0].url);
    // Puts the number together from single bytes, so neither alignment nor host byte order
    // matters: 01 02 00 00 gives 513. The uint8_t casts keep bytes above 127 from being
    // sign-extended.
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(stream[at])) | uint32_t(uint8_t(stream[at + 1])) << 8 |
               uint32_t(uint8_t(stream[at + 2])) << 16 | uint32_t(uint8_t(stream[at + 3])) << 24;
    };
    size_t at = 0, decoded = 0, compressedBlocks = 0;
    // Walks the stream block by block. A compressed block has a 12-byte header (magic, plain size,
    // encoded size) and a raw one 8 bytes (magic, size); the end magic stands alone and stops the
    // walk.
    while (le32(at) != platform::LZ4Stream::endMagic) {
        const uint32_t magic = le32(at), size = le32(at + 4);
        if (magic == platform::LZ4Stream::compressedMagic) {
            const uint32_t encoded = le32(at + 8);
            std::string out(size, '\0');
            // The decoder is given this block's bytes and a fresh buffer, nothing else. A match
            // reaching back before the block's start makes it return a negative number instead of
            // the plain size.
            int n = LZ4_decompress_safe(stream.data() + at + 12, out.data(), int(encoded), int(size));
            ASSERT_EQ(n, int(size)) << "block at " << at << " needs the block before";
            EXPECT_EQ(out, plain.substr(decoded, size));
            at += 12 + encoded;
            ++compressedBlocks;
        } else {
            ASSERT_EQ(magic, platform::LZ4Stream::uncompressedMagic);
            EXPECT_EQ(stream.substr(at + 8, size), plain.substr(decoded, size));
            at += 8 + size;
        }
        decoded += size;
    }
    EXPECT_EQ(decoded, plain.size());
    // A stream of raw blocks alone would pass every check above without showing anything about
    // block history.
    EXPECT_GT(compressedBlocks, 0u);
}

TEST(DiskIterator, ChunksAreContiguousDeterministicAndDecodeToTheDisk) {
    TempDir dir;
    fs::path disk = dir / "disk.img";
    std::ofstream(disk).close();
    // Growing the file writes no data, so whatever the next three writes leave out can remain a
    // hole.
    fs::resize_file(disk, 6 << 20);
    writeAt(disk, 0, randomBytes(700 * 1024, 1));
    // The disk now has noise up to 700 KiB, a hole up to 3 MiB, 900 KiB of one letter, 300 KiB of
    // noise, and another hole. Its last ten bytes end exactly at 6 MiB, so losing the tail would
    // show.
    writeAt(disk, 3 << 20, std::string(900 * 1024, 'z') + randomBytes(300 * 1024, 2));
    writeAt(disk, (6 << 20) - 10, "tail bytes");

    // A second disk with the same bytes, its holes written out as zeros.
    fs::path dense = dir / "dense.img";
    {
        std::string all = readFile(disk);
        writeFile(dense, all);
    }

    DiskIterator::Settings settings{128 * 1024, 64 * 1024};
    auto chunks = cutAll(disk, dir / "out1", settings);
    ASSERT_GT(chunks.size(), 2u);

    std::string decoded;
    for (const auto& chunk : chunks) {
        // The offset counts plain disk bytes, while the size checked below is that of the
        // compressed file. Each chunk must therefore start where the decoded bytes of those before
        // it end.
        EXPECT_EQ(chunk.offset, static_cast<int64_t>(decoded.size()));
        std::string compressed = readFile(chunk.url);
        EXPECT_EQ(static_cast<int64_t>(compressed.size()), chunk.size);
        EXPECT_EQ(chunk.url.filename().string().size(), 36u);
        auto plain = platform::LZ4StreamDecoder::decode(reinterpret_cast<const uint8_t*>(compressed.data()),
                                                        compressed.size());
        decoded.append(plain.begin(), plain.end());
    }
    EXPECT_EQ(decoded, readFile(disk));

    // Same bytes, same chunks: whether read or known to be holes.
    for (const auto& other : {cutAll(disk, dir / "out2", settings), cutAll(dense, dir / "out3", settings)}) {
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // count.
        ASSERT_EQ(other.size(), chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(other[i].digest, chunks[i].digest) << i;
            EXPECT_EQ(other[i].offset, chunks[i].offset) << i;
        }
    }
}

TEST(DiskIterator, EmptyDiskHasNoChunksAndAMissingDiskFails) {
    TempDir dir;
    writeFile(dir / "empty.img", "");
    EXPECT_TRUE(cutAll(dir / "empty.img", dir / "out", {}).empty());
    // The constructor itself throws, before any next(). The call above has already created the
    // output directory, so the disk is what is missing.
    EXPECT_THROW(DiskIterator(dir / "missing.img", CheckedDirectory::openTop(dir / "out")),
                 std::filesystem::filesystem_error);
}

// Chunk files are made, read and removed in the directory the iterator was
// handed, even once its path leads elsewhere (the machine user may swap a
// directory of an image for a link at any moment).
TEST(DiskIterator, ChunksGoToTheDirectoryHandedEvenWhenItsPathIsSwapped) {
    TempDir dir;
    const fs::path disk = dir / "disk.img";
    writeFile(disk, randomBytes(3 << 20, 7));
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "elsewhere");
    std::vector<DiskChunk> chunks;
    {
        DiskIterator iterator(disk, CheckedDirectory::openTop(dir / "out"),
                              DiskIterator::Settings{1 << 20, 256 * 1024});
        // The order matters: the directory is opened under its old path, then moved, and a link
        // takes its place before the first next(). Every call of next() thus runs while the old
        // path leads to elsewhere.
        fs::rename(dir / "out", dir / "moved");
        fs::create_directory_symlink(dir / "elsewhere", dir / "out");
        while (auto chunk = iterator.next()) chunks.push_back(*chunk);
    }
    ASSERT_GT(chunks.size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.name);
        // Looked up by name below the moved directory, because a path through "out" would now end
        // in elsewhere.
        EXPECT_EQ(fs::file_size(dir / "moved" / chunk.name), static_cast<uintmax_t>(chunk.size));
        // The blob reads the file written.
        struct stat held {}, named {};
        ASSERT_EQ(::fstat(chunk.blob->source().fd, &held), 0);
        ASSERT_EQ(::stat((dir / "moved" / chunk.name).c_str(), &named), 0);
        // Both files would lie on the same file system, so equal inode numbers mean the same file
        // and not merely equal content.
        EXPECT_EQ(held.st_ino, named.st_ino);
    }
}

TEST(DiskIterator, ChunkIsToldAsItGrowsAndAbandonedWhenItsFileCannotBeWritten) {
    TempDir dir;
    fs::path disk = dir / "disk.img";
    writeFile(disk, randomBytes(3 << 20, 5));
    fs::create_directories(dir / "out");
    std::vector<std::pair<std::shared_ptr<GrowingBlob>, int64_t>> started;
    // Called when a chunk starts, before any of its bytes count as written. Keeping the shared
    // pointer lets the final state be examined after the iterator is gone.
    auto record = [&](const std::shared_ptr<GrowingBlob>& blob, int64_t offset) {
        EXPECT_EQ(blob->state().written, 0);
        started.emplace_back(blob, offset);
    };
    std::vector<DiskChunk> chunks;
    {
        DiskIterator iterator(disk, CheckedDirectory::openTop(dir / "out"),
                              DiskIterator::Settings{1 << 20, 256 * 1024});
        while (auto chunk = iterator.next(record)) chunks.push_back(*chunk);
    }
    // One start per chunk and in the same order, which the comparison by index below relies on.
    ASSERT_EQ(started.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto state = started[i].first->state();
        EXPECT_EQ(started[i].first->url(), chunks[i].url);
        EXPECT_EQ(started[i].second, chunks[i].offset);
        EXPECT_TRUE(state.finished);
        EXPECT_EQ(state.written, chunks[i].size);
        EXPECT_EQ(state.digest, chunks[i].digest);
    }

    // A file size limit makes the writing thread fail midway: next() throws
    // that failure and the started chunk is abandoned, not finished.
    pid_t child = ::fork();
    if (child == 0) {
        // The limit holds for a whole process, hence the child. The disk is 3 MiB of noise, so its
        // chunk file outgrows 1 MiB; with SIGXFSZ ignored, the write then fails with an error
        // instead of killing the process.
        struct rlimit limit {1 << 20, 1 << 20};
        ::signal(SIGXFSZ, SIG_IGN);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Declared outside the try block so that the handler can still look at the blob after
        // unwinding has destroyed the iterator.
        std::shared_ptr<GrowingBlob> blob;
        try {
            DiskIterator iterator(disk, CheckedDirectory::openTop(dir / "out"),
                                  DiskIterator::Settings{8 << 20, 256 * 1024});
            iterator.next([&](const std::shared_ptr<GrowingBlob>& b, int64_t) { blob = b; });
            ::_exit(2);
        } catch (const std::system_error& error) {
            // The exit status carries the verdict to the parent: 0 as expected, 2 nothing thrown,
            // 3 wrong message or blob state, 4 another exception type. Leaving by _exit runs no
            // destructors or exit handlers of the state copied from the parent.
            const bool named = std::string(error.what()).find("cannot write chunk file") != std::string::npos;
            ::_exit(named && blob && blob->state().abandoned && blob->state().written <= (1 << 20) ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit status below would mean
    // nothing.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BoundedTaskGroup, TryStartTakesOnlyAFreeSlot) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    BoundedTaskGroup group(1, nullptr);
    // Holds the only slot until release is set.
    ASSERT_TRUE(group.tryStart([&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
    }));
    bool ran = false;
    // Must return false at once. A call that waited for the slot would hang here, as release is
    // set only further down.
    EXPECT_FALSE(group.tryStart([&] { ran = true; }));
    {
        // Changing the flag under the mutex keeps the wake-up from falling between the task's test
        // of it and its going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    group.waitAll();
    // The group can be used again after waitAll(), and the slot is free by then. The second
    // waitAll() also makes it sound to read the plain bool.
    EXPECT_TRUE(group.tryStart([&] { ran = true; }));
    group.waitAll();
    EXPECT_TRUE(ran);

    // A failure seen meanwhile is what tryStart throws.
    ASSERT_TRUE(group.tryStart([] { throw std::runtime_error("upload failed"); }));
    // The task fails on its own time, so the test waits for the cancelled token before it expects
    // the next tryStart to throw.
    ASSERT_TRUE(eventually([&] { return group.token()->isCancelled(); }, std::chrono::seconds(10)));
    EXPECT_THROW(group.tryStart([] {}), std::runtime_error);
}

TEST(BoundedTaskGroup, RunsAtMostTheLimitAndStopsAtTheFirstFailure) {
    std::atomic<int> running{0}, peak{0}, started{0}, starts{0};
    {
        // The first tasks hold until three run and a fourth start is asked
        // for: a group over its limit would be running a fourth by then.
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        std::thread opener([&] {
            std::unique_lock lock(mutex);
            // Both conditions are needed: three running tasks show the limit is reached, and the
            // fourth start shows that one more was asked for while they held their slots.
            changed.wait(lock, [&] { return running.load() >= 3 && starts.load() >= 4; });
            open = true;
            changed.notify_all();
        });
        BoundedTaskGroup group(3, nullptr);
        for (int i = 0; i < 12; ++i) {
            {
                // Counted before the call, because the fourth start may wait for a slot that frees
                // only after the opener has seen the count.
                std::lock_guard lock(mutex);
                ++starts;
            }
            changed.notify_all();
            group.start([&] {
                int now = ++running;
                int seen = peak.load();
                // Raises the peak without a lock. A failed exchange reloads seen, so if another
                // task has stored 3 meanwhile, a task with now at 3 stops instead of writing
                // again.
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                {
                    std::unique_lock lock(mutex);
                    // The task has already raised running; notifying with the mutex held means the
                    // opener is either asleep and woken, or has yet to test the count.
                    changed.notify_all();
                    changed.wait(lock, [&] { return open; });
                }
                --running;
            });
        }
        group.waitAll();
        opener.join();
    }
    // Equality checks both sides: never above the limit, and the limit really used.
    EXPECT_EQ(peak.load(), 3);

    // Two slots let the failing task and the one waiting for the cancellation run side by side.
    BoundedTaskGroup failing(2, nullptr);
    std::atomic<bool> sawCancel{false};
    auto token = failing.token();
    // The failure may surface from a later start() as well as from waitAll(), so all of them stand
    // inside the try block.
    try {
        failing.start([] { throw std::runtime_error("first"); });
        failing.start([&] {
            // Waits until the failure cancels the group.
            while (!token->isCancelled()) std::this_thread::yield();
            sawCancel = true;
        });
        for (int i = 0; i < 100; ++i) failing.start([&] { ++started; });
        failing.waitAll();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_TRUE(sawCancel.load());
    // Tasks may have run before the failure was noticed, so the check asks for fewer than all
    // hundred and not for none.
    EXPECT_LT(started.load(), 100);
}

TEST(ClampedProgress, NeverPassesTheTotalNorGoesBackAndEndsAtTheTotal) {
    std::vector<std::pair<int64_t, int64_t>> seen;
    auto progress = std::make_shared<ClampedProgress>([&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
    auto handler = progress->handler();
    handler(10, 100);
    handler(150, 100);  // a retried transfer counted twice
    handler(90, 100);   // reported late by a concurrent transfer
    progress->complete();
    // Four calls give three reports: 10 passes unchanged, 150 comes out as 100, and the late 90
    // and complete() together add a single 100. The value 90 itself is never shown.
    std::vector<std::pair<int64_t, int64_t>> expected = {{10, 100}, {100, 100}, {100, 100}};
    EXPECT_EQ(seen, expected);

    seen.clear();
    auto shortfall = std::make_shared<ClampedProgress>([&](int64_t done, int64_t total) { seen.emplace_back(done, total); });
    shortfall->handler()(40, 100);
    // complete() is given no total, so it has to use the 100 from the last report to close the gap
    // from 40.
    shortfall->complete();
    expected = {{40, 100}, {100, 100}};
    EXPECT_EQ(seen, expected);
}

TEST(ManifestDigests, DigestsThatCouldNameOtherPathsAreRefusedBeforeAnyWrite) {
    TempDir dir;
    Registry registry("http://127.0.0.1:9");  // never contacted
    // In turn: a path that climbs, upper-case hex of the wrong length, another algorithm, and no
    // hex at all.
    const char* bad[] = {"sha256:../../escape", "sha256:ABCDEF" , "md5:0123", "sha256:"};
    for (const char* digest : bad) {
        SCOPED_TRACE(digest);
        OCI::Manifest manifest;
        // The config digest is well formed, which leaves the bad text to the layer alone.
        manifest.config = {"sha256:" + std::string(64, 'a'), OCI::MediaType::configJSON, 2, std::nullopt};
        manifest.layers.push_back({digest, OCI::MediaType::diskLayer, 1, std::nullopt});
        ImageCacheManager cache({.image = dir / "image", .tmp = dir / "tmp", .data = dir / "data"}, nullptr);
        LayoutTransfer transfer{registry, "x", cache, 1, nullptr};
        fs::create_directories(dir / "staging");
        fs::create_directories(dir / "content");
        EXPECT_THROW(ChunkedLayout::pull(transfer, manifest, CheckedDirectory::openTop(dir / "content"),
                                         ProcessDirectory::openTop(dir / "staging"), false),
                     ImageTransferError);
        // Throwing is not enough: a file created before the refusal would show up in one of these
        // two directories.
        EXPECT_TRUE(fs::is_empty(dir / "staging"));
        EXPECT_TRUE(fs::is_empty(dir / "content"));
    }
}

// Without an offset the annotations stay unset. The size of 10 is the same for every layer, though
// the expected ranges differ, so lengths have to come from the offsets and not from the
// descriptor.
OCI::Descriptor diskLayer(std::optional<std::string> offset) {
    OCI::Descriptor layer{"sha256:" + std::string(64, 'c'), OCI::MediaType::diskLayer, 10, std::nullopt};
    if (offset) layer.annotations = std::map<std::string, std::string>{{ImageAnnotation::diskLayerOffset, *offset}};
    return layer;
}

// A layer that takes no part in the disk's tiling but still occupies an index in the manifest.
OCI::Descriptor otherLayer(OCI::MediaType type) { return {"sha256:" + std::string(64, 'd'), type, 10, std::nullopt}; }

// A chunk reaches to the next offset and the last one to the disk size: 0, 100 and 250 on a disk
// of 300 give lengths 100, 150 and 50. The key is the position among all layers, so disk layers
// second and fourth in the list get keys 1 and 3.
TEST(ChunkedLayoutGeometry, DiskLayersMustTileTheDiskFromZeroBelowItsSize) {
    using Ranges = ChunkedLayout::DiskRanges;
    struct Case {
        const char* what;
        std::vector<OCI::Descriptor> layers;
        uint64_t fullSize;
        Ranges ranges;        // when it tiles
        std::string message;  // else the refusal
    };
    const auto aux = otherLayer(OCI::MediaType::diskAux), metadata = otherLayer(OCI::MediaType::metadataJSON);
    // Offsets must start at 0, strictly increase and stay below the size; 300 on a disk of 300 is
    // refused, since nothing would be left for that chunk. Text with a sign, even "+0", is
    // reported like a missing annotation.
    const Case cases[] = {
        {"three chunks, the other files beside", {diskLayer("0"), diskLayer("100"), diskLayer("250"), aux, metadata},
         300, Ranges{{0, {0, 100}}, {1, {100, 150}}, {2, {250, 50}}}, ""},
        {"by layer index, wherever the other files are", {aux, diskLayer("0"), metadata, diskLayer("4096")}, 8192,
         Ranges{{1, {0, 4096}}, {3, {4096, 4096}}}, ""},
        {"one chunk up to the last byte", {diskLayer("0")}, 1, Ranges{{0, {0, 1}}}, ""},
        {"no disk layers", {aux, metadata}, 0, Ranges{}, ""},
        {"start", {diskLayer("4096"), diskLayer("8192")}, 16384, {},
         "Invalid disk layers in manifest: the first offset is not 0"},
        {"overlap", {diskLayer("0"), diskLayer("100"), diskLayer("100")}, 300, {},
         "Invalid disk layers in manifest: offset 100 does not increase"},
        {"backwards", {diskLayer("0"), diskLayer("200"), diskLayer("100")}, 300, {},
         "Invalid disk layers in manifest: offset 100 does not increase"},
        {"past", {diskLayer("0"), diskLayer("300")}, 300, {},
         "Invalid disk layers in manifest: offset 300 is past the disk size"},
        {"a chunk of an empty disk", {diskLayer("0")}, 0, {},
         "Invalid disk layers in manifest: offset 0 is past the disk size"},
        {"no offset", {diskLayer("0"), diskLayer(std::nullopt)}, 300, {},
         "Missing annotation: " + std::string(ImageAnnotation::diskLayerOffset)},
        {"negative offset", {diskLayer("-1")}, 300, {},
         "Missing annotation: " + std::string(ImageAnnotation::diskLayerOffset)},
        {"offset with a sign", {diskLayer("+0")}, 300, {},
         "Missing annotation: " + std::string(ImageAnnotation::diskLayerOffset)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            EXPECT_EQ(ChunkedLayout::diskRanges(c.layers, c.fullSize), c.ranges);
            // Reached only if nothing was thrown, so a case that expects a refusal fails here. In
            // the other direction, an accepted case has an empty message, which the handler's
            // comparison would not match.
            EXPECT_TRUE(c.message.empty()) << "accepted";
        } catch (const TeskEngineError& error) {
            EXPECT_EQ(error.errorMessage(), c.message);
        }
    }
}

}  // namespace
}  // namespace tesk::test
