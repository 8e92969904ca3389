#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/DirectIO/SparseFileWriter.hpp"
#include "Platform/DirectIO/SyncBehind.hpp"
#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kMaxNameLength = 255;
// Files with at least this much data are written with direct I/O.
constexpr size_t kDirectMinimum = 4u << 20;
// Pieces of a large file queued or being written at once, per writer. Each
// is a decoded block the decoder cannot reuse until it is written: two keep
// a writer busy, and four at one writer measured slower.
constexpr size_t kLargeFileBuffers = 2;
// Writers of a large file written direct, taking its pieces in turn. With
// one write on its way the device idles from one write's end to the next
// one's start, and a fragmented disk's megabyte pieces make that a large
// share of its time.
constexpr size_t kLargeFileWriters = 2;

// Printable form of a name taken from an archive, for messages.
std::string printable(const std::string& name) {
    std::string out = "\"";
    for (unsigned char c : name.substr(0, 200)) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void checkName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        throw ArchiveError("archive entry path refused: " + printable(name));
    }
}

}  // namespace

ArchiveExtractStream::ArchiveExtractStream(const std::filesystem::path& destination, uint64_t /*flags*/,
                                           std::optional<std::set<std::string>> allowedNames)
    : destination_(destination), allowedNames_(std::move(allowedNames)) {
    directoryFD_ = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFD_ < 0) {
        throw ArchiveError("cannot open extraction directory " + destination.string() + ": " + errnoText());
    }
}

ArchiveExtractStream::ArchiveExtractStream(int directoryFD, const std::filesystem::path& destination,
                                           uint64_t /*flags*/, std::optional<std::set<std::string>> allowedNames)
    : destination_(destination), allowedNames_(std::move(allowedNames)) {
    directoryFD_ = ::fcntl(directoryFD, F_DUPFD_CLOEXEC, 0);
    if (directoryFD_ < 0) {
        throw ArchiveError("cannot open extraction directory " + destination.string() + ": " + errnoText());
    }
}

ArchiveExtractStream::~ArchiveExtractStream() { close(); }

void ArchiveExtractStream::close() {
    if (directoryFD_ >= 0) ::close(directoryFD_);
    directoryFD_ = -1;
}

// The name of a regular file the entry makes, checked; nullopt for an
// entry that makes nothing (the root, or a file of a name not allowed),
// whose blobs are then skipped.
std::optional<std::string> ArchiveExtractStream::acceptedFileName(const ArchiveHeader& header,
                                                                  ArchiveDecodeStream& decoder) {
    const ArchiveField* type = header.field("TYP");
    if (!type || type->subtype != '1') throw ArchiveError("archive entry without a type");
    const ArchiveField* path = header.field("PAT");
    if (path && path->subtype != 'P') throw ArchiveError("archive entry path is not a string");
    std::string name = path ? path->string : std::string();

    switch (static_cast<ArchiveEntryType>(type->integer)) {
        case ArchiveEntryType::directory:
            // Only the root entry: the destination already is that directory.
            if (!name.empty() && name != ".") throw ArchiveError("archive entry path refused: " + printable(name));
            decoder.skipBlobs();
            return std::nullopt;
        case ArchiveEntryType::regularFile:
            break;
        default:
            throw ArchiveError("archive entry type refused for " + printable(name) + ": only regular files are extracted");
    }
    checkName(name);
    if (allowedNames_ && allowedNames_->count(name) == 0) {
        // A file another writer added beside the expected ones: not ours.
        decoder.skipBlobs();
        skipped_.push_back(name);
        return std::nullopt;
    }
    return name;
}

namespace {

// Writes the current blob, `blobSize` bytes, into `fd` from its start;
// returns the bytes written. `file` names it in messages.
uint64_t writeFileData(int fd, const std::filesystem::path& file, ArchiveDecodeStream& decoder, uint64_t blobSize) {
    // Large files go through direct I/O where the file system has it: a
    // fresh disk image then costs no page cache.
    const bool large = blobSize >= kDirectMinimum;
    SparseFileWriter::Options options = large ? SparseFileWriter::forSyncedFile() : SparseFileWriter::Options{};
    options.direct = options.direct && large;
    // Every piece is lent by the decoder, so the writer's own buffers stay
    // unused; their count bounds the pieces queued.
    options.bufferSize = SparseFileWriter::kAlignment;
    if (large) options.buffers = kLargeFileBuffers;
    const SparseFileWriter::Failure failed = [](int error) {
        throw ArchiveError("cannot write extracted file: " + errnoText(error));
    };
    std::vector<std::unique_ptr<SparseFileWriter>> writers;
    writers.push_back(std::make_unique<SparseFileWriter>(fd, options, failed));
    SparseFileWriter& writer = *writers.front();
    // A writer writes its pieces' own bytes alone (a block two pieces share
    // goes the ordinary way), so writers of their own never overwrite each
    // other's. The ordinary way, one writer keeps up with the page cache;
    // a file in memory takes one write at a time.
    const bool several = large && writer.direct() && !SparseFileWriter::inMemory(fd);
    for (size_t more = 1; several && more < kLargeFileWriters; ++more) {
        auto next = std::make_unique<SparseFileWriter>(fd, options, failed);
        if (next->direct()) writers.push_back(std::move(next));
    }
    // Written the ordinary way, a large file goes to the device while it is
    // extracted, not all in the sync that follows. Direct writes are on
    // their way already: flushing behind them commits the file's new blocks
    // over and over, which the final sync does once, and each flush holds
    // up the writes made meanwhile.
    std::optional<SyncBehind> syncing;
    if (large && !writer.direct()) syncing.emplace(fd);
    // Decoded blocks go to the writer where they lie, never copied: the
    // decoder lays them out as direct writes need them. One it cannot move,
    // as a borrower still holds it, is written the ordinary way.
    if (writer.direct()) decoder.alignBlobData();
    uint64_t size = 0;
    size_t turn = 0;
    for (;;) {
        ArchiveByteStream::Lent piece = decoder.lendBlobData(std::numeric_limits<size_t>::max());
        if (piece.size == 0) break;
        const size_t length = piece.size;
        // Runs of zeros the decoder knows of are holes, never scanned or
        // written.
        const bool zeros = !piece.data || (piece.zeroRuns.size() == 1 && piece.zeroRuns[0].second == piece.size);
        if (!zeros) {
            // The decoder's grains are the file's where the piece lies
            // aligned: then its runs are every hole there is.
            const bool complete = piece.zerosComplete && SparseFileWriter::aligned(piece.data, size);
            const uint8_t* data = piece.data;
            SparseFileWriter::ZeroRuns zeroRuns = std::move(piece.zeroRuns);
            // The writer lets go of the piece once written: it is handed
            // back to the decoder then, on the writer's thread.
            auto held = std::make_shared<ArchiveByteStream::Lent>(std::move(piece));
            SparseFileWriter& to = *writers[turn++ % writers.size()];
            to.submitLent(to.take(), data, length, size, std::move(zeroRuns), std::move(held), complete);
        }
        size += length;
    }
    for (auto& each : writers) each->finish();
    if (int error = syncing ? syncing->finish() : 0) {
        throw ArchiveError("cannot write extracted file " + file.string() + ": " + errnoText(error));
    }
    return size;
}

}  // namespace

void ArchiveExtractStream::extractEntry(const ArchiveHeader& header, ArchiveDecodeStream& decoder) {
    if (directoryFD_ < 0) throw ArchiveError("extract stream is closed");
    const std::optional<std::string> accepted = acceptedFileName(header, decoder);
    if (!accepted) return;
    const std::string& name = *accepted;

    // A fresh file each time: whatever sat under that name (a link among
    // them) is replaced, never followed.
    if (::unlinkat(directoryFD_, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw ArchiveError("cannot replace " + (destination_ / name).string() + ": " + errnoText());
    }
    int fd = ::openat(directoryFD_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw ArchiveError("cannot create " + (destination_ / name).string() + ": " + errnoText());

    try {
        auto blobs = header.blobs();
        uint64_t size = 0;
        bool dataDone = false;
        for (size_t i = 0; i < blobs.size(); ++i) {
            if (i > 0) decoder.nextBlob();
            if (blobs[i].first != "DAT" || dataDone) continue;
            dataDone = true;
            size = writeFileData(fd, destination_ / name, decoder, blobs[i].second);
        }
        decoder.skipBlobs();
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            throw ArchiveError("cannot size extracted file " + (destination_ / name).string() + ": " + errnoText());
        }
        if (::close(fd) != 0 && errno != EINTR) {
            fd = -1;
            throw ArchiveError("cannot write extracted file " + (destination_ / name).string() + ": " + errnoText());
        }
        fd = -1;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(directoryFD_, name.c_str(), 0);
        throw;
    }
}

void processArchive(ArchiveDecodeStream& decoder, ArchiveExtractStream& extractor) {
    while (auto header = decoder.readHeader()) extractor.extractEntry(*header, decoder);
}

}  // namespace tesk::platform
