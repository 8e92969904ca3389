/*
 * Reads a disk image piece by piece, compresses it and writes the result as a series of chunk
 * files, one for each call of next(). The calling thread reads and compresses; a ChunkWriter
 * passes the output in 4 MiB buffers to a hashing thread, which hands them on to a writing thread.
 * The GrowingBlob made for the chunk is told how far the file has been written, so it can be read
 * while it grows. ChunkWriter::close() must run before the digest is known and the blob finished;
 * a chunk left before that is abandoned. Default settings are shared by the whole process under
 * settingsMutex.
 */
#include "TeskEngineCore/Image/DiskIterator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Compression/LZ4Stream.hpp"
#include "Platform/Home/PlatformHome.hpp"
#include "TeskEngineCore/Foundation/BoundedQueue.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Test hook: "disk-chunks.json" of the platform home may shrink the chunks
// of a whole program (off unless a test writes it).
DiskIterator::Settings initialDefaults() {
    // Starts from the built-in values; an entry that is absent, not an integer or not above zero
    // leaves its setting as it was.
    DiskIterator::Settings settings;
    const auto hook = platform::readPlatformSettings("disk-chunks.json");
    if (auto it = hook.find("chunkThreshold"); it != hook.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
        settings.chunkThreshold = it->get<int64_t>();
    }
    if (auto it = hook.find("readSize"); it != hook.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
        settings.readSize = it->get<size_t>();
    }
    return settings;
}

std::mutex settingsMutex;
std::optional<DiskIterator::Settings> currentDefaults;

// Full buffers on their way from the cutting thread to the hashing and
// writing threads.
using PieceQueue = BoundedQueue<std::vector<uint8_t>>;

// Writes one chunk file. Hashing and writing run on threads of their own,
// so that the cutting thread only reads and compresses.
class ChunkWriter {
public:
    ChunkWriter(FileDescriptor file, const fs::path& url, std::shared_ptr<GrowingBlob> blob)
        : url_(url), blob_(std::move(blob)), fd_(std::move(file)) {
        current_.reserve(capacity);
        // Started in the body, when every member the threads use has been constructed.
        hasher_ = std::thread([this] { stage([this] { hash(); }); });
        writer_ = std::thread([this] { stage([this] { write(); }); });
    }
    // Matters when next() leaves early: the threads use this object's members and must end before
    // those go. After close() there is nothing left to join.
    ~ChunkWriter() { stopAndJoin(); }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void append(const uint8_t* data, size_t size) {
        written_ += static_cast<int64_t>(size);
        while (size > 0) {
            // Fills the buffer exactly to capacity before handing it on. With 3 MiB held and 6 MiB
            // coming in, 1 MiB completes the first buffer, 4 MiB make a second, and 1 MiB stays
            // for the next call or close().
            const size_t take = std::min(size, capacity - current_.size());
            current_.insert(current_.end(), data, data + take);
            data += take;
            size -= take;
            if (current_.size() == capacity) submit();
        }
    }
    // Counts bytes as they are appended, not as they reach the file, so the place where next()
    // ends a chunk does not depend on the speed of the threads.
    int64_t written() const { return written_; }
    std::string close() {
        if (!current_.empty()) submit();
        // The end travels down the line: closing toHash_ ends hash(), which closes toWrite_ and so
        // ends write(). The failure is looked at only after both joins, when neither thread can
        // add one, and before the blob is declared finished.
        toHash_.close();
        hasher_.join();
        writer_.join();
        rethrowFailure();
        if (fd_.close() != 0) throwErrno("cannot close chunk file", url_);
        auto digest = digest_.finish().value;
        blob_->finish(digest, written_);
        return digest;
    }

private:
    static constexpr size_t capacity = 4 << 20;

    void submit() {
        // A refused push means a stage has failed and stopped the queues; its exception is then
        // thrown here, on the cutting thread.
        if (!toHash_.push(std::move(current_))) rethrowFailure();
        current_ = spare();
        current_.reserve(capacity);
    }
    void hash() {
        while (auto piece = toHash_.pop()) {
            // Hashed before the buffer is moved on to the writer. A single thread takes the pieces
            // in order, as the digest needs.
            digest_.update(piece->data(), piece->size());
            if (!toWrite_.push(std::move(*piece))) return;
        }
        toWrite_.close();
    }
    void write() {
        while (auto piece = toWrite_.pop()) {
            tesk::writeAll(fd_.get(), piece->data(), piece->size(), url_, "cannot write chunk file");
            flushed_ += static_cast<int64_t>(piece->size());
            // Reported only after the write has succeeded, so the blob is never told of bytes the
            // file does not hold yet.
            blob_->appended(flushed_);
            piece->clear();
            std::lock_guard guard(mutex_);
            // Cleared buffers keep their memory, so submit() can reuse them without a new 4 MiB
            // allocation. Beyond four they are simply freed.
            if (spares_.size() < 4) spares_.push_back(std::move(*piece));
        }
    }
    std::vector<uint8_t> spare() {
        std::lock_guard guard(mutex_);
        if (spares_.empty()) return {};
        auto piece = std::move(spares_.back());
        spares_.pop_back();
        return piece;
    }
    template <typename Body>
    void stage(Body&& body) {
        try {
            body();
        } catch (...) {
            {
                // Only the first failure is kept. It is stored before the queues are stopped, so
                // that a push refused because of it finds the exception in rethrowFailure().
                std::lock_guard guard(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            toHash_.stop();
            toWrite_.stop();
        }
    }
    void rethrowFailure() {
        std::lock_guard guard(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }
    void stopAndJoin() {
        // Both queues are stopped before either join; a thread still waiting on one would
        // otherwise keep the join from returning.
        toHash_.stop();
        toWrite_.stop();
        if (hasher_.joinable()) hasher_.join();
        if (writer_.joinable()) writer_.join();
    }

    fs::path url_;
    std::shared_ptr<GrowingBlob> blob_;
    FileDescriptor fd_;
    std::vector<uint8_t> current_;
    OCI::DigestBuilder digest_;
    int64_t written_ = 0;
    int64_t flushed_ = 0;  // by the writing thread only
    PieceQueue toHash_{3}, toWrite_{3};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> spares_;
    std::exception_ptr failure_;
    std::thread hasher_, writer_;
};

// A chunk that next() does not return is never finished.
struct AbandonUnlessFinished {
    std::shared_ptr<GrowingBlob> blob;
    // Runs on every way out of next(), also after close() has finished the blob.
    ~AbandonUnlessFinished() { blob->abandon(); }
};

}  // namespace

DiskIterator::Settings DiskIterator::defaultSettings() {
    std::lock_guard guard(settingsMutex);
    // The settings file is read once, on first use, and not at all if setDefaultSettings() came
    // before.
    if (!currentDefaults) currentDefaults = initialDefaults();
    return *currentDefaults;
}

void DiskIterator::setDefaultSettings(const Settings& settings) {
    std::lock_guard guard(settingsMutex);
    currentDefaults = settings;
}

DiskIterator::DiskIterator(const fs::path& diskURL, const CheckedDirectory& outputDir)
    : DiskIterator(diskURL, outputDir, defaultSettings()) {}

DiskIterator::DiskIterator(const fs::path& diskURL, const CheckedDirectory& outputDir, Settings settings)
    : diskURL_(diskURL), outputDir_(outputDir.duplicate()), settings_(settings) {
    // With an empty buffer the hole test in next() would hold at every data offset while consuming
    // nothing, and the loop would not end.
    if (settings_.readSize == 0) settings_.readSize = 1;
    fileHandle_ = openBundleFile(diskURL, O_RDONLY);
    if (!fileHandle_) throwErrno("cannot open disk image", diskURL);
    struct stat st {};
    if (::fstat(fileHandle_.get(), &st) != 0) throwErrno("cannot read disk image size", diskURL);
    totalSize_ = st.st_size;
    readAhead_.emplace(fileHandle_.get());
}

DiskIterator::~DiskIterator() = default;

std::optional<DiskChunk> DiskIterator::next(const ChunkStarted& started) {
    // Closing the disk here makes the end final: later calls return nullopt too.
    if (offset_ >= totalSize_ || !fileHandle_) {
        fileHandle_.reset();
        return std::nullopt;
    }

    // Independent blocks: a decoder that keeps no history across blocks
    // still reads every chunk pushed from here.
    platform::LZ4StreamEncoder::Options lz4;
    lz4.linkBlocks = false;
    // Independent blocks compress side by side; the bytes stay the same.
    lz4.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    platform::LZ4StreamEncoder encoder(lz4);
    DiskChunk chunk;
    chunk.name = coding::newUUIDString();
    chunk.url = outputDir_ / chunk.name;
    chunk.offset = offset_;
    // Made new in the push's own directory; uploads read the very file
    // written, through a second descriptor of it.
    FileDescriptor file(::openat(outputDir_.fd(), chunk.name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) throwErrno("cannot create chunk file", chunk.url);
    // The blob gets a descriptor of its own, so it can go on reading after the writer has closed
    // the first one.
    FileDescriptor readable(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    if (!readable) throwErrno("cannot open chunk file", chunk.url);
    auto blob = std::make_shared<GrowingBlob>(std::move(readable), chunk.url);
    chunk.blob = blob;
    // Declared before the writer and so destroyed after it: the threads have ended, and can report
    // no more bytes, by the time the blob is abandoned.
    AbandonUnlessFinished abandonment{blob};
    ChunkWriter writer(std::move(file), chunk.url, blob);
    if (started) started(blob, chunk.offset);
    auto sink = [&](const uint8_t* data, size_t size) { writer.append(data, size); };

    readBuffer_.resize(settings_.readSize);
    int64_t consumed = 0;
    while (writer.written() < settings_.chunkThreshold) {
        const off_t at = offset_ + consumed;
        // A piece that lies wholly in a hole is zeros: no need to read it.
        off_t data = ::lseek(fileHandle_.get(), at, SEEK_DATA);
        // ENXIO means no data from here to the end. With 8 MiB pieces and `at` at 16 MiB, data
        // starting at 24 MiB leaves this piece all zeros, while data at 20 MiB sends it to the
        // normal read. So does any other lseek error.
        if ((data < 0 && errno == ENXIO) || (data >= 0 && data - at >= static_cast<off_t>(readBuffer_.size()))) {
            int64_t left = totalSize_ - at;
            // ENXIO also comes at the very end of the disk, where nothing is left to add.
            if (left <= 0) break;
            size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(readBuffer_.size())));
            if (!zeroed_) {
                // The whole buffer is cleared even when n is shorter, so that the flag holds for a
                // following piece of any length. A run of holes then costs one fill.
                std::fill(readBuffer_.begin(), readBuffer_.end(), 0);
                zeroed_ = true;
            }
            encoder.push(readBuffer_.data(), n, sink);
            consumed += static_cast<int64_t>(n);
            continue;
        }
        // Cleared before the read, since even a short one overwrites part of the zeros.
        zeroed_ = false;
        // The disk reads ahead while this piece is compressed.
        readAhead_->reading(static_cast<uint64_t>(at));
        ssize_t n =
            retryOnInterrupt([&] { return ::pread(fileHandle_.get(), readBuffer_.data(), readBuffer_.size(), at); });
        if (n < 0) throwErrno("cannot read disk image", diskURL_);
        if (n == 0) break;  // end of file, also when the disk shrank meanwhile
        encoder.push(readBuffer_.data(), static_cast<size_t>(n), sink);
        consumed += n;
    }
    encoder.finish(sink);

    if (consumed == 0) {
        // The disk ended early (it shrank while being cut): stop here rather
        // than produce empty chunks.
        (void)::unlinkat(outputDir_.fd(), chunk.name.c_str(), 0);
        fileHandle_.reset();
        offset_ = totalSize_;
        return std::nullopt;
    }
    chunk.digest = writer.close();
    chunk.size = writer.written();
    // Moved on only after close() has succeeded. If that throws, offset_ still marks the start of
    // this chunk, and another call would cut the same range again under a new name.
    offset_ += consumed;
    return chunk;
}

}  // namespace tesk
