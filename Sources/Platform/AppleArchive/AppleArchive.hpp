#pragma once

// Stand-in for the platform's archive library: the subset the image store
// uses. Byte streams (a file, an LZ4-compressed block container over another
// stream), an encoder that packs a directory's regular files into entries,
// a decoder that reads entries back and an extractor that writes them into
// a directory.
//
// Byte format: entries "AA01" + header size + typed fields, blob data after
// each header; compressed container "pbz4" + block size, then per block its
// plain size, stored size and bytes (one LZ4 stream of the Compression
// stand-in, or the plain bytes when compression did not pay off).
//
// Extraction is deliberately narrow: only regular files directly in the
// destination (and the root directory entry), created with our own mode
// 0644 and the caller's owner. Links, devices, nested or escaping paths and
// malformed headers are refused with ArchiveError.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tesk::platform {

// Any failure of the archive library: a malformed or hostile archive, an I/O
// error, a refused entry.
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum ArchiveFlags : uint64_t {
    ArchiveFlagNone = 0,
    // Accepted for the calls that pass it; the entries we write never hold
    // two files with the same data, so nothing is deduplicated.
    ArchiveFlagDeduplicateData = 1u << 0,
    // Owner and mode changes that the process may not make are not errors.
    // The extractor makes none, so this only documents the caller's intent.
    ArchiveFlagIgnoreOperationNotPermitted = 1u << 1,
};

enum class ArchiveCompression : char {
    lz4 = '4',
    lzfse = 'e',
    lzma = 'x',
    zlib = 'z',
    lzbitmap = 'b',
};

// A sequential stream of bytes. write() writes everything or throws; read()
// fills as much as it can and returns 0 only at the end.
class ArchiveByteStream {
public:
    virtual ~ArchiveByteStream() = default;
    virtual void write(const uint8_t* data, size_t size) = 0;
    virtual size_t read(uint8_t* data, size_t size) = 0;
    // Like read(), but the stream may answer a run of zeros it already knows
    // of without copying it: then `zeros` is set and `data` is left as it is.
    // Such a run may be shorter than asked for; 0 only at the end.
    virtual size_t readSparse(uint8_t* data, size_t size, bool& zeros) {
        zeros = false;
        return read(data, size);
    }
    // Writes `size` bytes that `fill(into, at, n)` puts in place: the n
    // bytes found at offset `at` of the run, or none when it answers true,
    // which says they are all zeros. A stream that codes its blocks on
    // threads of its own has them filled there too, several at once (a file
    // read for it is then read side by side, not one piece after the other),
    // and still writes them in order. What fill throws, this throws.
    using Filler = std::function<bool(uint8_t* into, uint64_t at, size_t n)>;
    virtual void writeFilled(uint64_t size, const Filler& fill);

    // What holds bytes that are lent out: it counts each Lent of them as a
    // holder, and moves or reuses them only once every other holder has
    // handed them back.
    class Lender {
    public:
        // One holder lets go. Release order: its reads of the bytes come
        // before whatever the lender does with them next.
        virtual void handBack() noexcept = 0;

    protected:
        ~Lender() = default;
    };
    // Bytes of the stream handed over in memory the stream already holds
    // them in, in place of a copy. They stay valid and unchanged until
    // handed back, explicitly or at the Lent's end, on any thread, the
    // stream's end included.
    class Lent {
    public:
        Lent() = default;
        // A holder of `from`'s bytes, which counted it already.
        explicit Lent(Lender& from) noexcept : lender_(&from) {}
        Lent(Lent&& other) noexcept
            : data(other.data),
              size(other.size),
              zeroRuns(std::move(other.zeroRuns)),
              zerosComplete(other.zerosComplete),
              lender_(std::exchange(other.lender_, nullptr)) {}
        Lent& operator=(Lent&& other) noexcept {
            if (this != &other) {
                handBack();
                data = other.data;
                size = other.size;
                zeroRuns = std::move(other.zeroRuns);
                zerosComplete = other.zerosComplete;
                lender_ = std::exchange(other.lender_, nullptr);
            }
            return *this;
        }
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        ~Lent() { handBack(); }

        // Gives the bytes back: from then on `data` may change or go.
        void handBack() noexcept {
            if (lender_) std::exchange(lender_, nullptr)->handBack();
        }

        const uint8_t* data = nullptr;  // nullptr: `size` bytes of zeros, in no memory
        size_t size = 0;
        // Runs of `data` (offset, length; in order, apart) known to be zeros.
        std::vector<std::pair<size_t, size_t>> zeroRuns;
        // Every grain of `data` that is all zeros lies in a run, grains
        // being kLendAlignment bytes apart as they lie in memory.
        bool zerosComplete = false;

    private:
        Lender* lender_ = nullptr;
    };
    // Up to `size` next bytes, lent; size 0 only at the end. A stream that
    // decodes blocks lends the rest of the current one at most; the default
    // reads into a buffer of its own.
    virtual Lent lend(size_t size);
    // Asks that bytes lent from the next one on lie at addresses whose
    // remainder modulo kLendAlignment is that of their distance from it, as
    // direct writes to a file need; a block still lent out when asked may
    // lie otherwise.
    static constexpr size_t kLendAlignment = 4096;
    virtual void alignLent() {}
    // Flushes what is buffered; safe to call twice. Throws on a write failure.
    virtual void close() = 0;

    // Reads exactly size bytes; false when the stream ends at once, throws
    // "truncated" when it ends part way.
    bool readExactly(uint8_t* data, size_t size);
};

// A file on a path, opened with open(2) flags and permissions. nullptr when
// the file cannot be opened (errno tells why).
std::unique_ptr<ArchiveByteStream> openFileStream(const std::filesystem::path& path, int openFlags,
                                                  mode_t permissions);
// A new file written from its start to its end, created or emptied with
// `permissions`, for large output such as an archive: the bytes are
// gathered in large buffers and written on a thread of its own, through
// direct I/O where the file system has it, so that the writer neither fills
// fresh page-cache pages nor waits for the writes. Write-only; close()
// reports any write failure. nullptr when the file cannot be opened.
std::unique_ptr<ArchiveByteStream> openFileWriteStream(const std::filesystem::path& path, mode_t permissions);
// The write stream over a descriptor the caller opened (for a file reached
// from a directory descriptor, never by a path looked up again). The stream
// takes the descriptor over, also when it throws; `name` is for messages
// only. It writes from offset 0 and must be made with the identity that may
// open the file for writing (direct I/O reopens the descriptor).
std::unique_ptr<ArchiveByteStream> fileWriteStream(int fd, const std::string& name);
// A file open at `fd`, reached the same way, read from its start by
// position through a duplicate of its own: `fd` stays the caller's and its
// offset, which a duplicate shares, is never moved. nullptr when it cannot
// be duplicated (errno tells why).
std::unique_ptr<ArchiveByteStream> fileReadStreamAt(int fd, const std::string& name);

// Writes the container to `output` in blocks of blockSize plain bytes. Only
// LZ4 is available; other algorithms give nullptr. `output` must outlive it.
// Blocks are compressed on threadCount worker threads (0: one per core, at
// most 8; 1: all on the caller's thread) and written in order, so the bytes
// do not depend on the count.
std::unique_ptr<ArchiveByteStream> compressionStream(ArchiveByteStream& output, ArchiveCompression algorithm,
                                                     size_t blockSize, uint64_t flags, int threadCount = 0);
// Reads the container from `input`; the header is checked on the first read.
// With more than one thread, blocks ahead of the reader are decoded on
// worker threads; a bad block still fails the read that reaches it.
std::unique_ptr<ArchiveByteStream> decompressionStream(ArchiveByteStream& input, uint64_t flags, int threadCount = 0);

// The fields an encoder writes, from a list of three-letter keys separated
// by commas ("TYP,PAT,DAT"). Throws ArchiveError on a malformed list.
class ArchiveFieldKeySet {
public:
    static ArchiveFieldKeySet parse(const std::string& keys);
    bool contains(const std::string& key) const { return keys_.count(key) != 0; }

private:
    std::set<std::string> keys_;
};

// One field of an entry header. `subtype` is the format's type letter.
struct ArchiveField {
    std::string key;       // three characters
    char subtype = '*';
    uint64_t integer = 0;  // '1' '2' '4' '8'; blob size for 'A' 'B' 'C'; seconds for 'S' 'T'
    uint32_t nanoseconds = 0;       // 'T'
    std::string string;             // 'P'
    std::vector<uint8_t> hash;      // 'F' .. 'J'
};

struct ArchiveHeader {
    std::vector<ArchiveField> fields;

    const ArchiveField* field(const std::string& key) const;
    // Sizes of the blob fields, in header order: their data follows the header.
    std::vector<std::pair<std::string, uint64_t>> blobs() const;

    std::vector<uint8_t> encode() const;  // throws when larger than 65535 bytes
    // `bytes` is the whole header, magic and size included.
    static ArchiveHeader decode(const uint8_t* bytes, size_t size);
};

// Entry types as the TYP field carries them.
enum class ArchiveEntryType : char {
    regularFile = 'F',
    directory = 'D',
    symbolicLink = 'L',
    fifo = 'P',
    characterDevice = 'C',
    blockDevice = 'B',
    socket = 'S',
};

enum class ArchiveEntryMessage { searchPruneDirectory, searchExclude };
enum class ArchiveSelection { ok, skip };
// Asked for every entry found while writing a directory; the path is relative
// to the directory ("" for the directory itself).
using ArchiveEntrySelector =
    std::function<ArchiveSelection(ArchiveEntryMessage message, const std::string& path)>;

class ArchiveEncodeStream {
public:
    // `output` must outlive the encoder.
    ArchiveEncodeStream(ArchiveByteStream& output, uint64_t flags);

    // Writes the directory's entries (sorted by name, depth first). Only
    // regular files and directories can be written; other kinds throw.
    void writeDirectoryContents(const std::filesystem::path& directory, const ArchiveFieldKeySet& keys,
                                const ArchiveEntrySelector& selector);
    // One regular file as the entry `path`, its data streamed from disk.
    void writeFileEntry(const std::filesystem::path& file, const std::string& path, const ArchiveFieldKeySet& keys);
    // One header; its blobs' bytes follow with writeBlobData, in header order.
    void writeHeader(const ArchiveHeader& header);
    void writeBlobData(const uint8_t* data, size_t size);
    void close();

private:
    void writeDirectoryEntry(const std::filesystem::path& dir, const std::string& path, const ArchiveFieldKeySet& keys);

    ArchiveByteStream& output_;
    bool closed_ = false;
};

class ArchiveDecodeStream {
public:
    ArchiveDecodeStream(ArchiveByteStream& input, uint64_t flags);

    // The next header, or nullopt at the end of the archive. The blobs of the
    // previous entry must have been read or skipped.
    std::optional<ArchiveHeader> readHeader();
    // Up to size bytes of the current blob (the header's first blob field
    // after readHeader); 0 when the blob is done.
    size_t readBlobData(uint8_t* data, size_t size);
    // Up to size bytes of the current blob lent by the input (see
    // ArchiveByteStream::lend); size 0 when the blob is done.
    ArchiveByteStream::Lent lendBlobData(size_t size);
    // Asks the input to lend the blob's next byte at an aligned address (see
    // ArchiveByteStream::alignLent).
    void alignBlobData() { input_.alignLent(); }
    // Discards the rest of the current blob and moves to the next one; false
    // when the entry has no further blob.
    bool nextBlob();
    // Discards what is left of the current entry's blobs.
    void skipBlobs();

private:
    ArchiveByteStream& input_;
    std::vector<std::pair<std::string, uint64_t>> pending_;
    size_t blobIndex_ = 0;
    uint64_t blobLeft_ = 0;
};

class ArchiveExtractStream {
public:
    // Writes into `destination`, which must exist. When allowedNames is
    // given, a regular file of any other name is skipped (not written) and
    // noted in skippedNames().
    ArchiveExtractStream(const std::filesystem::path& destination, uint64_t flags,
                         std::optional<std::set<std::string>> allowedNames = std::nullopt);
    // The same into an open directory (duplicated; the caller keeps its
    // own); `destination` names it in messages only.
    ArchiveExtractStream(int directoryFD, const std::filesystem::path& destination, uint64_t flags,
                         std::optional<std::set<std::string>> allowedNames = std::nullopt);
    ~ArchiveExtractStream();
    ArchiveExtractStream(const ArchiveExtractStream&) = delete;
    ArchiveExtractStream& operator=(const ArchiveExtractStream&) = delete;

    // Takes one entry, reading its blobs from the decoder.
    void extractEntry(const ArchiveHeader& header, ArchiveDecodeStream& decoder);
    void close();
    const std::vector<std::string>& skippedNames() const { return skipped_; }

private:
    std::optional<std::string> acceptedFileName(const ArchiveHeader& header, ArchiveDecodeStream& decoder);

    std::vector<std::string> skipped_;
    int directoryFD_ = -1;
    std::filesystem::path destination_;
    std::optional<std::set<std::string>> allowedNames_;
};

// Passes every entry of the decoder to the extractor; the first failure is
// thrown.
void processArchive(ArchiveDecodeStream& decoder, ArchiveExtractStream& extractor);

// Compression of one container block into the LZ4 stream of the Compression
// stand-in, and back. Kept here so the container code stays byte-level.
// The stream goes to `out` (its capacity is reused); false when it is not
// smaller than the block, which the container then stores as it is.
bool archiveEncodeLZ4Block(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Most bytes the encoder writes for a block of this size.
size_t archiveLZ4BlockBound(size_t size);
// Throws ArchiveError unless the stream decodes to exactly plainSize bytes.
void archiveDecodeLZ4Block(const uint8_t* data, size_t size, uint8_t* plain, size_t plainSize);

}  // namespace tesk::platform
