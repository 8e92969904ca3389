/*
 * Turns plain bytes into a stream of LZ4 blocks and back, keeping state between pushes so that
 * input may be split anywhere. The encoder gathers bytes in one buffer until a block is full, or
 * hands whole unlinked blocks straight to several threads; finish comes last and closes the
 * stream. The decoder steps through magic, header and payload, and puts each decompressed block
 * behind the history that later blocks may refer to. That history can lie in the window, in the
 * caller's bytes or be zeros that were never written, and has to be brought into the window before
 * a block is decompressed.
 */
#include "Platform/Compression/LZ4Stream.hpp"

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>

#include "Platform/Compression/LittleEndian.hpp"
#include "Platform/DirectIO/ZeroBytes.hpp"

namespace tesk::platform {

namespace {

// Takes the low byte first, the order the bytes had in the stream, so 0x31347662 reads "bv41".
// Bytes outside printable ASCII become hex escapes.
std::string magicText(uint32_t magic) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        auto c = char((magic >> (8 * i)) & 0xff);
        if (c >= 0x20 && c < 0x7f) {
            s += c;
        } else {
            static const char* hex = "0123456789abcdef";
            s += "\\x";
            s += hex[(c >> 4) & 0xf];
            s += hex[c & 0xf];
        }
    }
    return s;
}

// A stream that has never compressed anything takes the start of its first
// block as a match candidate for every empty hash slot; a used one, reset
// fast, rejects all its old entries. So an independent block's bytes would
// depend on whether its stream was new: every stream that compresses
// independent blocks is used once on a scrap first, and each block's bytes
// then depend on the block alone, whichever stream or thread compressed it.
void* createIndependentStream() {
    auto* stream = LZ4_createStream();
    if (!stream) throw std::bad_alloc();
    static const char scrap[64] = {};
    char out[LZ4_COMPRESSBOUND(sizeof scrap)];
    LZ4_compress_fast_continue(stream, scrap, out, int(sizeof scrap), int(sizeof out), 1);
    return stream;
}

// One independent block: the same calls as the serial path, so that the
// bytes do not depend on which thread compressed them.
int compressIndependent(void* state, const uint8_t* src, size_t size, uint8_t* out, size_t capacity, int acceleration) {
    auto* stream = static_cast<LZ4_stream_t*>(state);
    LZ4_resetStream_fast(stream);
    return LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out),
                                      int(size), int(capacity), acceleration);
}

// Blocks compressed per parallel round: 8 MiB of 64 KiB blocks keeps every
// thread busy while the output held stays small.
constexpr size_t blocksPerRound = 128;

}  // namespace

// ---------------------------------------------------------------- encoder

LZ4StreamEncoder::LZ4StreamEncoder() : LZ4StreamEncoder(Options{}) {}

LZ4StreamEncoder::LZ4StreamEncoder(Options options) : options_(options) {
    if (options_.blockSize == 0 || options_.blockSize > LZ4Stream::maxBlockSize) {
        throw std::invalid_argument("LZ4 stream block size out of range");
    }
    if (options_.acceleration < 1) options_.acceleration = 1;
    // A linked block needs the one before it as its history, so linking forces a single thread
    // whatever was asked for.
    if (options_.threads < 1 || options_.linkBlocks) options_.threads = 1;
    stream_ = options_.linkBlocks ? LZ4_createStream() : createIndependentStream();
    if (!stream_) throw std::bad_alloc();
    // Linked mode holds about 4 MiB of input so that the history is moved rarely: 64 KiB blocks
    // give room for 64 of them besides the history, and blocks above 4 MiB still get room for one.
    // Unlinked blocks reuse the front of the buffer.
    size_t blocks = options_.linkBlocks ? std::max<size_t>(1, (4u << 20) / options_.blockSize) : 1;
    buffer_.resize(LZ4Stream::historySize + blocks * options_.blockSize);
    out_.resize(12 + size_t(LZ4_compressBound(int(options_.blockSize))));
}

LZ4StreamEncoder::~LZ4StreamEncoder() {
    LZ4_freeStream(static_cast<LZ4_stream_t*>(stream_));
    for (void* stream : workerStreams_) LZ4_freeStream(static_cast<LZ4_stream_t*>(stream));
}

void LZ4StreamEncoder::push(const uint8_t* data, size_t size, const LZ4Sink& sink) {
    if (finished_) throw std::logic_error("LZ4 stream already finished");
    while (size > 0) {
        // Only at a block boundary, since bytes already buffered must be written first. A 10 MiB
        // push of 64 KiB blocks goes out as a round of 128 blocks and one of 32; a rest of less
        // than two blocks takes the buffered path below.
        if (filled_ == 0 && options_.threads > 1 && size >= 2 * options_.blockSize) {
            size_t taken = emitBlocksInParallel(data, size, sink);
            data += taken;
            size -= taken;
            continue;
        }
        // A block must lie in one piece, so room is made before its first byte. With linked 64 KiB
        // blocks, 65 fill the buffer; for the 66th, LZ4_saveDict moves the last 64 KiB to the
        // front and pos_ becomes 65536. The call also tells the stream where its history went,
        // which a plain memmove would not.
        if (filled_ == 0 && (!options_.linkBlocks || pos_ + options_.blockSize > buffer_.size())) {
            auto* stream = static_cast<LZ4_stream_t*>(stream_);
            pos_ = options_.linkBlocks
                       ? size_t(LZ4_saveDict(stream, reinterpret_cast<char*>(buffer_.data()), int(LZ4Stream::historySize)))
                       : 0;
        }
        size_t take = std::min(size, options_.blockSize - filled_);
        std::memcpy(buffer_.data() + pos_ + filled_, data, take);
        filled_ += take;
        data += take;
        size -= take;
        if (filled_ == options_.blockSize) emitBlock(sink);
    }
}

void LZ4StreamEncoder::emitBlock(const LZ4Sink& sink) {
    // With nothing pending no block is written, so the stream for empty input is just the end
    // marker.
    if (filled_ == 0) return;
    auto* stream = static_cast<LZ4_stream_t*>(stream_);
    if (!options_.linkBlocks) LZ4_resetStream_fast(stream);
    const auto* src = reinterpret_cast<const char*>(buffer_.data() + pos_);
    int encoded = LZ4_compress_fast_continue(stream, src, reinterpret_cast<char*>(out_.data() + 12),
                                             int(filled_), int(out_.size() - 12), options_.acceleration);
    // A block that does not shrink is stored: 65536 bytes that encode to 65536 or more go out raw
    // behind an 8-byte header.
    if (encoded > 0 && size_t(encoded) < filled_) {
        putLE32(out_.data(), LZ4Stream::compressedMagic);
        putLE32(out_.data() + 4, uint32_t(filled_));
        putLE32(out_.data() + 8, uint32_t(encoded));
        sink(out_.data(), 12 + size_t(encoded));
    } else {
        // Stored as is; the decoded bytes equal the input, so a linked next
        // block may still refer back into them.
        uint8_t header[8];
        putLE32(header, LZ4Stream::uncompressedMagic);
        putLE32(header + 4, uint32_t(filled_));
        sink(header, sizeof header);
        sink(buffer_.data() + pos_, filled_);
    }
    pos_ += filled_;
    filled_ = 0;
}

// Needs at least one whole block: with none, threads would be zero and threads - 1 would wrap
// around.
size_t LZ4StreamEncoder::emitBlocksInParallel(const uint8_t* data, size_t size, const LZ4Sink& sink) {
    const size_t blockSize = options_.blockSize;
    const size_t blocks = std::min(size / blockSize, blocksPerRound);
    const size_t capacity = size_t(LZ4_compressBound(int(blockSize)));
    const size_t threads = std::min(size_t(options_.threads), blocks);
    while (workerStreams_.size() < threads) {
        workerStreams_.push_back(createIndependentStream());
    }
    if (blockOut_.size() < blocks) blockOut_.resize(blocks);
    blockEncoded_.assign(blocks, 0);
    for (size_t i = 0; i < blocks; ++i) {
        if (blockOut_[i].size() < capacity) blockOut_[i].resize(capacity);
    }
    std::atomic<size_t> nextBlock{0};
    auto work = [&](size_t worker) {
        // Workers draw block numbers until they run out, so a slow block holds up one thread only.
        // No two of them share a stream, an output buffer or a result slot, so the counter alone
        // has to be atomic.
        for (size_t i; (i = nextBlock.fetch_add(1)) < blocks;) {
            blockEncoded_[i] = compressIndependent(workerStreams_[worker], data + i * blockSize, blockSize,
                                                   blockOut_[i].data(), capacity, options_.acceleration);
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t);
    // The calling thread is worker 0, so four threads mean three helpers. The joins must precede
    // the loop below, which reads their results.
    work(0);
    for (auto& helper : helpers) helper.join();

    // Only this thread calls the sink, in block order. The choice between compressed and stored
    // must match emitBlock, or the output would vary with the thread count.
    for (size_t i = 0; i < blocks; ++i) {
        uint8_t header[12];
        const int encoded = blockEncoded_[i];
        if (encoded > 0 && size_t(encoded) < blockSize) {
            putLE32(header, LZ4Stream::compressedMagic);
            putLE32(header + 4, uint32_t(blockSize));
            putLE32(header + 8, uint32_t(encoded));
            sink(header, sizeof header);
            sink(blockOut_[i].data(), size_t(encoded));
        } else {
            putLE32(header, LZ4Stream::uncompressedMagic);
            putLE32(header + 4, uint32_t(blockSize));
            sink(header, 8);
            sink(data + i * blockSize, blockSize);
        }
    }
    return blocks * blockSize;
}

void LZ4StreamEncoder::finish(const LZ4Sink& sink) {
    if (finished_) return;
    emitBlock(sink);
    uint8_t end[4];
    putLE32(end, LZ4Stream::endMagic);
    sink(end, sizeof end);
    finished_ = true;
}

std::vector<uint8_t> LZ4StreamEncoder::encode(const uint8_t* data, size_t size, Options options) {
    std::vector<uint8_t> result;
    LZ4StreamEncoder encoder(options);
    auto sink = [&](const uint8_t* p, size_t n) { result.insert(result.end(), p, p + n); };
    encoder.push(data, size, sink);
    encoder.finish(sink);
    return result;
}

// ---------------------------------------------------------------- decoder

namespace {

constexpr size_t kHistory = LZ4Stream::historySize;
// Output is decoded in place behind the history it may refer to; the window
// holds this much past the history before the history moves back to its
// front.
constexpr size_t kWindowRoom = 1u << 20;

}  // namespace

// A piece size of 0 would leave emit looping forever on pieces of no bytes, so it becomes 64 KiB.
LZ4StreamDecoder::LZ4StreamDecoder(size_t pieceSize) : pieceSize_(pieceSize == 0 ? 65536 : pieceSize) {}

void LZ4StreamDecoder::push(const uint8_t* data, size_t size, const LZ4Sink& sink) {
    push(data, size, sink, LZ4ZeroSink{});
}

void LZ4StreamDecoder::push(const uint8_t* data, size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros) {
    // A sink may throw midway. unheld_ points into the caller's bytes, so it is copied into the
    // window on that path as well, or it would dangle.
    try {
        decodeInput(data, size, sink, zeros);
    } catch (...) {
        settleHistory();
        throw;
    }
    // The caller's bytes are gone after this call.
    settleHistory();
}

void LZ4StreamDecoder::decodeInput(const uint8_t* data, size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros) {
    while (size > 0) {
        switch (state_) {
        case State::done:
            throw LZ4StreamError("LZ4 stream: data after the end-of-stream marker");
        case State::magic: {
            size_t take = std::min(size, size_t(4) - headerHave_);
            std::memcpy(header_ + headerHave_, data, take);
            headerHave_ += take;
            data += take;
            size -= take;
            if (headerHave_ < 4) break;
            magic_ = getLE32(header_);
            headerHave_ = 0;
            if (magic_ == LZ4Stream::endMagic) {
                state_ = State::done;
            } else if (magic_ == LZ4Stream::compressedMagic) {
                headerNeeded_ = 8;
                state_ = State::header;
            } else if (magic_ == LZ4Stream::uncompressedMagic) {
                headerNeeded_ = 4;
                state_ = State::header;
            } else {
                throw LZ4StreamError("LZ4 stream: bad block magic '" + magicText(magic_) + "'");
            }
            break;
        }
        case State::header: {
            size_t take = std::min(size, headerNeeded_ - headerHave_);
            std::memcpy(header_ + headerHave_, data, take);
            headerHave_ += take;
            data += take;
            size -= take;
            if (headerHave_ < headerNeeded_) break;
            headerHave_ = 0;
            decodedBlockSize_ = getLE32(header_);
            encodedBlockSize_ = magic_ == LZ4Stream::compressedMagic ? getLE32(header_ + 4) : decodedBlockSize_;
            // Checked before anything is allocated for the block; the limit also keeps both sizes
            // within the int that liblz4 takes.
            if (decodedBlockSize_ > LZ4Stream::maxBlockSize || encodedBlockSize_ > LZ4Stream::maxBlockSize) {
                throw LZ4StreamError("LZ4 stream: block size out of range");
            }
            if (magic_ == LZ4Stream::compressedMagic && (encodedBlockSize_ == 0) != (decodedBlockSize_ == 0)) {
                throw LZ4StreamError("LZ4 stream: corrupt block header");
            }
            payloadHave_ = 0;
            state_ = State::payload;
            if (encodedBlockSize_ == 0) {
                state_ = State::magic;
            }
            break;
        }
        case State::payload: {
            size_t take = std::min(size, size_t(encodedBlockSize_) - payloadHave_);
            if (magic_ == LZ4Stream::uncompressedMagic) {
                // Stored bytes pass straight through.
                emit(data, take, sink);
                holdStored(data, take);
                if (payloadHave_ + take == encodedBlockSize_) tailZero_ = outputTailZero();
            } else if (payloadHave_ == 0 && take == encodedBlockSize_) {
                // The whole block lies in this input: decoded from where it is.
                completeBlock(data, sink, zeros);
            } else {
                // payload_ never shrinks and may be longer than this block, so encodedBlockSize_
                // gives the true length. A 1000-byte block arriving as 400 and 600 bytes is
                // decoded with the second part.
                if (payload_.size() < encodedBlockSize_) payload_.resize(encodedBlockSize_);
                std::memcpy(payload_.data() + payloadHave_, data, take);
                if (payloadHave_ + take == encodedBlockSize_) completeBlock(payload_.data(), sink, zeros);
            }
            payloadHave_ += take;
            data += take;
            size -= take;
            if (payloadHave_ == encodedBlockSize_) state_ = State::magic;
            break;
        }
        }
    }
}

void LZ4StreamDecoder::completeBlock(const uint8_t* encoded, const LZ4Sink& sink, const LZ4ZeroSink& zeros) {
    // A block encoded as one that decoded to zeros, behind a history of
    // zeros as that one was, decodes to zeros again: a disk's empty runs
    // then cost a comparison of their few encoded bytes, not a decoding.
    if (tailZero_ && decodedBlockSize_ == zeroBlockSize_ && encodedBlockSize_ == zeroBlock_.size() &&
        std::memcmp(encoded, zeroBlock_.data(), zeroBlock_.size()) == 0) {
        // Counted here because emitZeros, unlike emit, does not add to decoded_. tailZero_ stays
        // true, since zeros behind zeros leave the last 64 KiB zero whatever the block's size.
        decoded_ += decodedBlockSize_;
        zerosBehind_ = true;
        unheld_ = {};
        emitZeros(decodedBlockSize_, sink, zeros);
        return;
    }
    // The order matters: settling puts a stored tail into the window, makeRoom may then move or
    // resize it, and only after that can pointers into the window be taken.
    settleHistory();
    makeRoom(decodedBlockSize_);
    const size_t history = std::min(end_, kHistory);
    uint8_t* out = window_.data() + end_;
    // Early in the stream the history is shorter than 64 KiB, and a match that reaches past its
    // start makes the call fail. A block that decodes to fewer bytes than its header promised is
    // refused too.
    int n = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(encoded), reinterpret_cast<char*>(out),
                                          int(encodedBlockSize_), int(decodedBlockSize_),
                                          reinterpret_cast<const char*>(out - history), int(history));
    if (n < 0 || uint32_t(n) != decodedBlockSize_) {
        throw LZ4StreamError("LZ4 stream: corrupt compressed block");
    }
    const bool historyZero = tailZero_;
    end_ += decodedBlockSize_;
    tailZero_ = outputTailZero();
    // A zero tail covers the whole block only up to 64 KiB; a larger block is scanned in full.
    // With 64 KiB blocks of zeros from the start, the first has no zero history, the second is
    // decoded and remembered, and a third with the same encoding skips decoding.
    if (historyZero && tailZero_ && (decodedBlockSize_ <= kHistory || allZero(out, decodedBlockSize_))) {
        zeroBlock_.assign(encoded, encoded + encodedBlockSize_);
        zeroBlockSize_ = decodedBlockSize_;
    }
    emit(out, decodedBlockSize_, sink);
}

void LZ4StreamDecoder::makeRoom(size_t size) {
    if (zerosBehind_) {
        // The history is the zeros last reported, never written out.
        if (window_.size() < kHistory + size) window_.resize(kHistory + std::max(size, kWindowRoom));
        std::memset(window_.data(), 0, kHistory);
        end_ = kHistory;
        zerosBehind_ = false;
    }
    if (end_ + size <= window_.size()) return;
    // With 64 KiB compressed blocks the window starts at 1 MiB and takes 16 of them; the 17th has
    // the last 64 KiB moved to the front and is decoded at 65536. The two ranges can overlap,
    // hence memmove.
    const size_t history = std::min(end_, kHistory);
    if (history > 0) std::memmove(window_.data(), window_.data() + end_ - history, history);
    end_ = history;
    if (window_.size() < end_ + size) window_.resize(end_ + std::max(size, kWindowRoom));
}

bool LZ4StreamDecoder::outputTailZero() const {
    if (unheld_.size() >= kHistory) return allZero(unheld_.data() + unheld_.size() - kHistory, kHistory);
    // Less than 64 KiB of output never counts as a zero tail: a remembered encoding may reach back
    // that far, which is an error near the start of the stream.
    return end_ >= kHistory && allZero(window_.data() + end_ - kHistory, kHistory);
}

// unheld_ is either empty or exactly 64 KiB, so remember replaces the window's history here rather
// than adding to it.
void LZ4StreamDecoder::settleHistory() {
    if (unheld_.empty()) return;
    const std::span<const uint8_t> tail = unheld_;
    unheld_ = {};
    remember(tail.data(), tail.size());
}

// With the default piece size, a 150000-byte block goes out as 65536, 65536 and 18928 bytes.
// decoded_ already counts all of them when the first piece reaches the sink.
void LZ4StreamDecoder::emit(const uint8_t* data, size_t size, const LZ4Sink& sink) {
    decoded_ += size;
    while (size > 0) {
        size_t n = std::min(size, pieceSize_);
        sink(data, n);
        data += n;
        size -= n;
    }
}

void LZ4StreamDecoder::emitZeros(size_t size, const LZ4Sink& sink, const LZ4ZeroSink& zeros) {
    if (zeros) {
        zeros(size);
        return;
    }
    while (size > 0) {
        size_t n = std::min({size, pieceSize_, sizeof kZeroBytes});
        sink(kZeroBytes, n);
        size -= n;
    }
}

void LZ4StreamDecoder::holdStored(const uint8_t* data, size_t size) {
    // A stored block's tail is the history only until the next block that
    // is stored whole: it is copied when a compressed block may need it, or
    // before the caller's bytes go.
    if (size >= kHistory) {
        zerosBehind_ = false;
        unheld_ = {data + size - kHistory, kHistory};
        return;
    }
    // A short piece is added behind the older tail, so that tail has to enter the window first;
    // settled later, it would overwrite these newer bytes.
    settleHistory();
    remember(data, size);
}

void LZ4StreamDecoder::remember(const uint8_t* data, size_t size) {
    if (size >= kHistory) {
        zerosBehind_ = false;
        if (window_.size() < kHistory + kWindowRoom) window_.resize(kHistory + kWindowRoom);
        std::memcpy(window_.data(), data + size - kHistory, kHistory);
        end_ = kHistory;
        return;
    }
    makeRoom(size);
    std::memcpy(window_.data() + end_, data, size);
    end_ += size;
}

void LZ4StreamDecoder::finish() {
    // Only the end marker leads to done, so empty input, or input cut off within a magic, header
    // or payload, fails here.
    if (state_ != State::done) {
        throw LZ4StreamError("LZ4 stream: truncated, no end-of-stream marker");
    }
}

std::vector<uint8_t> LZ4StreamDecoder::decode(const uint8_t* data, size_t size) {
    std::vector<uint8_t> result;
    LZ4StreamDecoder decoder;
    decoder.push(data, size, [&](const uint8_t* p, size_t n) { result.insert(result.end(), p, p + n); });
    decoder.finish();
    return result;
}

}  // namespace tesk::platform
