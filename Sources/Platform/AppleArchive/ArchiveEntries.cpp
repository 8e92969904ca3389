/*
 * Turns archive entry headers into bytes and back, and streams entries, a header followed by its
 * blob data, in both directions. When writing, a directory walk builds a header for a file or
 * directory, encodes it and then sends the file's bytes to the output. When reading, a decoded
 * header leaves its blob sizes behind as the stream's state, and the read, lend and skip calls
 * count them down. Blob data carries no markers of its own, so both sides depend on the sizes in
 * the header matching the bytes that follow it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

namespace {

constexpr size_t kMagicSize = 4;
constexpr size_t kFixedHeaderSize = 6;  // magic + 16-bit header size
// The limit covers the whole header, its six fixed bytes included, because the total has to fit
// the 16-bit size field.
constexpr size_t kMaxHeaderSize = 0xFFFF;

// Appends the lowest byte first: 0x1234 at width 2 becomes 34 12. Bits above the width are dropped
// silently, so encode() checks the range before calling this.
void putLE(std::vector<uint8_t>& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value));
        value >>= 8;
    }
}

// Walks from the last byte to the first, so 34 12 gives 0x12 and then 0x1234. The caller must have
// checked that `width` bytes are readable.
uint64_t getLE(const uint8_t* in, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | in[i - 1];
    return value;
}

// Zero doubles as "not a hash type"; encode() and decode() turn it into their unknown type error.
size_t hashSize(char subtype) {
    switch (subtype) {
        case 'F': return 4;
        case 'G': return 20;
        case 'H': return 32;
        case 'I': return 48;
        case 'J': return 64;
        default: return 0;
    }
}

// Width of the size number kept in the header, not of the blob's data, which comes after the
// header. Zero means the field is no blob, which is how blobs() filters.
size_t blobSizeWidth(char subtype) {
    switch (subtype) {
        case 'A': return 2;
        case 'B': return 4;
        case 'C': return 8;
        default: return 0;
    }
}

// Smallest of 1, 2, 4, 8 bytes that holds the value.
char integerSubtype(uint64_t value) {
    // The digit is itself the byte width, which encode() and decode() recover by subtracting '0'.
    // So 255 gives '1' and 256 gives '2'.
    if (value <= 0xFF) return '1';
    if (value <= 0xFFFF) return '2';
    if (value <= 0xFFFFFFFFull) return '4';
    return '8';
}

ArchiveField integerField(const std::string& key, uint64_t value) {
    ArchiveField f;
    f.key = key;
    f.subtype = integerSubtype(value);
    f.integer = value;
    return f;
}

// The length is not checked here; encode() throws for a string over 65535 bytes.
ArchiveField stringField(const std::string& key, std::string value) {
    ArchiveField f;
    f.key = key;
    f.subtype = 'P';
    f.string = std::move(value);
    return f;
}

ArchiveField blobField(const std::string& key, uint64_t size) {
    ArchiveField f;
    f.key = key;
    // The two-byte form is not used: a size up to 4294967295 takes four bytes, and one more byte
    // of data moves it to eight.
    f.subtype = size <= 0xFFFFFFFFull ? 'B' : 'C';
    f.integer = size;
    return f;
}

// A run of a file's data, [start, end); what lies between runs is a hole.
struct Extent {
    // dataExtents() returns these non-empty, ascending and without overlap, which the binary
    // search in writeFileEntry() relies on.
    uint64_t start, end;
};

// The data runs of the first `size` bytes of the file. Where the file system
// cannot tell, the whole file is one run.
std::vector<Extent> dataExtents(int fd, uint64_t size) {
    std::vector<Extent> extents;
    uint64_t position = 0;
    while (position < size) {
        off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
        // ENXIO means no data at or after this position, so the rest is a hole. A file that is one
        // big hole gives an empty list.
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) {
            // Runs found earlier are kept and the rest counts as data. Reading a hole yields
            // zeros, so this costs time but does not change the result.
            extents.push_back({position, size});
            break;
        }
        // The file may have grown since its size was taken, so both ends are cut to `size`.
        const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(data), size);
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        uint64_t end = hole < 0 ? size : std::min<uint64_t>(static_cast<uint64_t>(hole), size);
        // Keeps the loop moving: an end that is not past the start would leave `position` in place
        // and repeat the same query forever.
        if (end <= start) end = size;
        if (start < end) extents.push_back({start, end});
        position = end;
    }
    return extents;
}

}  // namespace

ArchiveFieldKeySet ArchiveFieldKeySet::parse(const std::string& keys) {
    ArchiveFieldKeySet set;
    size_t start = 0;
    // The comparison includes the end so that the empty piece after a trailing comma is looked at
    // too: for "TYP," the second round starts at 4, finds an empty key and throws. An empty list
    // throws for the same reason.
    while (start <= keys.size()) {
        size_t comma = keys.find(',', start);
        std::string key = keys.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (key.size() != 3) throw ArchiveError("invalid archive field key \"" + key + "\"");
        set.keys_.insert(key);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return set;
}

// The first match wins if a key is repeated. The pointer refers into `fields`, so it must not
// outlive the header or a change to that vector.
const ArchiveField* ArchiveHeader::field(const std::string& key) const {
    for (const auto& f : fields) {
        if (f.key == key) return &f;
    }
    return nullptr;
}

// Keeps header order, which is the order the blobs' data follows in the stream. Blobs of size zero
// are listed too, so that positions still match.
std::vector<std::pair<std::string, uint64_t>> ArchiveHeader::blobs() const {
    std::vector<std::pair<std::string, uint64_t>> result;
    for (const auto& f : fields) {
        if (blobSizeWidth(f.subtype) != 0) result.emplace_back(f.key, f.integer);
    }
    return result;
}

std::vector<uint8_t> ArchiveHeader::encode() const {
    // The last two bytes hold the place of the total size, which is known once all fields are
    // appended. A lone one-byte integer field makes 6 + 4 + 1 = 11, stored as 0B 00.
    std::vector<uint8_t> out = {'A', 'A', '0', '1', 0, 0};
    for (const auto& f : fields) {
        if (f.key.size() != 3) throw ArchiveError("invalid archive field key \"" + f.key + "\"");
        out.insert(out.end(), f.key.begin(), f.key.end());
        out.push_back(static_cast<uint8_t>(f.subtype));
        switch (f.subtype) {
            case '*': break;
            case '1': case '2': case '4': case '8': {
                size_t width = static_cast<size_t>(f.subtype - '0');
                // Shifting a 64-bit value by 64 is undefined, hence the width test first. With
                // width 1, 256 >> 8 leaves 1 and is refused rather than cut to 0.
                if (width < 8 && f.integer >> (8 * width) != 0) {
                    throw ArchiveError("archive field " + f.key + " does not fit its width");
                }
                putLE(out, f.integer, width);
                break;
            }
            case 'P':
                if (f.string.size() > 0xFFFF) throw ArchiveError("archive field " + f.key + " is too long");
                putLE(out, f.string.size(), 2);
                out.insert(out.end(), f.string.begin(), f.string.end());
                break;
            case 'S': putLE(out, f.integer, 8); break;
            case 'T':
                putLE(out, f.integer, 8);
                putLE(out, f.nanoseconds, 4);
                break;
            case 'A': case 'B': case 'C': {
                size_t width = blobSizeWidth(f.subtype);
                if (width < 8 && f.integer >> (8 * width) != 0) {
                    throw ArchiveError("archive blob " + f.key + " does not fit its width");
                }
                putLE(out, f.integer, width);
                break;
            }
            default: {
                size_t n = hashSize(f.subtype);
                if (n == 0) throw ArchiveError(std::string("unknown archive field type '") + f.subtype + "'");
                // A hash is stored without a length, as its type implies one. A wrong size would
                // make a reader take the following field from the wrong place.
                if (f.hash.size() != n) throw ArchiveError("archive hash " + f.key + " has the wrong size");
                out.insert(out.end(), f.hash.begin(), f.hash.end());
            }
        }
        // Checked as fields are added, so the two size bytes below cannot lose a higher bit.
        if (out.size() > kMaxHeaderSize) throw ArchiveError("archive header too large");
    }
    out[4] = static_cast<uint8_t>(out.size());
    out[5] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

// `size` must be the exact length of one header, as announced in its own size field; trailing
// bytes are refused. Both magics lead to the same field parsing.
ArchiveHeader ArchiveHeader::decode(const uint8_t* bytes, size_t size) {
    if (size < kFixedHeaderSize) throw ArchiveError("archive header too short");
    bool current = std::memcmp(bytes, "AA01", kMagicSize) == 0;
    bool older = std::memcmp(bytes, "YAA1", kMagicSize) == 0;
    if (!current && !older) throw ArchiveError("not an archive entry");
    if (getLE(bytes + 4, 2) != size) throw ArchiveError("archive header size mismatch");

    ArchiveHeader header;
    size_t pos = kFixedHeaderSize;
    auto need = [&](size_t n, const std::string& key) {
        // `pos` never passes `size`, so the subtraction cannot wrap, whereas adding `n` to `pos`
        // could in principle overflow.
        if (size - pos < n) throw ArchiveError("archive field " + key + " runs past its header");
    };
    while (pos < size) {
        need(4, "key");
        ArchiveField f;
        f.key.assign(reinterpret_cast<const char*>(bytes + pos), 3);
        f.subtype = static_cast<char>(bytes[pos + 3]);
        pos += 4;
        switch (f.subtype) {
            case '*': break;
            case '1': case '2': case '4': case '8': {
                size_t width = static_cast<size_t>(f.subtype - '0');
                need(width, f.key);
                f.integer = getLE(bytes + pos, width);
                pos += width;
                break;
            }
            case 'P': {
                // Two checks are needed: the length prefix must be readable before its value can
                // be used to check the string itself.
                need(2, f.key);
                size_t length = getLE(bytes + pos, 2);
                pos += 2;
                need(length, f.key);
                f.string.assign(reinterpret_cast<const char*>(bytes + pos), length);
                pos += length;
                break;
            }
            case 'S':
                need(8, f.key);
                f.integer = getLE(bytes + pos, 8);
                pos += 8;
                break;
            case 'T':
                need(12, f.key);
                f.integer = getLE(bytes + pos, 8);
                f.nanoseconds = static_cast<uint32_t>(getLE(bytes + pos + 8, 4));
                pos += 12;
                break;
            case 'A': case 'B': case 'C': {
                size_t width = blobSizeWidth(f.subtype);
                need(width, f.key);
                f.integer = getLE(bytes + pos, width);
                pos += width;
                break;
            }
            default: {
                size_t n = hashSize(f.subtype);
                if (n == 0) {
                    // An unknown type has no known length, so the field cannot be skipped to reach
                    // the next one.
                    throw ArchiveError("unknown archive field type '" + std::string(1, f.subtype) + "' for " + f.key);
                }
                need(n, f.key);
                f.hash.assign(bytes + pos, bytes + pos + n);
                pos += n;
            }
        }
        header.fields.push_back(std::move(f));
    }
    return header;
}

// Encoding -------------------------------------------------------------------

ArchiveEncodeStream::ArchiveEncodeStream(ArchiveByteStream& output, uint64_t /*flags*/) : output_(output) {}

// The header is encoded in full before anything is written, so an invalid field throws without
// leaving part of a header in the output.
void ArchiveEncodeStream::writeHeader(const ArchiveHeader& header) {
    if (closed_) throw ArchiveError("write on a closed encode stream");
    std::vector<uint8_t> bytes = header.encode();
    output_.write(bytes.data(), bytes.size());
}

// Bytes pass through uncounted. The caller must supply exactly the sizes announced in the header,
// in its blob order, or a reader will look for the next header in the wrong place.
void ArchiveEncodeStream::writeBlobData(const uint8_t* data, size_t size) {
    if (closed_) throw ArchiveError("write on a closed encode stream");
    output_.write(data, size);
}

// Sets a flag that makes later writes throw; the output stream is neither flushed nor closed here.
void ArchiveEncodeStream::close() { closed_ = true; }

void ArchiveEncodeStream::writeDirectoryEntry(const std::filesystem::path& dir, const std::string& path,
                                              const ArchiveFieldKeySet& keys) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw ArchiveError("cannot read " + dir.string() + ": " + errnoText());
    ArchiveHeader header;
    if (keys.contains("TYP")) header.fields.push_back(integerField("TYP", 'D'));
    if (keys.contains("PAT")) header.fields.push_back(stringField("PAT", path));
    if (keys.contains("UID")) header.fields.push_back(integerField("UID", st.st_uid));
    if (keys.contains("GID")) header.fields.push_back(integerField("GID", st.st_gid));
    // The mask removes the file type bits and keeps permissions with the setuid, setgid and sticky
    // bits: 040755 becomes 0755.
    if (keys.contains("MOD")) header.fields.push_back(integerField("MOD", st.st_mode & 07777));
    if (keys.contains("FLG")) header.fields.push_back(integerField("FLG", 0));
    writeHeader(header);
}

void ArchiveEncodeStream::writeFileEntry(const std::filesystem::path& file, const std::string& path,
                                    const ArchiveFieldKeySet& keys) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, even one put there
    // after the walk's lstat. Type and size are then taken from the open descriptor, so they
    // describe the file that is read.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw ArchiveError("cannot open " + file.string() + ": " + errnoText());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw ArchiveError("cannot read " + file.string() + ": " + errnoText());
    if (!S_ISREG(st.st_mode)) throw ArchiveError(file.string() + " is not a regular file");
    uint64_t size = static_cast<uint64_t>(st.st_size);

    ArchiveHeader header;
    if (keys.contains("TYP")) header.fields.push_back(integerField("TYP", 'F'));
    if (keys.contains("PAT")) header.fields.push_back(stringField("PAT", path));
    if (keys.contains("UID")) header.fields.push_back(integerField("UID", st.st_uid));
    if (keys.contains("GID")) header.fields.push_back(integerField("GID", st.st_gid));
    if (keys.contains("MOD")) header.fields.push_back(integerField("MOD", st.st_mode & 07777));
    if (keys.contains("FLG")) header.fields.push_back(integerField("FLG", 0));
    bool withData = keys.contains("DAT");
    // The size is committed here, before any data is read, so exactly this many bytes must follow
    // whatever happens to the file meanwhile.
    if (withData) header.fields.push_back(blobField("DAT", size));
    writeHeader(header);
    if (!withData) return;

    // Holes are written as zeros without reading them, so a sparse disk image
    // costs only its data extents in reads; the compression stream reads the
    // blocks side by side, so an uncached disk comes at the device's pace.
    const std::vector<Extent> extents = dataExtents(fd, size);
    // Fills `into` with the file's bytes from `at` on. It returns true, leaving the buffer
    // untouched, when the block lies wholly in a hole. As blocks may be filled side by side, it
    // shares nothing that changes: the extents are const and pread leaves the descriptor's offset
    // alone.
    output_.writeFilled(size, [&](uint8_t* into, uint64_t at, size_t n) {
        const uint64_t end = at + n;
        // Finds the first extent ending after `at`. With extents [0,100) and [300,400) and a block
        // of 200 bytes at 150, that is the second: bytes 150 to 300 are zeroed and 300 to 350 are
        // read.
        auto extent = std::upper_bound(extents.begin(), extents.end(), at,
                                       [](uint64_t offset, const Extent& e) { return offset < e.end; });
        if (extent == extents.end() || extent->start >= end) return true;
        uint64_t position = at;
        while (position < end) {
            // The clamp covers an extent that began before this block, where there is nothing to
            // zero, and one starting beyond it, where the rest is zeroed. Past the last extent the
            // gap runs to the block's end.
            const uint64_t dataStart = extent == extents.end() ? end : std::clamp(extent->start, position, end);
            std::memset(into + (position - at), 0, dataStart - position);
            position = dataStart;
            if (position == end) break;
            const uint64_t dataEnd = std::min(extent->end, end);
            while (position < dataEnd) {
                ssize_t got = retryOnInterrupt(
                    [&] { return ::pread(fd, into + (position - at), dataEnd - position, static_cast<off_t>(position)); });
                if (got < 0) throw ArchiveError("cannot read " + file.string() + ": " + errnoText());
                if (got == 0) {
                    // The file shrank while we read it; keep the announced size.
                    std::memset(into + (position - at), 0, dataEnd - position);
                    got = static_cast<ssize_t>(dataEnd - position);
                }
                position += static_cast<uint64_t>(got);
            }
            ++extent;
        }
        return false;
    });
}

void ArchiveEncodeStream::writeDirectoryContents(const std::filesystem::path& directory,
                                                 const ArchiveFieldKeySet& keys,
                                                 const ArchiveEntrySelector& selector) {
    // Without a selector everything is selected.
    auto selected = [&](ArchiveEntryMessage message, const std::string& path) {
        return !selector || selector(message, path) == ArchiveSelection::ok;
    };
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
        throw ArchiveError("cannot read " + directory.string() + ": " + errnoText());
    }
    if (!S_ISDIR(st.st_mode)) throw ArchiveError(directory.string() + " is not a directory");
    // Refusing the root leaves out its own entry, but its contents are still walked.
    if (selected(ArchiveEntryMessage::searchExclude, "")) writeDirectoryEntry(directory, "", keys);

    // Depth first, names sorted, so the same tree always gives the same bytes.
    std::function<void(const std::filesystem::path&, const std::string&)> walk =
        [&](const std::filesystem::path& dir, const std::string& prefix) {
            // The listing is collected and the directory closed before descending, so open
            // descriptors do not pile up with depth.
            std::vector<std::string> names;
            DIR* d = ::opendir(dir.c_str());
            if (!d) throw ArchiveError("cannot list " + dir.string() + ": " + errnoText());
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(d);
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                std::string path = prefix.empty() ? name : prefix + "/" + name;
                // Exclusion comes before the recursion, so an excluded directory loses its whole
                // subtree. Pruning, asked further down, keeps the directory's entry and leaves out
                // its contents.
                if (!selected(ArchiveEntryMessage::searchExclude, path)) continue;
                std::filesystem::path full = dir / name;
                struct stat est {};
                // lstat reports a symbolic link as a link, so it ends in the error below instead
                // of being followed. That error stops the walk with earlier entries already
                // written.
                if (::lstat(full.c_str(), &est) != 0) {
                    throw ArchiveError("cannot read " + full.string() + ": " + errnoText());
                }
                if (S_ISREG(est.st_mode)) {
                    writeFileEntry(full, path, keys);
                } else if (S_ISDIR(est.st_mode)) {
                    writeDirectoryEntry(full, path, keys);
                    if (selected(ArchiveEntryMessage::searchPruneDirectory, path)) walk(full, path);
                } else {
                    throw ArchiveError("cannot archive " + full.string() + ": not a regular file or directory");
                }
            }
        };
    walk(directory, "");
}

// Decoding -------------------------------------------------------------------

ArchiveDecodeStream::ArchiveDecodeStream(ArchiveByteStream& input, uint64_t /*flags*/) : input_(input) {}

std::optional<ArchiveHeader> ArchiveDecodeStream::readHeader() {
    // Data left unread from the previous entry lies before the next header, so it has to be
    // consumed first.
    skipBlobs();
    uint8_t fixed[kFixedHeaderSize];
    // Failing to get the fixed part counts as the end of the archive; failing later, inside a
    // header, is an error.
    if (!input_.readExactly(fixed, sizeof fixed)) return std::nullopt;
    size_t size = getLE(fixed + 4, 2);
    // Must precede the copy below: a size of 3 would make a three-byte vector receive six bytes.
    if (size < kFixedHeaderSize) throw ArchiveError("archive header too short");
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), fixed, sizeof fixed);
    if (size > kFixedHeaderSize && !input_.readExactly(bytes.data() + kFixedHeaderSize, size - kFixedHeaderSize)) {
        throw ArchiveError("truncated archive header");
    }
    ArchiveHeader header = ArchiveHeader::decode(bytes.data(), bytes.size());
    pending_ = header.blobs();
    blobIndex_ = 0;
    blobLeft_ = pending_.empty() ? 0 : pending_[0].second;
    return header;
}

// Zero means the current blob is used up, or that there is none; moving on takes nextBlob(). Any
// other result is the full amount asked for or left, as a shorter read throws.
size_t ArchiveDecodeStream::readBlobData(uint8_t* data, size_t size) {
    if (blobIndex_ >= pending_.size() || size == 0 || blobLeft_ == 0) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, blobLeft_));
    size_t n = input_.read(data, want);
    if (n < want) throw ArchiveError("truncated archive data");
    blobLeft_ -= n;
    return n;
}

// Like readBlobData(), but hands out the input's own memory. A piece may be shorter than
// requested, so callers repeat until one of size zero comes back.
ArchiveByteStream::Lent ArchiveDecodeStream::lendBlobData(size_t size) {
    if (blobIndex_ >= pending_.size() || size == 0 || blobLeft_ == 0) return {};
    ArchiveByteStream::Lent lent = input_.lend(static_cast<size_t>(std::min<uint64_t>(size, blobLeft_)));
    if (lent.size == 0) throw ArchiveError("truncated archive data");
    blobLeft_ -= lent.size;
    return lent;
}

// Reads and discards the rest of the current blob before moving on. With blobs of 10 and 20 bytes
// and 4 already read, it drops 6 and sets `blobLeft_` to 20. After the last blob the index rests
// at the end, so further reads give zero.
bool ArchiveDecodeStream::nextBlob() {
    std::vector<uint8_t> buffer(64 * 1024);
    while (readBlobData(buffer.data(), buffer.size()) > 0) {
    }
    if (blobIndex_ >= pending_.size()) return false;
    if (++blobIndex_ >= pending_.size()) return false;
    blobLeft_ = pending_[blobIndex_].second;
    return true;
}

// Calling this again, or with no blobs pending, consumes nothing, so an extractor may skip an
// entry that readHeader() will then skip once more.
void ArchiveDecodeStream::skipBlobs() {
    while (nextBlob()) {
    }
    pending_.clear();
    blobIndex_ = 0;
    blobLeft_ = 0;
}

}  // namespace tesk::platform
