// The LZ4 stream in the platform's block framing.

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>

#include "Platform/Compression/LZ4Stream.hpp"
#include "Support/RandomBytes.hpp"

namespace tesk::test {
namespace {

using platform::LZ4StreamDecoder;
using platform::LZ4StreamEncoder;
using platform::LZ4StreamError;
using Bytes = std::vector<uint8_t>;

void putLE32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putMagic(Bytes& out, const char* m) { out.insert(out.end(), m, m + 4); }

Bytes text(size_t size) {
    static const std::string words = "the quick brown fox jumps over the lazy disk image block ";
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(words[(i * 7 + i / 13) % words.size()]);
    return b;
}

Bytes decodeInPieces(const Bytes& encoded, size_t step, size_t pieceSize = 65536) {
    Bytes out;
    LZ4StreamDecoder d(pieceSize);
    for (size_t i = 0; i < encoded.size(); i += step) {
        d.push(encoded.data() + i, std::min(step, encoded.size() - i), [&](const uint8_t* p, size_t n) {
            EXPECT_LE(n, pieceSize);
            out.insert(out.end(), p, p + n);
        });
    }
    d.finish();
    return out;
}

TEST(LZ4Stream, RoundTripsAcrossSplitsAndOptions) {
    struct Case {
        std::string what;
        Bytes data;
        LZ4StreamEncoder::Options options;
    };
    auto noise = randomBytes(300 * 1024, 5);
    Bytes mixed = text(200 * 1024);
    mixed.insert(mixed.end(), noise.begin(), noise.begin() + 100 * 1024);
    mixed.resize(mixed.size() + 500 * 1024, 0);
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"one byte", {42}, {}},
        {"text, linked 64 KiB blocks", text(1024 * 1024 + 3), {}},
        {"text, independent blocks", text(1024 * 1024 + 3), {64 * 1024, false, 1}},
        {"noise (stored blocks)", noise, {}},
        {"mixed, 1 MiB blocks", mixed, {1024 * 1024, true, 1}},
        {"mixed, odd block size, fast", mixed, {10007, true, 8}},
        // Whole input at once takes the parallel path; the uneven pieces
        // below take the serial one: both must give the same bytes.
        {"text, independent blocks, 4 threads", text(1024 * 1024 + 3), {64 * 1024, false, 1, 4}},
        {"mixed, independent odd blocks, 3 threads", mixed, {10007, false, 1, 3}},
        {"mixed, small blocks over several rounds, 8 threads", mixed, {4096, false, 2, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto encoded = LZ4StreamEncoder::encode(c.data.data(), c.data.size(), c.options);
        ASSERT_GE(encoded.size(), 4u);
        EXPECT_EQ(std::string(encoded.end() - 4, encoded.end()), "bv4$");
        EXPECT_EQ(LZ4StreamDecoder::decode(encoded), c.data);
        EXPECT_EQ(decodeInPieces(encoded, 1, 1000), c.data);
        EXPECT_EQ(decodeInPieces(encoded, 4093), c.data);

        // Fed to the encoder in uneven pieces: the same bytes come out.
        Bytes streamed;
        LZ4StreamEncoder e(c.options);
        auto sink = [&](const uint8_t* p, size_t n) { streamed.insert(streamed.end(), p, p + n); };
        for (size_t i = 0; i < c.data.size(); i += 7777) e.push(c.data.data() + i, std::min<size_t>(7777, c.data.size() - i), sink);
        e.finish(sink);
        EXPECT_EQ(streamed, encoded);
        EXPECT_THROW(e.push(c.data.data(), c.data.size(), sink), std::logic_error);
    }
}

TEST(LZ4Stream, AnIndependentBlockGivesTheSameBytesWhereverItComes) {
    // A block's bytes must not depend on whether it was its stream's (or its
    // thread's) first: the serial and parallel encoders and every push of
    // the same disk give the same blobs only then.
    const size_t blockSize = 4096, blocks = 16;
    Bytes data = text(blocks * blockSize);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        LZ4StreamEncoder::Options options{blockSize, false, 1, threads};
        Bytes expected;
        for (size_t i = 0; i < blocks; ++i) {
            Bytes alone = LZ4StreamEncoder::encode(data.data() + i * blockSize, blockSize, options);
            expected.insert(expected.end(), alone.begin(), alone.end() - 4);
        }
        putMagic(expected, "bv4$");
        EXPECT_EQ(LZ4StreamEncoder::encode(data.data(), data.size(), options), expected);
    }
}

TEST(LZ4Stream, WritesThePlatformFraming) {
    // Nothing: just the end marker.
    EXPECT_EQ(LZ4StreamEncoder::encode({}), (Bytes{'b', 'v', '4', '$'}));

    // Incompressible bytes are stored: "bv4-", size, the bytes.
    auto noise = randomBytes(1000, 9);
    Bytes stored;
    putMagic(stored, "bv4-");
    putLE32(stored, 1000);
    stored.insert(stored.end(), noise.begin(), noise.end());
    putMagic(stored, "bv4$");
    EXPECT_EQ(LZ4StreamEncoder::encode(noise), stored);

    // Compressible bytes: "bv41", decoded size, encoded size, a raw LZ4 block
    // that liblz4 itself decodes.
    auto plain = text(5000);
    auto encoded = LZ4StreamEncoder::encode(plain);
    ASSERT_EQ(std::string(encoded.begin(), encoded.begin() + 4), "bv41");
    uint32_t decoded, size;
    std::memcpy(&decoded, encoded.data() + 4, 4);
    std::memcpy(&size, encoded.data() + 8, 4);
    EXPECT_EQ(decoded, 5000u);
    ASSERT_EQ(encoded.size(), 12 + size + 4);
    Bytes raw(5000);
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(encoded.data() + 12), reinterpret_cast<char*>(raw.data()),
                                  int(size), 5000),
              5000);
    EXPECT_EQ(raw, plain);
}

TEST(LZ4Stream, BlocksReferBackIntoThePreviousBlock) {
    // The second 64 KiB block repeats most of the first (within LZ4's reach
    // of 65535 bytes back): linked, that part costs a few bytes.
    auto block = randomBytes(64 * 1024, 3);
    auto fresh = randomBytes(1000, 4);
    Bytes twice = block;
    twice.insert(twice.end(), block.begin() + 1000, block.end());
    twice.insert(twice.end(), fresh.begin(), fresh.end());
    auto linked = LZ4StreamEncoder::encode(twice.data(), twice.size(), {64 * 1024, true, 1});
    auto independent = LZ4StreamEncoder::encode(twice.data(), twice.size(), {64 * 1024, false, 1});
    EXPECT_LT(linked.size(), 64 * 1024 + 3000u);
    EXPECT_GT(independent.size(), 2 * 64 * 1024u);
    EXPECT_EQ(LZ4StreamDecoder::decode(linked), twice);
    EXPECT_EQ(LZ4StreamDecoder::decode(independent), twice);

    // Hand-made: a stored block, then a compressed one whose matches point
    // into the stored block's bytes.
    auto first = randomBytes(3000, 8);
    Bytes second(first.begin() + 100, first.begin() + 2100);
    LZ4_stream_t* s = LZ4_createStream();
    LZ4_loadDict(s, reinterpret_cast<const char*>(first.data()), int(first.size()));
    Bytes packed(size_t(LZ4_compressBound(int(second.size()))));
    int n = LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(second.data()),
                                       reinterpret_cast<char*>(packed.data()), int(second.size()), int(packed.size()), 1);
    LZ4_freeStream(s);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, 100);  // only matches into the first block
    Bytes stream;
    putMagic(stream, "bv4-");
    putLE32(stream, uint32_t(first.size()));
    stream.insert(stream.end(), first.begin(), first.end());
    putMagic(stream, "bv41");
    putLE32(stream, uint32_t(second.size()));
    putLE32(stream, uint32_t(n));
    stream.insert(stream.end(), packed.begin(), packed.begin() + n);
    putMagic(stream, "bv4$");
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(LZ4StreamDecoder::decode(stream), expected);
    EXPECT_EQ(decodeInPieces(stream, 3), expected);
}

// Linked blocks of uneven sizes, as any encoder may write them: a block
// shorter than the history refers back through it into the blocks before,
// and the next block refers back across both.
TEST(LZ4Stream, HistoryReachesBackAcrossShortBlocksIntoLongerOnes) {
    const Bytes a = randomBytes(70000, 11);
    Bytes b(a.end() - 3000, a.end() - 2000);  // a short block made of a's tail
    Bytes c(a.end() - 60000, a.end() - 50000);
    c.insert(c.end(), b.begin(), b.end());  // reaches back past b into a
    const Bytes tail = randomBytes(300, 12);
    c.insert(c.end(), tail.begin(), tail.end());
    const Bytes d(c.begin(), c.begin() + 20);  // a tiny block of c's head
    const std::vector<const Bytes*> blocks = {&a, &b, &c, &d};
    Bytes plain;
    for (const Bytes* block : blocks) plain.insert(plain.end(), block->begin(), block->end());

    // One contiguous buffer: liblz4 links each block to the 64 KiB before it.
    LZ4_stream_t* s = LZ4_createStream();
    Bytes stream;
    size_t at = 0;
    for (const Bytes* block : blocks) {
        Bytes packed(size_t(LZ4_compressBound(int(block->size()))));
        int n = LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(plain.data() + at),
                                           reinterpret_cast<char*>(packed.data()), int(block->size()),
                                           int(packed.size()), 1);
        ASSERT_GT(n, 0);
        putMagic(stream, "bv41");
        putLE32(stream, uint32_t(block->size()));
        putLE32(stream, uint32_t(n));
        stream.insert(stream.end(), packed.begin(), packed.begin() + n);
        at += block->size();
    }
    LZ4_freeStream(s);
    putMagic(stream, "bv4$");
    EXPECT_EQ(LZ4StreamDecoder::decode(stream), plain);
    for (size_t step : {size_t(1), size_t(7), size_t(4093), size_t(70000)}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(decodeInPieces(stream, step), plain);
    }
}

// Output with the runs reported as zeros put back in place, and how many
// bytes came that way.
struct WithZeros {
    Bytes out;
    size_t reported = 0;
};

WithZeros decodeWithZeros(const Bytes& encoded, size_t step) {
    WithZeros result;
    LZ4StreamDecoder d;
    for (size_t i = 0; i < encoded.size(); i += step) {
        d.push(
            encoded.data() + i, std::min(step, encoded.size() - i),
            [&](const uint8_t* p, size_t n) { result.out.insert(result.out.end(), p, p + n); },
            [&](size_t n) {
                result.out.resize(result.out.size() + n, 0);
                result.reported += n;
            });
    }
    d.finish();
    EXPECT_EQ(d.decodedSize(), result.out.size());
    return result;
}

TEST(LZ4Stream, RunsOfZeroBlocksAreReportedInTheirPlace) {
    // A disk's shape: data, long runs of zeros, stored noise right before
    // and after a run, and runs shorter than a block.
    Bytes disk = text(100 * 1024);
    disk.resize(disk.size() + 1024 * 1024, 0);
    const Bytes noise = randomBytes(200 * 1024, 21);
    disk.insert(disk.end(), noise.begin(), noise.end());
    disk.resize(disk.size() + 700 * 1024, 0);
    disk.insert(disk.end(), noise.begin(), noise.begin() + 1000);
    disk.resize(disk.size() + 5000, 0);
    const Bytes more = text(70 * 1024);
    disk.insert(disk.end(), more.begin(), more.end());
    disk.resize(disk.size() + 300 * 1024 + 17, 0);

    struct Case {
        std::string what;
        LZ4StreamEncoder::Options options;
    };
    const std::vector<Case> cases = {
        {"linked 64 KiB blocks", {}},
        {"independent 64 KiB blocks", {64 * 1024, false, 1}},
        {"linked odd blocks", {10007, true, 1}},
        {"independent 1 MiB blocks", {1024 * 1024, false, 1}},
    };
    for (const auto& c : cases) {
        const Bytes encoded = LZ4StreamEncoder::encode(disk.data(), disk.size(), c.options);
        for (size_t step : {size_t(1), size_t(4093), size_t(1) << 20, encoded.size()}) {
            SCOPED_TRACE(c.what + ", pieces of " + std::to_string(step));
            const WithZeros decoded = decodeWithZeros(encoded, step);
            EXPECT_EQ(decoded.out, disk);
            // All but the first blocks of each long run: the rest of a run
            // costs no decoding.
            if (c.options.blockSize < 1024 * 1024) {
                EXPECT_GE(decoded.reported, 1500 * 1024u);
            }
            // Without a sink for them, the zeros come as bytes.
            EXPECT_EQ(decodeInPieces(encoded, step), disk);
        }
    }
}

TEST(LZ4Stream, ABlockEncodedAsZerosDecodesAsItsOwnHistorySays) {
    // Linked, a block of zeros behind zeros is a match into the history; the
    // same bytes behind other history copy that history instead. Such a
    // block is decoded, never taken for zeros.
    const size_t block = 64 * 1024;
    Bytes plain(2 * block, 0);
    const Bytes noise = randomBytes(block, 31);
    LZ4_stream_t* s = LZ4_createStream();
    Bytes stream;
    Bytes zeroBehindZeros;
    for (int i = 0; i < 2; ++i) {
        Bytes packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(block))));
        int n = LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(plain.data() + i * block),
                                           reinterpret_cast<char*>(packed.data()), int(block), int(packed.size()), 1);
        ASSERT_GT(n, 0);
        packed.resize(size_t(n));
        putMagic(stream, "bv41");
        putLE32(stream, uint32_t(block));
        putLE32(stream, uint32_t(n));
        stream.insert(stream.end(), packed.begin(), packed.end());
        if (i == 1) zeroBehindZeros = packed;
    }
    LZ4_freeStream(s);
    // Again behind zeros, then behind stored noise.
    for (bool afterNoise : {false, true}) {
        if (afterNoise) {
            putMagic(stream, "bv4-");
            putLE32(stream, uint32_t(block));
            stream.insert(stream.end(), noise.begin(), noise.end());
        }
        putMagic(stream, "bv41");
        putLE32(stream, uint32_t(block));
        putLE32(stream, uint32_t(zeroBehindZeros.size()));
        stream.insert(stream.end(), zeroBehindZeros.begin(), zeroBehindZeros.end());
    }
    putMagic(stream, "bv4$");

    Bytes behindNoise(block);
    ASSERT_EQ(LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(zeroBehindZeros.data()),
                                            reinterpret_cast<char*>(behindNoise.data()), int(zeroBehindZeros.size()),
                                            int(block), reinterpret_cast<const char*>(noise.data()), int(block)),
              int(block));
    ASSERT_NE(behindNoise, Bytes(block, 0));  // the history shows through
    Bytes expected(3 * block, 0);
    expected.insert(expected.end(), noise.begin(), noise.end());
    expected.insert(expected.end(), behindNoise.begin(), behindNoise.end());
    for (size_t step : {size_t(1), size_t(5000), stream.size()}) {
        SCOPED_TRACE(step);
        const WithZeros decoded = decodeWithZeros(stream, step);
        EXPECT_EQ(decoded.out, expected);
        EXPECT_EQ(decoded.reported, block);  // the third block alone
    }
}

TEST(LZ4Stream, RejectsDamagedStreams) {
    auto plain = text(200 * 1024);
    auto good = LZ4StreamEncoder::encode(plain);

    // Every truncation fails: at the latest when the stream is finished.
    for (size_t cut = 0; cut < good.size(); cut += (cut < 64 ? 1 : 997)) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(LZ4StreamDecoder::decode(good.data(), cut), LZ4StreamError);
    }

    struct Case {
        std::string what;
        Bytes stream;
    };
    Bytes badMagic = good;
    badMagic[3] = 'x';
    Bytes frameFormat = {0x04, 0x22, 0x4d, 0x18, 0x64, 0x40, 0xa7};
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes shortPayload = good;
    shortPayload[8] -= 1;  // encoded size one byte short
    Bytes wrongDecodedSize = good;
    wrongDecodedSize[4] ^= 1;
    Bytes huge;
    putMagic(huge, "bv41");
    putLE32(huge, 0x7fffffff);
    putLE32(huge, 10);
    const std::vector<Case> cases = {
        {"bad magic", badMagic},
        {"liblz4 frame format", frameFormat},
        {"bytes after the end marker", trailing},
        {"encoded size one byte short", shortPayload},
        {"wrong decoded size", wrongDecodedSize},
        {"oversized block", huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(LZ4StreamDecoder::decode(c.stream), LZ4StreamError);
    }
}

}  // namespace
}  // namespace tesk::test
