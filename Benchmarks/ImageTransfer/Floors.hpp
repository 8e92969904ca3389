#pragma once

// The machine's own reference timings for the benchmark's disk and chunk,
// measured in the same run as the transfers: what no pull, push, export or
// import on this machine can beat. For the transfers' lines, which show
// each transfer's distance to its floor.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace imagebench {

// What this machine cannot do faster, for the benchmark's own disk and
// chunk, measured in the same run as the transfers (the best of two tries
// each; zero when not measured): the disk's data bytes written with direct
// I/O into a new file and synced; the disk's data read back by 8 parallel
// readers after its cache is dropped; every disk chunk fetched once over
// four connections, and the largest one fetched and uploaded alone on one
// connection, all with the registry of the transfers and nothing done to
// the bytes.
struct Floors {
    double write = 0, coldRead = 0;
    // The disk's data written direct in its own layout (its data ranges, in
    // pieces of at most 4 MiB that do not cross a multiple of 4 MiB, as the
    // extraction's buffers hold them), then synced; alone, and with a flush
    // of the file kept going behind the writes.
    double layoutWrite = 0, layoutWriteFlushed = 0;
    size_t layoutPieces = 0;
    double fetchAll = 0, getLargest = 0, uploadLargest = 0;
    int64_t largestBytes = 0;
    // The disk's data bytes, as the disk's floors were measured for.
    uint64_t dataBytes = 0;
    // An archived image's own: its layers' bytes and the disk's data, both
    // written direct and synced, one after the other and side by side. A
    // pull that makes each layer durable before its marker and then the
    // extracted disk cannot beat the lower of the two, nor the layers'
    // GETs. Zero for a chunked image.
    uint64_t archiveBytes = 0;
    double archivedInTurn = 0, archivedSideBySide = 0;

    // Each transfer's floor: the slowest of what it has to do at least.
    double pull() const { return std::max({write, fetchAll, getLargest}); }
    double push() const { return std::max(coldRead, uploadLargest); }
    double exportFloor() const { return coldRead; }
    double importFloor() const { return layoutWrite > 0 ? std::min(layoutWrite, layoutWriteFlushed) : write; }
    double archivedPull() const {
        return archiveBytes > 0 ? std::max({std::min(archivedInTurn, archivedSideBySide), fetchAll, getLargest}) : 0;
    }
};

// The data of `disk` written into a new file at `path` at the same places,
// with direct I/O, in pieces of at most 4 MiB that never cross a multiple of
// 4 MiB, the file then given the disk's length and synced; with `flushBehind`
// a thread flushes the file over and over while it is written, as the
// extraction does. The pieces written go to `pieces`.
double writeDirectInLayout(const std::filesystem::path& disk, const std::filesystem::path& path, bool flushBehind,
                           size_t& pieces);

// One more try at the import's floors, kept where it is lower.
void measureLayoutFloor(Floors& floors, const std::filesystem::path& disk, const std::filesystem::path& scratch);

// The floors that need no registry: the disk's own.
void measureDiskFloors(Floors& floors, const std::filesystem::path& disk, const std::filesystem::path& scratch,
                       uint64_t dataBytes);

// The floors of the registry that holds the pushed image: the chunks listed
// in its manifest, the largest of them alone, down and up.
void measureRegistryFloors(Floors& floors, const std::string& url, const std::filesystem::path& scratch);

// The floors' own lines of the table.
void printDiskFloors(const Floors& f, uint64_t dataBytes);
void printRegistryFloors(const Floors& f);

}  // namespace imagebench
