#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/AppleArchive/ArchiveBuffers.hpp"
#include "Platform/Compression/LZ4Stream.hpp"
#include "Platform/Compression/LittleEndian.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kStreamBlock = 64 * 1024;
// The stream encoder holds this much input before it moves its window; up
// to here, compressing the caller's bytes where they lie gives its bytes.
constexpr size_t kInPlaceLimit = 64 * kStreamBlock;

[[noreturn]] void corrupt(const char* what) { throw ArchiveError(std::string("corrupt archive block: ") + what); }

}  // namespace

size_t archiveLZ4BlockBound(size_t size) {
    // Room for liblz4's own bound behind every piece's header, so that it
    // never runs in its limited-output mode, whose output may differ.
    size_t blocks = (size + kStreamBlock - 1) / kStreamBlock;
    return size + size / 255 + blocks * (12 + 16) + 4;
}

namespace {

template <class Bytes>
bool encodeLZ4Block(const uint8_t* data, size_t size, Bytes& out) {
    if (size > kInPlaceLimit) {
        LZ4StreamEncoder::Options options;
        options.blockSize = kStreamBlock;
        options.linkBlocks = true;
        const std::vector<uint8_t> encoded = LZ4StreamEncoder::encode(data, size, options);
        out.assign(encoded.begin(), encoded.end());
        return out.size() < size;
    }
    // Each piece may refer back into the one before, which lies right before
    // it in the caller's buffer (liblz4's prefix mode).
    out.resize(archiveLZ4BlockBound(size));
    LZ4_stream_t stream;
    LZ4_initStream(&stream, sizeof stream);
    size_t at = 0;
    for (size_t pos = 0; pos < size; pos += kStreamBlock) {
        size_t n = std::min(kStreamBlock, size - pos);
        uint8_t* header = out.data() + at;
        int encoded = LZ4_compress_fast_continue(&stream, reinterpret_cast<const char*>(data + pos),
                                                 reinterpret_cast<char*>(header + 12), int(n),
                                                 int(out.size() - at - 12), 1);
        if (encoded > 0 && size_t(encoded) < n) {
            putLE32(header, LZ4Stream::compressedMagic);
            putLE32(header + 4, uint32_t(n));
            putLE32(header + 8, uint32_t(encoded));
            at += 12 + size_t(encoded);
        } else {
            putLE32(header, LZ4Stream::uncompressedMagic);
            putLE32(header + 4, uint32_t(n));
            std::memcpy(header + 8, data + pos, n);
            at += 8 + n;
        }
        if (at >= size) return false;  // not smaller: the block is stored as it is
    }
    putLE32(out.data() + at, LZ4Stream::endMagic);
    at += 4;
    out.resize(at);
    return at < size;
}

}  // namespace

bool archiveEncodeLZ4Block(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    return encodeLZ4Block(data, size, out);
}

bool archiveEncodeLZ4Block(const uint8_t* data, size_t size, archive_buffers::BlockBytes& out) {
    return encodeLZ4Block(data, size, out);
}

void archiveDecodeLZ4Block(const uint8_t* data, size_t size, uint8_t* plain, size_t plainSize) {
    size_t pos = 0, written = 0;
    for (;;) {
        if (size - pos < 4) corrupt("LZ4 stream ends without its end marker");
        uint32_t magic = getLE32(data + pos);
        pos += 4;
        if (magic == LZ4Stream::endMagic) {
            if (pos != size) corrupt("data after the LZ4 end marker");
            break;
        }
        if (magic != LZ4Stream::compressedMagic && magic != LZ4Stream::uncompressedMagic) {
            corrupt("bad LZ4 block magic");
        }
        bool compressed = magic == LZ4Stream::compressedMagic;
        size_t headerSize = compressed ? 8 : 4;
        if (size - pos < headerSize) corrupt("truncated LZ4 block header");
        size_t decoded = getLE32(data + pos);
        size_t encoded = compressed ? getLE32(data + pos + 4) : decoded;
        pos += headerSize;
        if (decoded > plainSize - written) throw ArchiveError("archive block decodes past its plain size");
        if (encoded > size - pos) corrupt("truncated LZ4 block");
        if (compressed && (encoded == 0) != (decoded == 0)) corrupt("bad LZ4 block header");
        if (!compressed) {
            std::memcpy(plain + written, data + pos, decoded);
        } else if (decoded > 0) {
            // The output so far is the dictionary a piece may refer back into.
            size_t dictionary = std::min(written, LZ4Stream::historySize);
            int n = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(data + pos),
                                                  reinterpret_cast<char*>(plain + written), int(encoded), int(decoded),
                                                  reinterpret_cast<const char*>(plain + written - dictionary),
                                                  int(dictionary));
            if (n < 0 || size_t(n) != decoded) corrupt("bad LZ4 data");
        }
        written += decoded;
        pos += encoded;
    }
    if (written != plainSize) throw ArchiveError("archive block decodes short of its plain size");
}

}  // namespace tesk::platform
