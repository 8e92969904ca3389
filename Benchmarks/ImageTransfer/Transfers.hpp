#pragma once

// The transfers timed: export and import with each build's CLI beside tar
// and lz4, push and pull through a loopback registry beside skopeo, the
// image every pull starts from, and the children the benchmark runs of
// itself to time a transfer's stages and the library's own calls. For main,
// one round of each per disk size.

#include <filesystem>
#include <string>
#include <vector>

#include "ImageTransfer/Floors.hpp"
#include "ImageTransfer/Setup.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace imagebench {

// The layout the image every pull starts from is pushed in (--archived).
extern tesk::OCI::DiskFormat fixtureFormat;
// Each import also beside the floor in the disk's layout written right
// before it (--paired-floor).
extern bool pairedImportFloor;

// The image every registry step starts from, pushed by this build's library
// as setup: without it no step below means anything.
void pushFixture(const LoopbackRegistry& registry, const std::filesystem::path& bundle);

// The children main runs as this program, their step's name first
// (child-push, child-stages, child-pack, child-unpack); each returns its
// exit code. The image pushed with this build's library, in `format`.
int childPush(const std::string& url, const std::filesystem::path& bundleDir, tesk::OCI::DiskFormat format);

// Each stage of a transfer alone, so that the distance of pull and push to
// the machine's limits shows: the chunker, LZ4 on one and on several
// threads, SHA-256, one GET and one PUT of the largest chunk through the
// registry (which must hold it already), and a sparse copy of the disk.
int childStages(const std::string& url, const std::filesystem::path& disk, const std::filesystem::path& out,
                const std::string& emptyURL);

// The archive calls of export and import with a given thread count: 1 is
// the single-threaded writer whose bytes the CLI's export must match.
int childPack(const std::filesystem::path& bundleDir, const std::filesystem::path& archive, int threads);
int childUnpack(const std::filesystem::path& archive, const std::filesystem::path& destination, int threads);

// Runs of each archive step, the fastest kept: of tar and lz4, and of the
// export and import at least.
constexpr int kArchiveRuns = 3;

// Export and import with each build's CLI beside tar and lz4 on the same
// bundle, and the single-threaded archive calls for the bytes and the
// stage times.
void archiveRound(const std::filesystem::path& round, const std::filesystem::path& bundle,
                  const std::vector<Build>& builds, Floors floors, int runs);

// Push and pull with each build's CLI through a loopback registry, beside
// skopeo's copy of the same image, and the registry's floors: the rest of a
// round after the export and import.
void registryRound(const std::filesystem::path& round, const std::filesystem::path& bundle,
                   const std::vector<Build>& builds, Floors floors, int rounds, bool haveSkopeo);

}  // namespace imagebench
