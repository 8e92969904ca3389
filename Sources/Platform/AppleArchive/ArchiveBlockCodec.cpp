#include <cstring>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/Compression/LZ4Stream.hpp"

namespace tesk::platform {

std::vector<uint8_t> archiveEncodeLZ4Block(const uint8_t* data, size_t size) {
    LZ4StreamEncoder::Options options;
    options.blockSize = 64 * 1024;
    options.linkBlocks = true;
    return LZ4StreamEncoder::encode(data, size, options);
}

void archiveDecodeLZ4Block(const uint8_t* data, size_t size, uint8_t* plain, size_t plainSize) {
    size_t written = 0;
    try {
        LZ4StreamDecoder decoder;
        decoder.push(data, size, [&](const uint8_t* out, size_t n) {
            if (n > plainSize - written) throw ArchiveError("archive block decodes past its plain size");
            std::memcpy(plain + written, out, n);
            written += n;
        });
        decoder.finish();
    } catch (const LZ4StreamError& e) {
        throw ArchiveError(std::string("corrupt archive block: ") + e.what());
    }
    if (written != plainSize) throw ArchiveError("archive block decodes short of its plain size");
}

}  // namespace tesk::platform
