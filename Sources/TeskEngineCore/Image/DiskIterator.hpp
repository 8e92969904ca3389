#pragma once

// Cuts a disk image into LZ4-compressed chunk files, in disk order. A chunk
// stops taking input once its compressed size reaches the threshold, so
// where chunks end depends only on the disk's bytes: the same disk always
// gives the same chunks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/DirectIO/ReadAhead.hpp"
#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/OCI/GrowingBlob.hpp"

namespace tesk {

struct DiskChunk {
    std::string name;           // the chunk file's name in the output directory
    std::filesystem::path url;  // the compressed chunk, for messages
    std::shared_ptr<GrowingBlob> blob;  // finished; its descriptor reads the file
    int64_t offset = 0;         // start in the uncompressed disk
    std::string digest;         // "sha256:" of the compressed bytes
    int64_t size = 0;           // compressed length
};

class DiskIterator {
public:
    struct Settings {
        // Compressed bytes after which a chunk takes no more input.
        int64_t chunkThreshold = 512ll << 20;
        // Plain bytes read from the disk at a time; also the most a chunk
        // can overshoot the threshold by (plus framing).
        size_t readSize = 8 << 20;
    };
    // The settings new iterators start with; tests shrink them.
    static Settings defaultSettings();
    static void setDefaultSettings(const Settings& settings);

    // Opens the disk and reads its size; throws when it cannot. Chunk files
    // are made in the output directory from its descriptor (kept open by
    // the iterator), never through a link.
    DiskIterator(const std::filesystem::path& diskURL, const CheckedDirectory& outputDir);
    DiskIterator(const std::filesystem::path& diskURL, const CheckedDirectory& outputDir, Settings settings);
    ~DiskIterator();
    DiskIterator(const DiskIterator&) = delete;
    DiskIterator& operator=(const DiskIterator&) = delete;

    // Told of a chunk as it starts, before any of its bytes, so that its
    // file can be sent while it grows (offset: start in the disk). The blob
    // is finished when next() returns the chunk, abandoned otherwise.
    using ChunkStarted = std::function<void(const std::shared_ptr<GrowingBlob>& blob, int64_t offset)>;

    // The next chunk, nullopt at the end of the disk. Throws on a read,
    // compression or write failure, or what `started` threw (a partial
    // chunk file may remain).
    std::optional<DiskChunk> next(const ChunkStarted& started = {});

    int64_t totalSize() const { return totalSize_; }
    int64_t offset() const { return offset_; }

private:
    FileDescriptor fileHandle_;
    std::optional<platform::ReadAhead> readAhead_;
    std::filesystem::path diskURL_;
    CheckedDirectory outputDir_;
    Settings settings_;
    int64_t totalSize_ = 0;
    int64_t offset_ = 0;
    std::vector<uint8_t> readBuffer_;
    bool zeroed_ = false;  // readBuffer_ holds only zeros
};

}  // namespace tesk
