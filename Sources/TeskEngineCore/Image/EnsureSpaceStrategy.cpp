/*
 * Works out how many bytes an operation needs free before it starts, with one
 * computeRequiredSpace() for each kind of operation. Sizes on disk come from SpaceReadings, which
 * asks a hook first and the file system otherwise. Sums and products of sizes go through
 * checkedAdd and checkedMul, so a result too large for 64 bits throws SpaceStrategyError instead
 * of wrapping to a small number that would pass for enough space. Nothing here compares the result
 * with the free space; that is left to the caller.
 */
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/FileSizes.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk {

namespace fs = std::filesystem;

namespace {

struct Hooks {
    std::mutex mutex;
    SpaceReadings::PathReading allocatedSize, availableCapacity, totalCapacity;
};

Hooks& hooks() {
    // Made on first use, so hooks can be set even while other static objects are still being
    // initialised.
    static Hooks h;
    return h;
}

SpaceReadings::PathReading hook(SpaceReadings::PathReading Hooks::*member) {
    auto& h = hooks();
    std::lock_guard guard(h.mutex);
    // Returns a copy taken under the lock; the hook is then called without it, so a slow hook
    // holds up nobody and may itself call setHooks().
    return h.*member;
}

struct statvfs volumeStats(const fs::path& url) {
    struct statvfs st {};
    if (::statvfs(url.c_str(), &st) != 0) {
        throwErrno("cannot read volume capacity", url);
    }
    return st;
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what) {
    // Compares by subtraction because a + b would already have wrapped. With b = 1, only the
    // largest uint64_t is refused for a.
    if (a > std::numeric_limits<uint64_t>::max() - b) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, what);
    }
    return a + b;
}

uint64_t checkedMul(uint64_t a, uint64_t b, const char* what) {
    // The test for zero keeps the division valid; a product with zero always fits.
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, what);
    }
    return a * b;
}

}  // namespace

uint64_t SpaceReadings::allocatedSize(const fs::path& url) {
    if (auto h = hook(&Hooks::allocatedSize)) return h(url);
    return getAllocatedSize(url);
}

uint64_t SpaceReadings::availableCapacity(const fs::path& url) {
    if (auto h = hook(&Hooks::availableCapacity)) return h(url);
    auto st = volumeStats(url);
    // f_bavail leaves out blocks reserved for privileged users. Block counts are in units of
    // f_frsize, not f_bsize: 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes.
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t SpaceReadings::totalCapacity(const fs::path& url) {
    if (auto h = hook(&Hooks::totalCapacity)) return h(url);
    auto st = volumeStats(url);
    return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}

void SpaceReadings::setHooks(PathReading allocatedSize, PathReading availableCapacity, PathReading totalCapacity) {
    auto& h = hooks();
    std::lock_guard guard(h.mutex);
    // All three are replaced together; an empty function brings back the real reading.
    h.allocatedSize = std::move(allocatedSize);
    h.availableCapacity = std::move(availableCapacity);
    h.totalCapacity = std::move(totalCapacity);
}

std::string SpaceStrategyError::errorMessage() const {
    switch (kind) {
        case Kind::sizeOutOfRange:
            return "Required space is out of range: " + detail;
        case Kind::newSizeBelowCurrent:
            return "New disk size is smaller than the current disk usage: " + detail;
    }
    return detail;
}

uint64_t VirtualMachineRunStrategy::computeRequiredSpace() const {
    return checkedAdd(SpaceReadings::allocatedSize(baseURL), kSpaceSafetyMargin, "image size");
}

uint64_t VirtualMachineResizeStrategy::computeRequiredSpace() const {
    // Checked first, so that the conversion to bytes is given no number above the limit.
    if (newImageSize > kMaxGigabytes) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, std::to_string(newImageSize) + "G");
    }
    uint64_t newBytes = gigabytesToBytes(newImageSize);
    // Must precede the subtraction below, which is unsigned and would wrap. Equal sizes are
    // allowed and need only the buffer.
    if (newBytes < currentImageSize) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::newSizeBelowCurrent,
                                 std::to_string(newImageSize) + "G < " + std::to_string(currentImageSize) + " bytes");
    }
    // Only the growth counts: from 20,000,000,000 to 50,000,000,000 bytes it is 30,000,000,000
    // plus bufferSize.
    return checkedAdd(newBytes - currentImageSize, bufferSize, "buffer size");
}

uint64_t ArchivePushStrategy::computeRequiredSpace() const {
    uint64_t a = SpaceReadings::allocatedSize(imageURL);
    // The 5 % is taken on a double and truncated, as the archive writer's
    // overhead estimate always was.
    double extra = static_cast<double>(a) * 0.05;
    // The constant is 2^64; converting a double that large to uint64_t is undefined. Written as a
    // negation, the test refuses NaN as well.
    if (!(extra < 18446744073709551616.0)) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "archive size");
    }
    // For 1,000,001 allocated bytes the extra is 50,000.05, cut to 50,000, which makes 1,050,001
    // before the margin.
    uint64_t sum = checkedAdd(a, static_cast<uint64_t>(extra), "archive size");
    return checkedAdd(sum, kSpaceSafetyMargin, "archive size");
}

uint64_t CompressionPushStrategy::computeRequiredSpace() const {
    constexpr uint64_t chunkBudget = 576ull << 20;
    // A negative value would turn into a huge one in the cast below.
    if (concurrency < 0 || concurrency == std::numeric_limits<int64_t>::max()) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "concurrency " + std::to_string(concurrency));
    }
    // One chunk more than the concurrency is budgeted: 4 gives 5 × 576 MiB = 2880 MiB, and 0 still
    // gives one chunk.
    uint64_t chunks = checkedMul(static_cast<uint64_t>(concurrency) + 1, chunkBudget, "concurrency");
    uint64_t result = checkedAdd(chunks, kSpaceSafetyMargin, "concurrency");
    // Keeps the result within what a signed 64-bit size can hold.
    if (result > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange, "concurrency");
    }
    return result;
}

uint64_t ArchiveImportStrategy::computeRequiredSpace() const {
    std::optional<int64_t> diskUsage;
    try {
        // The staged manifest comes from the archive: bounded, never through a
        // link; one that cannot be read leaves the size to the staged files.
        auto j = nlohmann::json::parse(readBundleFile(imageURL / "manifest.json", BundleRecordLimit::archiveManifest));
        // All three sizes must be integers for the record to decode.
        bool decodes = j.is_object();
        for (const char* key : {"diskSizeFull", "diskSizeArchived", "diskUsage"}) {
            // The order matters: on a value that is not an object, or lacks the key, && stops
            // before j[key] is reached.
            decodes = decodes && j.contains(key) && j[key].is_number_integer();
        }
        if (decodes) diskUsage = j["diskUsage"].get<int64_t>();
    } catch (const std::exception&) {
        // A file that is missing, too large or not JSON ends here and falls back to the measured
        // size below.
        diskUsage.reset();
    }
    if (diskUsage) {
        // Tested outside the try block, whose catch would otherwise swallow this error and fall
        // back to the measured size.
        if (*diskUsage < 0) {
            throw SpaceStrategyError(SpaceStrategyError::Kind::sizeOutOfRange,
                                     "diskUsage " + std::to_string(*diskUsage));
        }
        return checkedAdd(static_cast<uint64_t>(*diskUsage), kSpaceSafetyMargin, "diskUsage");
    }
    // Without a usable record, twice the allocated size is asked for: 10 GiB of staged files need
    // 20 GiB plus the margin.
    uint64_t twice = checkedMul(SpaceReadings::allocatedSize(imageURL), 2, "image size");
    return checkedAdd(twice, kSpaceSafetyMargin, "image size");
}

}  // namespace tesk
