#pragma once

// How an image operation states the space it needs. Every strategy refuses
// with SpaceStrategyError instead of wrapping around 64 bits.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class EnsureSpaceStrategy {
public:
    virtual ~EnsureSpaceStrategy() = default;
    // Bytes needed; throws when the sizes cannot be read or computed.
    virtual uint64_t computeRequiredSpace() const = 0;

};

// The volume and size readings of the space checks. Tests may replace them
// (process-wide, off by default) to state capacities and sizes that a test
// machine cannot produce.
struct SpaceReadings {
    using PathReading = std::function<uint64_t(const std::filesystem::path&)>;
    // getAllocatedSize of a file or tree.
    static uint64_t allocatedSize(const std::filesystem::path& url);
    // Available and total bytes of the volume holding the path.
    static uint64_t availableCapacity(const std::filesystem::path& url);
    static uint64_t totalCapacity(const std::filesystem::path& url);

    // Empty functions restore the real readings.
    static void setHooks(PathReading allocatedSize, PathReading availableCapacity, PathReading totalCapacity);
};

class SpaceStrategyError : public TeskEngineError {
public:
    enum class Kind { sizeOutOfRange, newSizeBelowCurrent };
    SpaceStrategyError(Kind kind, std::string detail) : kind(kind), detail(std::move(detail)) {}
    std::string errorMessage() const override;

    Kind kind;
    std::string detail;
};

// 5 GiB kept free by most strategies on top of their need.
inline constexpr uint64_t kSpaceSafetyMargin = 5ull << 30;

// Before a stored image is copied into a new machine: A(baseURL) + 5 GiB.
struct VirtualMachineRunStrategy : EnsureSpaceStrategy {
    explicit VirtualMachineRunStrategy(std::filesystem::path baseURL) : baseURL(std::move(baseURL)) {}
    uint64_t computeRequiredSpace() const override;
    std::filesystem::path baseURL;
};

// Before a machine disk grows: newImageSize GiB - currentImageSize + bufferSize.
struct VirtualMachineResizeStrategy : EnsureSpaceStrategy {
    VirtualMachineResizeStrategy(uint64_t currentImageSize, uint64_t newImageSize, uint64_t bufferSize)
        : currentImageSize(currentImageSize), newImageSize(newImageSize), bufferSize(bufferSize) {}
    uint64_t computeRequiredSpace() const override;
    uint64_t currentImageSize;  // bytes allocated to the disk now
    uint64_t newImageSize;      // GiB
    uint64_t bufferSize;        // bytes
};

// Archived push: A + floor(A * 0.05) + 5 GiB.
struct ArchivePushStrategy : EnsureSpaceStrategy {
    explicit ArchivePushStrategy(std::filesystem::path imageURL) : imageURL(std::move(imageURL)) {}
    uint64_t computeRequiredSpace() const override;
    std::filesystem::path imageURL;
};

// Chunked push: (concurrency + 1) * 576 MiB + 5 GiB, for the chunk files in flight.
struct CompressionPushStrategy : EnsureSpaceStrategy {
    explicit CompressionPushStrategy(int64_t concurrency) : concurrency(concurrency) {}
    uint64_t computeRequiredSpace() const override;
    int64_t concurrency;
};

// Archive import: diskUsage of the source's manifest.json + 5 GiB, or twice
// the source's allocated size + 5 GiB when that file cannot be used.
struct ArchiveImportStrategy : EnsureSpaceStrategy {
    explicit ArchiveImportStrategy(std::filesystem::path imageURL) : imageURL(std::move(imageURL)) {}
    uint64_t computeRequiredSpace() const override;
    std::filesystem::path imageURL;
};

}  // namespace tesk
