/*
 * Measures how fast this machine does the bare work beneath a transfer: direct writes, cold reads,
 * blob fetches and an upload. measureDiskFloors has to run before measureRegistryFloors, because
 * it stores the data size that the archived timings reuse, and before any further
 * measureLayoutFloor, because it gives the fields their high starting value. The lowest try of
 * each timing stays in the shared Floors, from which the print functions derive a floor per
 * transfer.
 */
#include "ImageTransfer/Floors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "ImageTransfer/Setup.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Image/OCI/Registry.hpp"

namespace fs = std::filesystem;
using namespace tesk;

namespace imagebench {

namespace {

// Four threads, each with its own session, draw indexes from one counter, so a thread held up by a
// large blob leaves the rest to the others. The time runs from before the threads start until the
// last has joined.
double fetchEveryBlob(const std::string& url, const std::vector<std::string>& digests) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::vector<std::thread> connections;
    for (int c = 0; c < 4; ++c) {
        connections.emplace_back([&] {
            URLSession session;
            // The increment hands each index to one thread only. Every thread overshoots once
            // before it stops: with 10 digests the counter ends at 14.
            for (size_t i; (i = next++) < digests.size();) {
                HTTPRequest request(url + "/v2/bench/img/blobs/" + digests[i], "GET");
                HTTPStreamDelegate delegate;
                delegate.didReceiveData = [](const uint8_t*, size_t) {};
                session.perform(request, delegate);
            }
        });
    }
    for (auto& c : connections) c.join();
    return secondsSince(start);
}

// A buffer for direct writes, mapped and asked for huge pages as the
// writers' own are: direct I/O pins it in far fewer pieces, which a floor
// must not be denied. Not zeros: a virtual disk may store those without
// writing them.
std::shared_ptr<uint8_t> directNoise(size_t size) {
    // A mapping starts on a page boundary, which serves the alignment that O_DIRECT asks of a
    // buffer; a plain vector would not promise it.
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    ::madvise(memory, size, MADV_HUGEPAGE);
    // The deleter carries the size because munmap needs the length as well as the address.
    std::shared_ptr<uint8_t> buffer(static_cast<uint8_t*>(memory), [size](uint8_t* p) { ::munmap(p, size); });
    // The shifts and xors below would turn a zero state into zeros forever, so it has to start
    // non-zero. The fixed start gives the same bytes on each call.
    uint64_t state = 0x2545F4914F6CDD1Dull;
    // Writes 8 bytes per step, so size has to be a multiple of 8. The callers pass 4 MiB, which
    // makes 524,288 steps.
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.get() + i, &state, 8);
    }
    return buffer;
}

// Writes whole pieces only, which keeps offsets and lengths aligned for direct I/O and rounds the
// total up: 10 MiB become three pieces, 12 MiB in all. The time takes in the open, the sync and
// the close, but not the making of the buffer or the removal of the file.
double writeDirect(const fs::path& path, uint64_t bytes) {
    constexpr size_t piece = 4 * MiB;
    const auto buffer = directNoise(piece);
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + " for direct writes");
    for (uint64_t at = 0; at < bytes; at += piece) {
        // A short write counts as a failure too, since going on would leave a gap and time less
        // work than was asked for.
        if (::pwrite(fd, buffer.get(), piece, static_cast<off_t>(at)) != static_cast<ssize_t>(piece)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    ::fsync(fd);
    ::close(fd);
    double seconds = secondsSince(start);
    fs::remove(path);
    return seconds;
}

// Two files written as writeDirect writes one, at once, each on a thread
// of its own, until both are synced.
double writeDirectSideBySide(const fs::path& a, uint64_t aBytes, const fs::path& b, uint64_t bBytes) {
    auto start = std::chrono::steady_clock::now();
    // An exception that left the thread's function would end the program. It is carried over here
    // instead and rethrown after the join, which also guarantees that the thread has finished
    // writing it.
    std::exception_ptr failure;
    std::thread other([&] {
        try {
            writeDirect(b, bBytes);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    writeDirect(a, aBytes);
    other.join();
    if (failure) std::rethrow_exception(failure);
    return secondsSince(start);
}

// The data ranges of a file, as offset and length.
std::vector<std::pair<off_t, off_t>> dataRanges(int fd) {
    std::vector<std::pair<off_t, off_t>> ranges;
    for (off_t at = 0;;) {
        // Fails once no data follows, which is how the loop normally ends, also for a file that is
        // empty or all hole. The end of a file counts as a hole, so the last range is closed too.
        // Data at 0 to 1 MiB and 8 to 9 MiB gives (0, 1 MiB) and (8 MiB, 1 MiB).
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) break;
        ranges.emplace_back(data, hole - data);
        at = hole;
    }
    return ranges;
}

// The file's data (its holes skipped) in pieces of 8 MiB, read by 8 threads
// after its pages are written back and dropped from the cache, as a
// transfer that starts from a cold disk reads it.
double readColdInParallel(const fs::path& path) {
    constexpr size_t piece = 8 * MiB;
    constexpr int readers = 8;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    std::vector<std::pair<off_t, size_t>> pieces;
    for (const auto& [data, size] : dataRanges(fd)) {
        for (off_t p = data; p < data + size; p += off_t(piece)) {
            // The last piece of a range takes what remains: a range of 20 MiB gives pieces of 8, 8
            // and 4 MiB. No piece is longer than a reader's buffer.
            pieces.emplace_back(p, std::min<size_t>(piece, size_t(data + size - p)));
        }
    }
    ::fdatasync(fd);
    // Only clean pages can be dropped, so the data is synced just before. Offset and length 0 mean
    // the whole file. Without this the timing would measure memory and not the disk.
    if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot drop the cache of " + path.string());
    }
    auto start = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            std::vector<uint8_t> buffer(piece);
            for (size_t i; (i = next++) < pieces.size();) {
                // pread takes its own offset, so the threads can share one descriptor without
                // moving each other's position. A short read marks the whole measurement as
                // failed, which is reported after the join.
                if (::pread(fd, buffer.data(), pieces[i].second, pieces[i].first) != ssize_t(pieces[i].second)) failed = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = secondsSince(start);
    ::close(fd);
    if (failed) throw std::runtime_error("cannot read " + path.string());
    return seconds;
}

}  // namespace

double writeDirectInLayout(const fs::path& disk, const fs::path& path, bool flushBehind, size_t& pieces) {
    constexpr size_t piece = 4 * MiB;
    int in = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + disk.string());
    const auto ranges = dataRanges(in);
    // Taken separately because a hole at the end of the disk appears in no data range.
    const off_t length = ::lseek(in, 0, SEEK_END);
    ::close(in);
    const auto buffer = directNoise(piece);
    // Set anew on each call, so repeated tries report the pieces of one pass and not a sum.
    pieces = 0;
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + " for direct writes");
    std::atomic<bool> writing{true};
    std::thread flusher;
    if (flushBehind) {
        flusher = std::thread([&] {
            // Flushes at least until the writer clears the flag, with a pause of 5 ms between
            // flushes. The flag is atomic because two threads use it.
            while (writing) {
                ::fdatasync(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // A failed write only sets this flag, as the flusher still has to be stopped and joined before
    // the descriptor may be closed.
    bool failed = false;
    for (const auto& [data, size] : ranges) {
        for (off_t at = data; at < data + size && !failed;) {
            // Stops at the next multiple of 4 MiB or at the end of the range, whichever is first.
            // A range from 3 to 9 MiB is written as 3 to 4, 4 to 8 and 8 to 9: three pieces.
            const off_t next = std::min<off_t>(data + size, (at / off_t(piece) + 1) * off_t(piece));
            // Only whole blocks go direct; the disks made here have no others.
            const size_t n = size_t(next - at) / 4096 * 4096;
            if (n > 0 && ::pwrite(fd, buffer.get(), n, at) != ssize_t(n)) failed = true;
            ++pieces;
            at = next;
        }
    }
    // The flusher ends before the final sync and the close. It uses the same descriptor, and
    // destroying a thread that is still joinable would end the program.
    writing = false;
    if (flusher.joinable()) flusher.join();
    // The tests run left to right and stop at the first failure. The truncation gives the file the
    // disk's full length, with a hole after the last data, and the sync comes last so that it
    // covers the new length as well.
    if (failed || ::ftruncate(fd, length) != 0 || ::fsync(fd) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
    double seconds = secondsSince(start);
    fs::remove(path);
    return seconds;
}

// Lowers the two values already in floors, so they must hold a time or a high start; a fresh
// Floors holds 0, which no try could beat. Both passes may use one scratch path because each
// removes its file when done.
void measureLayoutFloor(Floors& floors, const fs::path& disk, const fs::path& scratch) {
    floors.layoutWrite = std::min(floors.layoutWrite, writeDirectInLayout(disk, scratch, false, floors.layoutPieces));
    floors.layoutWriteFlushed =
        std::min(floors.layoutWriteFlushed, writeDirectInLayout(disk, scratch, true, floors.layoutPieces));
}

void measureDiskFloors(Floors& floors, const fs::path& disk, const fs::path& scratch, uint64_t dataBytes) {
    floors.dataBytes = dataBytes;
    // A start far above any real time, so that the first try replaces it.
    floors.write = floors.coldRead = floors.layoutWrite = floors.layoutWriteFlushed = 1e9;
    for (int i = 0; i < 2; ++i) {
        floors.write = std::min(floors.write, writeDirect(scratch, dataBytes));
        // Each round goes through all the measurements once, so the two tries of one kind lie
        // apart in time and a short disturbance is less likely to spoil both.
        measureLayoutFloor(floors, disk, scratch);
        floors.coldRead = std::min(floors.coldRead, readColdInParallel(disk));
    }
}

// Reads the manifest, saves the largest blob to scratch, then times the fetches and the upload
// twice. The floors for an archived image also use dataBytes, which measureDiskFloors must have
// stored by then.
void measureRegistryFloors(Floors& floors, const std::string& url, const fs::path& scratch) {
    Registry client(url, URLSession::shared(), "v2", {});
    client.authenticate(std::nullopt, true);
    std::vector<std::string> digests;
    OCI::Descriptor largest;
    floors.archiveBytes = 0;
    for (const auto& layer : client.pullManifest("bench/img", "v1").first.layers) {
        // The disk's chunks, or the archive's layers (--archived).
        if (layer.mediaType != OCI::MediaType::diskLayer && layer.mediaType != OCI::MediaType::imageArchiveLayer) {
            continue;
        }
        digests.push_back(layer.digest);
        // The strict comparison keeps the first of several layers of equal size.
        if (layer.size > largest.size) largest = layer;
        // Stays 0 for a chunked image, and that 0 is what later turns the archived measurements
        // and their printed line off.
        if (layer.mediaType == OCI::MediaType::imageArchiveLayer) floors.archiveBytes += uint64_t(layer.size);
    }
    if (digests.empty()) throw std::runtime_error("the pushed image lists no disk chunk");
    floors.largestBytes = largest.size;
    // The chunk's bytes in a file of their own, for the upload (untimed).
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
        HTTPStreamDelegate delegate;
        delegate.didReceiveData = [&](const uint8_t* data, size_t n) { out.write(reinterpret_cast<const char*>(data), std::streamsize(n)); };
        URLSession().perform(request, delegate);
        // Stream errors persist, so this one test also catches a write that failed in the
        // callback. The block then closes the file before the upload opens it.
        if (!out.flush()) throw std::runtime_error("cannot write " + scratch.string());
    }
    floors.fetchAll = floors.getLargest = floors.uploadLargest = 1e9;
    for (int i = 0; i < 2; ++i) {
        floors.fetchAll = std::min(floors.fetchAll, fetchEveryBlob(url, digests));
        {
            HTTPRequest request(url + "/v2/bench/img/blobs/" + largest.digest, "GET");
            HTTPStreamDelegate delegate;
            delegate.didReceiveData = [](const uint8_t*, size_t) {};
            auto start = std::chrono::steady_clock::now();
            // A session made for this one request, so the time includes setting up its connection.
            URLSession().perform(request, delegate);
            floors.getLargest = std::min(floors.getLargest, secondsSince(start));
        }
        {
            // A repository of its own each time: one that holds the chunk
            // already would skip the upload.
            Registry uploader(url, URLSession::shared(), "v2", {});
            uploader.authenticate(std::nullopt, true);
            // Starts after the authentication, so that only opening the file and pushing the blob
            // are timed.
            auto start = std::chrono::steady_clock::now();
            const FileDescriptor scratchFile(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
            uploader.pushBlob(BlobUploadSource{scratchFile.get(), scratch}, "bench/floor-" + std::to_string(i),
                              largest.digest, nullptr);
            floors.uploadLargest = std::min(floors.uploadLargest, secondsSince(start));
        }
    }
    if (floors.archiveBytes > 0) {
        // Rounded up to whole pieces, as writeDirect writes them.
        const fs::path archive = scratch.string() + "-archive", disk = scratch.string() + "-disk";
        floors.archivedInTurn = floors.archivedSideBySide = 1e9;
        for (int i = 0; i < 2; ++i) {
            // Compares the sums of whole tries and does not add the best archive write of one try
            // to the best disk write of another.
            floors.archivedInTurn =
                std::min(floors.archivedInTurn, writeDirect(archive, floors.archiveBytes) + writeDirect(disk, floors.dataBytes));
            floors.archivedSideBySide = std::min(
                floors.archivedSideBySide, writeDirectSideBySide(archive, floors.archiveBytes, disk, floors.dataBytes));
        }
    }
    // Removed only here, since both upload tries read from it.
    fs::remove(scratch);
}

// Needs the results of measureDiskFloors. The import floor shown is the lower of the two layout
// times: 2.0 s alone and 1.5 s with the flush give 1.5 s.
void printDiskFloors(const Floors& f, uint64_t dataBytes) {
    std::printf("  floor  %.0f MiB of data written direct and synced %.2f s; read cold by 8 readers %.2f s\n",
                dataBytes / double(MiB), f.write, f.coldRead);
    std::printf("  floor  the same in the disk's layout (%zu pieces) written direct and synced %.2f s, with a flush "
                "behind the writes %.2f s: import %.2f s\n",
                f.layoutPieces, f.layoutWrite, f.layoutWriteFlushed, f.importFloor());
}

// Needs both the disk's and the registry's floors, because a transfer's floor is the slowest of
// its parts: a cold read of 1.2 s and an upload of 0.8 s make a push floor of 1.2 s.
void printRegistryFloors(const Floors& f) {
    std::printf("  floor  largest chunk (%.0f MiB): one GET %.2f s, one upload %.2f s; every chunk over 4 "
                "connections %.2f s\n",
                f.largestBytes / double(MiB), f.getLargest, f.uploadLargest, f.fetchAll);
    std::printf("  floor  push %.2f s (cold read, upload), pull %.2f s (write, GETs), export %.2f s (cold read), "
                "import %.2f s (write)\n",
                f.push(), f.pull(), f.exportFloor(), f.importFloor());
    if (f.archiveBytes > 0) {
        std::printf("  floor  archived: the archive's %.0f MiB and the disk's %.0f MiB of data written direct and "
                    "synced, one after the other %.2f s, side by side %.2f s: archived pull %.2f s (writes, GETs)\n",
                    f.archiveBytes / double(MiB), f.dataBytes / double(MiB), f.archivedInTurn, f.archivedSideBySide,
                    f.archivedPull());
    }
}

}  // namespace imagebench
