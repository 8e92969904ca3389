#pragma once

// The Compression framework's LZ4 stream: a sequence of blocks, each behind a
// four-byte magic ("bv41" compressed, "bv4-" stored), closed by "bv4$". Sizes
// are 32-bit little-endian. A compressed block may refer back into the
// previous 64 KiB of decoded output. This is not liblz4's frame format.
//
// Both directions are push-style: feed input in pieces of any size; output
// reaches the sink as it becomes available, so a blob can be decompressed
// while it downloads without holding it in memory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::platform {

// Decoding failures: bad magic, a corrupt or oversized block, a stream that
// ends without its end marker, bytes after the end marker.
class LZ4StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace LZ4Stream {
inline constexpr uint32_t compressedMagic = 0x31347662;    // "bv41"
inline constexpr uint32_t uncompressedMagic = 0x2d347662;  // "bv4-"
inline constexpr uint32_t endMagic = 0x24347662;           // "bv4$"
inline constexpr size_t historySize = 64 * 1024;
// Largest block a decoder accepts (decoded or encoded); a header beyond it
// is treated as corrupt rather than allocated.
inline constexpr size_t maxBlockSize = 64 * 1024 * 1024;
}  // namespace LZ4Stream

// Receives output; the pointer is valid only during the call.
using LZ4Sink = std::function<void(const uint8_t* data, size_t size)>;
// Receives a run of that many zero bytes of output, known without being
// produced.
using LZ4ZeroSink = std::function<void(size_t size)>;

class LZ4StreamEncoder {
public:
    struct Options {
        // Plain bytes per block.
        size_t blockSize = 64 * 1024;
        // Let each block refer back into the previous one (better ratio).
        // Off: every block decodes on its own.
        bool linkBlocks = true;
        // liblz4 acceleration; 1 is the default speed/ratio.
        int acceleration = 1;
        // Threads that compress independent blocks side by side (unlinked
        // blocks only); the output is the same bytes as with one.
        int threads = 1;
    };

    LZ4StreamEncoder();
    explicit LZ4StreamEncoder(Options options);
    ~LZ4StreamEncoder();
    LZ4StreamEncoder(const LZ4StreamEncoder&) = delete;
    LZ4StreamEncoder& operator=(const LZ4StreamEncoder&) = delete;

    // Takes plain bytes; writes every block that is complete.
    void push(const uint8_t* data, size_t size, const LZ4Sink& sink);
    // Writes the pending partial block and the end marker. Further pushes
    // throw std::logic_error.
    void finish(const LZ4Sink& sink);

    bool finished() const { return finished_; }

    // Whole-buffer convenience.
    static std::vector<uint8_t> encode(const uint8_t* data, size_t size, Options options);
    static std::vector<uint8_t> encode(const std::vector<uint8_t>& data) {
        return encode(data.data(), data.size(), Options{});
    }

private:
    void emitBlock(const LZ4Sink& sink);
    // Whole blocks straight from the caller's bytes, compressed in parallel
    // and written in order; returns the bytes taken.
    size_t emitBlocksInParallel(const uint8_t* data, size_t size, const LZ4Sink& sink);

    Options options_;
    void* stream_ = nullptr;  // LZ4_stream_t
    // Plain input, blocks one after another so that each block finds the
    // previous one right before it (liblz4's fast prefix mode); when full,
    // the last 64 KiB move to the front as the dictionary.
    std::vector<uint8_t> buffer_;
    size_t pos_ = 0;
    size_t filled_ = 0;
    std::vector<uint8_t> out_;
    bool finished_ = false;
    // Parallel compression: one liblz4 state per thread, one output per block.
    std::vector<void*> workerStreams_;
    std::vector<std::vector<uint8_t>> blockOut_;
    std::vector<int> blockEncoded_;
};

class LZ4StreamDecoder {
public:
    // Output reaches the sink in pieces of at most pieceSize bytes.
    explicit LZ4StreamDecoder(size_t pieceSize = 64 * 1024);

    // Takes encoded bytes of any split; throws LZ4StreamError on bad input.
    void push(const uint8_t* data, size_t size, const LZ4Sink& sink);
    // The same, with the blocks known to decode to zeros reported to
    // `zeros` as their length instead of reaching `sink`; the order of the
    // output is kept across the two.
    void push(const uint8_t* data, size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros);
    // Checks that the stream ended properly: end marker seen, nothing pending.
    void finish();

    bool finished() const { return state_ == State::done; }
    // Plain bytes produced so far.
    uint64_t decodedSize() const { return decoded_; }

    static std::vector<uint8_t> decode(const uint8_t* data, size_t size);
    static std::vector<uint8_t> decode(const std::vector<uint8_t>& data) {
        return decode(data.data(), data.size());
    }

private:
    enum class State { magic, header, payload, done };
    void decodeInput(const uint8_t* data, size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros);
    void completeBlock(const uint8_t* encoded, const LZ4Sink& sink, const LZ4ZeroSink& zeros);
    // Space for `size` more bytes of output right behind the history.
    void makeRoom(size_t size);
    bool outputTailZero() const;
    void emit(const uint8_t* data, size_t size, const LZ4Sink& sink);
    void emitZeros(size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros);
    void holdStored(const uint8_t* data, size_t size);
    // The history held in the caller's bytes copied into the window.
    void settleHistory();
    void remember(const uint8_t* data, size_t size);

    size_t pieceSize_;
    State state_ = State::magic;
    uint32_t magic_ = 0;
    uint8_t header_[8];
    size_t headerNeeded_ = 0, headerHave_ = 0;
    uint32_t decodedBlockSize_ = 0, encodedBlockSize_ = 0;
    std::vector<uint8_t> payload_;  // a block that arrived in pieces
    size_t payloadHave_ = 0;
    // Decoded output: the last 64 KiB of it (the history a block may refer
    // to) end at end_, and the next block is decoded right after them.
    std::vector<uint8_t> window_;
    size_t end_ = 0;
    // The last 64 KiB of output, when a stored block's, still in the
    // caller's bytes; the window's history is then stale.
    std::span<const uint8_t> unheld_;
    // The last 64 KiB of output are zeros; when zerosBehind_, they were
    // reported, not written into the window.
    bool tailZero_ = false;
    bool zerosBehind_ = false;
    // The encoding of a block that decoded to zeros behind zeros.
    std::vector<uint8_t> zeroBlock_;
    uint32_t zeroBlockSize_ = 0;
    uint64_t decoded_ = 0;
};

}  // namespace tesk::platform
