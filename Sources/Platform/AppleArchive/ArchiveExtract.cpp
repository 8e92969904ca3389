#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "Platform/AppleArchive/AppleArchive.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kChunk = 4u << 20;
constexpr size_t kSparseGrain = 4096;
constexpr size_t kMaxNameLength = 255;

std::string errnoText() { return std::strerror(errno); }

bool allZero(const uint8_t* data, size_t size) {
    static const uint8_t zeros[kSparseGrain] = {};
    while (size > 0) {
        size_t n = std::min(size, kSparseGrain);
        if (std::memcmp(data, zeros, n) != 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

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

void pwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ArchiveError("cannot write extracted file: " + errnoText());
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// Runs of zeros stay holes, so sparse disk images stay sparse.
void writeSparse(int fd, const uint8_t* data, size_t n, uint64_t offset) {
    size_t pos = 0;
    while (pos < n) {
        size_t grain = std::min(kSparseGrain, n - pos);
        if (allZero(data + pos, grain)) {
            pos += grain;
            continue;
        }
        size_t end = pos + grain;
        while (end < n && !allZero(data + end, std::min(kSparseGrain, n - end))) {
            end += std::min(kSparseGrain, n - end);
        }
        pwriteAll(fd, data + pos, end - pos, offset + pos);
        pos = end;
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

ArchiveExtractStream::~ArchiveExtractStream() { close(); }

void ArchiveExtractStream::close() {
    if (directoryFD_ >= 0) ::close(directoryFD_);
    directoryFD_ = -1;
}

void ArchiveExtractStream::extractEntry(const ArchiveHeader& header, ArchiveDecodeStream& decoder) {
    if (directoryFD_ < 0) throw ArchiveError("extract stream is closed");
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
            return;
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
        return;
    }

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
        // Two buffers: one is filled here while a second thread finds the
        // zero runs of the other and writes the rest.
        std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(kChunk), std::vector<uint8_t>(kChunk)};
        std::future<void> writing;  // waits for the write when it goes, also on a throw
        int current = 0;
        for (size_t i = 0; i < blobs.size(); ++i) {
            if (i > 0) decoder.nextBlob();
            if (blobs[i].first != "DAT" || dataDone) continue;
            dataDone = true;
            while (size_t n = decoder.readBlobData(buffers[current].data(), kChunk)) {
                if (writing.valid()) writing.get();
                writing = std::async(std::launch::async, writeSparse, fd, buffers[current].data(), n, size);
                current ^= 1;
                size += n;
            }
        }
        if (writing.valid()) writing.get();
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
