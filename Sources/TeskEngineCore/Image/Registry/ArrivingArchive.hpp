#pragma once

// The staged archive of a pull read in order from its start while its
// layers are still being written into it, so that the extraction runs
// beside the downloads rather than after them. The layers lie back to back
// from offset 0; their writers tell how far each has written, and a read
// waits until every byte it asks for is written. What it reads may belong
// to a layer whose digest is not checked yet: the caller keeps what the
// extraction makes apart until every layer is.
//
// Contract:
// - read() fills what it is asked for up to the archive's end and returns
//   0 only there; it waits for bytes not yet written, and throws the reason
//   given to stop() once no more will come.
// - A layer whose writer starts again (a new attempt reports less than the
//   last one) after bytes of it were read makes rewritten() true: what the
//   stream delivered may be that of a failed attempt.
// - The descriptor is duplicated; positioned reads leave its offset alone.
// - Given a second descriptor of the file open for direct reads, whole
//   written windows are read with it, around the page cache: the layers are
//   then written direct too, and a fresh cache page costs more than the
//   device's read. What lies past the last whole block written is read
//   through the first descriptor, and so is everything after a direct read
//   that fails.
// - Bytes both read and of layers told synced() leave the page cache: they
//   are on the device and nothing reads them again but a rare second
//   extraction, and the staging's removal at the pull's end would otherwise
//   wait for those pages to be freed. A layer not told synced keeps its
//   pages, which may be dirty.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"

namespace tesk {

class ArrivingArchive final : public platform::ArchiveByteStream {
public:
    // `fd`: the archive open for reading; `layerSizes`: the layers' sizes in
    // archive order; `name` for messages.
    // `directFd`: the same file open for direct reads, or -1; duplicated.
    ArrivingArchive(int fd, std::string name, std::vector<uint64_t> layerSizes, int directFd = -1);
    ~ArrivingArchive() override;

    // The layer's bytes from its start are in the file up to `bytes`.
    void written(size_t layer, uint64_t bytes);
    // The whole layer is there already, on the device (an earlier pull's).
    void complete(size_t layer);
    // The layer's bytes are on the device.
    void synced(size_t layer);
    // No more bytes come: a read that waits for them throws `reason`.
    void stop(std::exception_ptr reason);
    bool rewritten() const;

    size_t read(uint8_t* data, size_t size) override;
    void write(const uint8_t* data, size_t size) override;
    void close() override {}

private:
    // The end of the bytes written from the archive's start on; the lock held.
    uint64_t writtenEnd() const;
    // The end of the read and synced bytes from the archive's start, once
    // it is at least `least` past the last end let go of (or is the
    // archive's end); 0 when not. The lock held.
    uint64_t takeReleasable(uint64_t least);
    // Lets the pages up to `end` go from the page cache; the lock not held.
    void release(uint64_t end) const;
    // Copies to `data` what whole written blocks hold of [position_, want),
    // from position_ on, through the window; returns how much.
    size_t readDirect(uint8_t* data, uint64_t want);

    FileDescriptor fd_;
    const std::string name_;
    const std::vector<uint64_t> sizes_;
    std::vector<uint64_t> starts_;
    uint64_t total_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<uint64_t> written_;
    std::vector<bool> synced_;
    // What the reader has copied out, and the end of what was let go of.
    uint64_t consumed_ = 0;
    uint64_t released_ = 0;
    // The end of what reads were let take, ahead of the bytes they copied.
    uint64_t claimed_ = 0;
    bool rewritten_ = false;
    std::exception_ptr stopped_;
    uint64_t position_ = 0;  // the reader's alone
    // The reader's alone: the direct descriptor and its window of the file.
    FileDescriptor directFd_;
    uint8_t* window_ = nullptr;
    uint64_t windowStart_ = 0, windowEnd_ = 0;
};

}  // namespace tesk
