#pragma once

// Writes the pieces of one large file on threads of its own, through direct
// I/O where the file system has it, runs of zeros left as holes.
//
// Filling fresh page-cache pages is what bounds buffered writing of a large
// file on a virtual machine, and a page cache already full of other work's
// dirty pages throttles it further; direct writes cost neither. Only whole
// blocks of the file that lie inside one piece go direct; a piece's partial
// first and last blocks are written the ordinary way, so that two writers of
// neighbouring ranges of one file never overwrite each other's bytes, and
// nothing is ever written past a piece's end (the file keeps its length).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tesk::platform {

class SparseFileWriter {
public:
    // The block size direct writes are aligned to, in the file and in memory.
    static constexpr size_t kAlignment = 4096;

    struct Options {
        size_t bufferSize = 4u << 20;  // bytes of one buffer, a multiple of kAlignment
        size_t buffers = 2;            // one is filled while the others are written
        // Pieces written at once, each by a thread of its own: a device
        // that is handed the next write only once the last one is done
        // idles between them. Of no use for a file in memory (inMemory).
        size_t writers = 1;
        bool direct = true;            // false: ordinary writes only
        bool holes = true;             // false: zeros are written too (a file that grows as written)
        // Buffers asked for huge pages: faulting a fresh buffer in page by
        // page costs most on a virtual machine, and direct I/O pins huge
        // pages in far fewer pieces. But where the kernel compacts memory
        // for those that ask (its default), a fault may wait on that while
        // memory is fragmented, and the pages are taken whole.
        bool hugePages = true;
        // Ordinary writes: each written piece is sent to the device at once,
        // and the writer waits for the oldest once more than this many bytes
        // are on their way, so that a sync at the end finds little left and
        // the pages stay cached for the next reader. 0: left to the kernel.
        uint64_t writeBehind = 0;
        // A descriptor of the same file opened for direct writes by the
        // caller (openDirect), who may have to open it under another
        // identity than the writer's thread has; duplicated, it stays the
        // caller's. -1: the writer opens its own.
        int directFD = -1;
        // Called once, with the error number, when direct writes were asked
        // for and the file refuses them (at the open or at a write); the
        // writes then go the ordinary way.
        std::function<void(int error)> directRefused;
    };
    // The writes for a large file that is synced once complete (a pulled or
    // extracted disk): the fastest way to have it on the device.
    static Options forSyncedFile();
    // Turns the error number of a failed write into the caller's error;
    // called on the writer thread, it must throw.
    using Failure = std::function<void(int error)>;

    // `fd` is open for writing and stays the caller's; it is used for the
    // ordinary writes and never changed. Direct writes go through a second
    // descriptor of the same file; where the file system refuses them (at
    // the open or at the first write) everything goes the ordinary way.
    SparseFileWriter(int fd, Options options, Failure failure);
    ~SparseFileWriter();
    SparseFileWriter(const SparseFileWriter&) = delete;
    SparseFileWriter& operator=(const SparseFileWriter&) = delete;

    // The data bytes a piece starting at file offset `offset` can hold in
    // one buffer: it then ends on a block boundary.
    size_t capacity(uint64_t offset) const { return options_.bufferSize - offset % kAlignment; }

    // A free buffer; waits while all are being written. Throws the first
    // write failure.
    size_t take();
    // Where the piece that starts at file offset `offset` goes in the buffer.
    uint8_t* data(size_t index, uint64_t offset) { return buffers_[index].get() + offset % kAlignment; }
    // Hands back a buffer unused.
    void giveBack(size_t index);
    // Runs of a piece (offset into the piece, length; in order, apart)
    // that the caller knows to be zeros and left unset in the buffer.
    using ZeroRuns = std::vector<std::pair<size_t, size_t>>;
    // Queues the buffer's piece of `size` bytes (at most capacity(offset))
    // for file offset `offset`; the buffer is free again once written. The
    // bytes of `zeros` are taken as zeros without being looked at: the
    // writer sets only those that share a block with data.
    void submit(size_t index, size_t size, uint64_t offset, ZeroRuns zeros = {});
    // Queues `size` bytes of the caller's memory at `data` in place of the
    // buffer's (which counts as in use until they are written, so that the
    // queue stays as long); `keep` holds that memory until then and is let
    // go on the writer thread. Nothing is written into it: the bytes of
    // `zeros` must be zeros there too. `zerosComplete`: every block of the
    // file the piece covers whole that is all zeros lies in a run, so no
    // byte is looked at for more. Direct writes take the memory where it
    // lies when aligned() says so, and go the ordinary way otherwise.
    void submitLent(size_t index, const uint8_t* data, size_t size, uint64_t offset, ZeroRuns zeros,
                    std::shared_ptr<const void> keep, bool zerosComplete);
    // Whether bytes at `data` meant for file offset `offset` can be written
    // direct where they lie.
    static bool aligned(const void* data, uint64_t offset) {
        return (reinterpret_cast<uintptr_t>(data) - offset) % kAlignment == 0;
    }
    // Waits for every piece submitted; throws the first write failure.
    void finish();

    // Whether direct writes are in use (they may stop at a refusal).
    bool direct() const;

    // A second description of the file `fd` names, for direct writes; -1
    // with errno set when the file (or the caller's identity) refuses it.
    static int openDirect(int fd);
    // Whether the file `fd` names lies in memory (a tmpfs), where each write
    // is a copy made under the file's lock: a second writer only spins on it.
    static bool inMemory(int fd);

private:
    struct Job {
        size_t index;
        size_t size;
        uint64_t offset;
        ZeroRuns zeros;
        const uint8_t* lent = nullptr;  // the caller's memory, in place of the buffer's
        std::shared_ptr<const void> keep;
        bool zerosComplete = false;
    };

    void work();
    void setZeros(uint8_t* data, uint64_t offset, size_t size, const ZeroRuns& zeros) const;
    void writeSparse(const uint8_t* data, size_t size, uint64_t offset, const ZeroRuns& zeros, bool zerosComplete);
    void writeRun(const uint8_t* data, size_t size, uint64_t offset);
    void writeOrdinary(const uint8_t* data, size_t size, uint64_t offset);
    void writeOut(uint64_t offset, size_t size);
    [[noreturn]] void fail(int error);
    void refused(int error);

    int fd_;
    // The writer threads' descriptor for direct writes; -1 once refused.
    // A refused one stays open (refusedFD_) until the end, as another
    // writer may still be writing through it.
    std::atomic<int> directFD_{-1};
    int refusedFD_ = -1;
    Options options_;
    Failure failure_;
    std::vector<std::shared_ptr<uint8_t>> buffers_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<size_t> free_;
    std::deque<Job> queue_;
    size_t writing_ = 0;  // pieces being written
    bool stopping_ = false;
    bool directInUse_ = false;
    std::exception_ptr error_;
    // The ranges being written out, the writers' alone.
    std::mutex writingOutMutex_;
    std::deque<std::pair<uint64_t, uint64_t>> writingOut_;
    uint64_t writingOutBytes_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace tesk::platform
