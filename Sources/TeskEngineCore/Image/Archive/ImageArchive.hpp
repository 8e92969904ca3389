#pragma once

// Export of a bundle as one archive directory (an image archive with the
// configuration and a manifest beside it), and import from such a directory
// or from a plain copy of the bundle files.
//
// The export's destination and the import's source are places the caller
// named, outside the store, possibly in a directory another user can write.
// Each is opened once, walked from the root without following a link in
// any component unless the link is the process's user's or root's
// (NamedPlace); everything below it is
// reached from that descriptor only, never following a link, new files with
// O_EXCL.
//
// Identity: stepping out (the places that are the process's are ProcessDirectory); the rest runs as the thread.

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"

namespace tesk {

namespace platform {
class ArchiveByteStream;
class ArchiveEncodeStream;
class ArchiveFieldKeySet;
}  // namespace platform

// "manifest.json" beside an exported "image.aar": byte counts of the disk
// image (logical and allocated) and of the archive.
struct ImageArchiveManifest {
    static constexpr const char* fileName = "manifest.json";

    int64_t diskSizeFull = 0;
    int64_t diskSizeArchived = 0;
    int64_t diskUsage = 0;

    nlohmann::json toJSON() const;
    // All three keys must be integers; throws std::invalid_argument otherwise.
    static ImageArchiveManifest fromJSON(const nlohmann::json& json);
    // Throws the read or decode error.
    static ImageArchiveManifest read(const std::filesystem::path& url);
    void write(const std::filesystem::path& url) const;
};

// Names inside an exported image directory, and the archive's settings.
class ImageArchive {
public:
    static constexpr const char* archiveFileName = "image.aar";
    static constexpr const char* fieldKeys = "TYP,PAT,LNK,DEV,DAT,UID,GID,MOD,FLG";
    static constexpr size_t blockSize = 4 * 1024 * 1024;

    // The validated bundle as "image.aar", its config.json and
    // "manifest.json" in the directory `to` (created as needed). Every write
    // is checked; a failed or cancelled export removes the archive it was
    // writing (a killed one leaves it to the next export there).
    static void exportBundle(const ImageBundle& bundle, const std::filesystem::path& to,
                             const CancellationToken* cancel = nullptr);
    // An exported directory, or a plain copy of the bundle files, into the
    // bundle's directory: staged completely under the temporary directory
    // first (a configuration of the older form split as the image's first
    // use would) and checked as a whole bundle, then put at the bundle's
    // name by one rename: the name holds the old whole image or the new one
    // at every instant, and nothing is placed when the staged one is not
    // whole. A name that holds anything but a bundle (a repository, a
    // cache) is refused with alreadyExists. Needs the bundle's store (space,
    // temporary directory).
    static void importBundle(const ImageBundle& bundle, const std::filesystem::path& from,
                             const CancellationToken* cancel = nullptr);

    // An image archive at `at` (LZ4 blocks, data deduplicated) holding what
    // `entries` writes with the archive's field keys; every stream is closed,
    // also after a failure, which is raised.
    using Entries = std::function<void(platform::ArchiveEncodeStream&, const platform::ArchiveFieldKeySet&)>;
    static void write(const std::filesystem::path& at, const Entries& entries);

    // Unpacks only the bundle's own files of the archive open at
    // `archiveFD`, directly into `to`; the archive is read from its start by
    // position and the descriptor stays the caller's. `archive` names it in
    // messages. A cancellation stops it at its next block.
    static void extract(int archiveFD, const std::filesystem::path& archive, const CheckedDirectory& to,
                        const CancellationToken* cancel = nullptr);
    // The same from the archive's bytes as `archive` delivers them, in
    // order from its start (an archive still arriving); the stream stays
    // the caller's.
    static void extract(platform::ArchiveByteStream& archive, const CheckedDirectory& to,
                        const CancellationToken* cancel = nullptr);

    // The lock file an import into `bundleURL` holds while it runs, in the
    // temporary directory, named after the destination so that two imports
    // into one bundle exclude each other: the process's own, locked through
    // a read-only descriptor; whatever else the machine user put at its name
    // is exchanged for a fresh one and removed (a directory is left at the
    // fresh name). The import itself stages in a directory of a random name
    // that it alone made ("import-<random>"), marked as an import's.
    static std::filesystem::path importLockFile(const std::filesystem::path& tmpDirURL,
                                                const std::filesystem::path& bundleURL);
    // Removes what imports that died left in the temporary directory (their
    // directories, marked as an import's, after putting back an image an
    // import of an older build set aside when its place holds nothing or only
    // that import's partial placing; and their destination locks), never what
    // a running import holds; a bounded number of entries per sweep. Every
    // import sweeps before it stages; the server once it listens.
    static void sweepImportLeftovers(const std::filesystem::path& tmpDirURL,
                                     const std::filesystem::path& imageDirURL);

    // Tests only: called with "staged" once everything is staged, with
    // "place" before the staged bundle is renamed to its name and with
    // "placed" after (the image it replaced not yet removed); what it throws
    // fails that step. Empty (the default) does nothing.
    static void setImportStepHookForTesting(std::function<void(const std::string& step)> hook);

};

}  // namespace tesk
