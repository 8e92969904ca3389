// Encode and decode throughput of the LZ4 stream codec beside liblz4's raw
// block API (64 KiB blocks, the same block size) on the same data.

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <random>
#include <string>
#include <vector>

#include "Platform/Compression/LZ4Stream.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
// 32 MiB is exactly 512 blocks of 64 KiB, so the raw loops below never meet a short last block.
// Their std::min against the bytes left matters only if kSize stops being a multiple of kBlock.
constexpr size_t kSize = 32 * 1024 * 1024;
constexpr size_t kBlock = 64 * 1024;

// 0: text-like, 1: random, 2: zeros, 3: a disk (quarter noise, quarter text, half zeros)
Bytes makeData(int kind) {
    // Zero-filled here, which is why kind 2 has nothing to do and kind 3 needs no call for its
    // second half.
    Bytes b(kSize, 0);
    // The fixed seed gives the same bytes on every run, so ratios can be compared from one run to
    // the next.
    std::mt19937_64 rng(42);
    static const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ";
    auto fillText = [&](size_t from, size_t to) {
        // The string has 70 characters and the step is 7, so the base index repeats every ten
        // bytes: i = 0 picks from characters 0 to 3, i = 1 from 7 to 10, and i = 10 from 0 to 3
        // again. The two random bits keep it from being an exact repeat.
        for (size_t i = from; i < to; ++i) b[i] = uint8_t(words[(i * 7 + (rng() & 3)) % words.size()]);
    };
    auto fillNoise = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) b[i] = uint8_t(rng());
    };
    switch (kind) {
    case 0: fillText(0, kSize); break;
    case 1: fillNoise(0, kSize); break;
    case 2: break;
    default:
        fillNoise(0, kSize / 4);
        fillText(kSize / 4, kSize / 2);
        break;
    }
    return b;
}

// The first call builds all four inputs, 128 MiB in total, and they stay until exit, so the
// reference remains valid. Callers fetch it ahead of their timed loop, which keeps the building
// out of the times.
const Bytes& data(int kind) {
    static std::vector<Bytes> cache = [] {
        std::vector<Bytes> v;
        for (int k = 0; k < 4; ++k) v.push_back(makeData(k));
        return v;
    }();
    return cache[size_t(kind)];
}

const char* label(int kind) {
    static const char* names[] = {"text", "random", "zeros", "disk"};
    return names[kind];
}

void StreamEncode(benchmark::State& state) {
    const auto& d = data(int(state.range(0)));
    // Declared outside the loop because the label's ratio needs the last iteration's total. It is
    // reset in each iteration, so it never sums several streams.
    size_t out = 0;
    for (auto _ : state) {
        tesk::platform::LZ4StreamEncoder e;
        out = 0;
        // Output is counted and dropped, so no time goes into storing it.
        auto sink = [&](const uint8_t*, size_t n) { out += n; };
        e.push(d.data(), d.size(), sink);
        e.finish(sink);
        benchmark::DoNotOptimize(out);
    }
    // Plain bytes are counted here and in the other three benchmarks, not compressed ones, so
    // their rates can be set side by side.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
    // The ratio is compressed size over plain size, so smaller is better: 8 MiB out of 32 MiB
    // shows as 0.250000.
    state.SetLabel(std::string(label(int(state.range(0)))) + " ratio " + std::to_string(double(out) / double(d.size())));
}

void StreamDecode(benchmark::State& state) {
    const auto& d = data(int(state.range(0)));
    auto encoded = tesk::platform::LZ4StreamEncoder::encode(d);
    for (auto _ : state) {
        tesk::platform::LZ4StreamDecoder dec;
        size_t out = 0;
        // Fed as it would arrive from the network.
        for (size_t i = 0; i < encoded.size(); i += 256 * 1024) {
            dec.push(encoded.data() + i, std::min<size_t>(256 * 1024, encoded.size() - i),
                     [&](const uint8_t*, size_t n) { out += n; });
        }
        dec.finish();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
    state.SetLabel(label(int(state.range(0))));
}

void RawBlockEncode(benchmark::State& state) {
    const auto& d = data(int(state.range(0)));
    // The bound is LZ4's worst case, 65,809 bytes for a 64 KiB block, so even noise that grows
    // when compressed fits.
    Bytes out(static_cast<size_t>(LZ4_compressBound(int(kBlock))));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t i = 0; i < d.size(); i += kBlock) {
            int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data() + i), reinterpret_cast<char*>(out.data()),
                                         int(std::min(kBlock, d.size() - i)), int(out.size()));
            total += size_t(n);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
    state.SetLabel(std::string(label(int(state.range(0)))) + " ratio " + std::to_string(double(total) / double(d.size())));
}

void RawBlockDecode(benchmark::State& state) {
    const auto& d = data(int(state.range(0)));
    // Raw blocks carry no length of their own, so each is kept apart, cut to its compressed size,
    // for LZ4_decompress_safe to be given exactly that many bytes.
    std::vector<Bytes> blocks;
    for (size_t i = 0; i < d.size(); i += kBlock) {
        Bytes out(static_cast<size_t>(LZ4_compressBound(int(kBlock))));
        int n = LZ4_compress_default(reinterpret_cast<const char*>(d.data() + i), reinterpret_cast<char*>(out.data()),
                                     int(std::min(kBlock, d.size() - i)), int(out.size()));
        out.resize(size_t(n));
        blocks.push_back(std::move(out));
    }
    Bytes plain(kBlock);
    for (auto _ : state) {
        size_t total = 0;
        for (const auto& b : blocks) {
            total += size_t(LZ4_decompress_safe(reinterpret_cast<const char*>(b.data()), reinterpret_cast<char*>(plain.data()),
                                                int(b.size()), int(kBlock)));
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
    state.SetLabel(label(int(state.range(0))));
}

// DenseRange includes both ends: each benchmark runs with 0, 1, 2 and 3, the kinds that makeData
// and label know.
BENCHMARK(StreamEncode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(RawBlockEncode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(RawBlockDecode)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
