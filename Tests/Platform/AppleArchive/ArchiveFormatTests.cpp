// The archive stand-in: byte layout, round trips of real files (sparse ones
// included), entry selection, and refusal of hostile archives.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Platform/AppleArchive/ArchiveBuffers.hpp"
#include "Platform/Compression/LZ4Stream.hpp"
#include "Support/TestSupport.hpp"

namespace fs = std::filesystem;
using namespace tesk::platform;

namespace {

class MemoryStream : public ArchiveByteStream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    void write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
    size_t read(uint8_t* data, size_t size) override {
        size_t n = std::min(size, bytes.size() - position);
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        return n;
    }
    void close() override {}
    std::vector<uint8_t> bytes;
    size_t position = 0;
};

constexpr size_t kBlock = 4 * 1024 * 1024;
const char* kKeys = "TYP,PAT,LNK,DEV,DAT,UID,GID,MOD,FLG";

std::vector<uint8_t> compress(const std::vector<uint8_t>& plain, size_t blockSize = kBlock, int threads = 0) {
    MemoryStream out;
    auto compressed = compressionStream(out, ArchiveCompression::lz4, blockSize, ArchiveFlagDeduplicateData, threads);
    compressed->write(plain.data(), plain.size());
    compressed->close();
    return out.bytes;
}

std::vector<uint8_t> packDirectory(const fs::path& dir, const ArchiveEntrySelector& selector = {}, int threads = 0) {
    MemoryStream out;
    auto compressed = compressionStream(out, ArchiveCompression::lz4, kBlock, ArchiveFlagDeduplicateData, threads);
    ArchiveEncodeStream encoder(*compressed, ArchiveFlagDeduplicateData);
    encoder.writeDirectoryContents(dir, ArchiveFieldKeySet::parse(kKeys), selector);
    encoder.close();
    compressed->close();
    return out.bytes;
}

// The names of the entries skipped as unexpected.
std::vector<std::string> extract(const std::vector<uint8_t>& archive, const fs::path& dest,
                                 std::optional<std::set<std::string>> allowed = std::nullopt, int threads = 0) {
    MemoryStream in(archive);
    auto plain = decompressionStream(in, 0, threads);
    ArchiveDecodeStream decoder(*plain, 0);
    ArchiveExtractStream extractor(dest, ArchiveFlagIgnoreOperationNotPermitted, std::move(allowed));
    processArchive(decoder, extractor);
    return extractor.skippedNames();
}

std::vector<std::string> entryPaths(const std::vector<uint8_t>& archive) {
    MemoryStream in(archive);
    auto plain = decompressionStream(in, 0);
    ArchiveDecodeStream decoder(*plain, 0);
    std::vector<std::string> paths;
    while (auto header = decoder.readHeader()) {
        const ArchiveField* path = header->field("PAT");
        paths.push_back(path ? path->string : "<none>");
    }
    return paths;
}

std::vector<uint8_t> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool sameContents(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), static_cast<size_t>(x.gcount())) != 0) {
            return false;
        }
    }
    return !x && !y;
}

void writeFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> noise(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

uint64_t allocatedBytes(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// A sparse file: `size` bytes with a little data at the start and in the middle.
void makeSparse(const fs::path& p, uint64_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    auto head = noise(8192, 1);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), static_cast<off_t>(size / 2)), static_cast<ssize_t>(head.size()));
    ::close(fd);
}

ArchiveField intField(const std::string& key, uint64_t value, char subtype = '1') {
    ArchiveField f;
    f.key = key;
    f.subtype = subtype;
    f.integer = value;
    return f;
}

ArchiveField strField(const std::string& key, const std::string& value) {
    ArchiveField f;
    f.key = key;
    f.subtype = 'P';
    f.string = value;
    return f;
}

// Plain archive bytes of one entry with the given type, path and data.
std::vector<uint8_t> entry(char type, const std::string& path, const std::string& data = "",
                           std::vector<ArchiveField> extra = {}) {
    ArchiveHeader h;
    h.fields.push_back(intField("TYP", static_cast<uint8_t>(type)));
    h.fields.push_back(strField("PAT", path));
    for (auto& f : extra) h.fields.push_back(f);
    h.fields.push_back(intField("DAT", data.size(), 'B'));
    auto bytes = h.encode();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void putBE64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A container of one block whose header says what the test wants.
std::vector<uint8_t> rawContainer(uint64_t blockSize, uint64_t plainSize, uint64_t storedSize,
                                  const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> out = {'p', 'b', 'z', '4'};
    putBE64(out, blockSize);
    putBE64(out, plainSize);
    putBE64(out, storedSize);
    out.insert(out.end(), stored.begin(), stored.end());
    return out;
}

uint64_t getBE64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes.at(at + i);
    return v;
}

// Where each block of a container starts (its 16-byte header).
std::vector<size_t> blockStarts(const std::vector<uint8_t>& container) {
    std::vector<size_t> starts;
    for (size_t at = 12; at < container.size(); at += 16 + getBE64(container, at + 8)) starts.push_back(at);
    return starts;
}

std::vector<uint8_t> text(size_t size) {
    static const std::string words = "usb 1-1: new high-speed device number 2; service started; ";
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(words[(i * 7 + i / 4096) % words.size()]);
    return v;
}

}  // namespace

TEST(ArchiveFormat, HeaderAndContainerBytesFollowThePlatformLayout) {
    ArchiveHeader h;
    h.fields.push_back(intField("TYP", 'F'));
    h.fields.push_back(strField("PAT", "a"));
    h.fields.push_back(intField("MOD", 0644, '2'));
    h.fields.push_back(intField("DAT", 3, 'B'));
    std::vector<uint8_t> expected = {'A', 'A', '0', '1', 32, 0,                       //
                                     'T', 'Y', 'P', '1', 'F',                         //
                                     'P', 'A', 'T', 'P', 1, 0, 'a',                   //
                                     'M', 'O', 'D', '2', 0xa4, 0x01,                  //
                                     'D', 'A', 'T', 'B', 3, 0, 0, 0};
    EXPECT_EQ(h.encode(), expected);
    ArchiveHeader back = ArchiveHeader::decode(expected.data(), expected.size());
    ASSERT_NE(back.field("PAT"), nullptr);
    EXPECT_EQ(back.field("PAT")->string, "a");
    EXPECT_EQ(back.field("MOD")->integer, 0644u);
    EXPECT_EQ(back.blobs(), (std::vector<std::pair<std::string, uint64_t>>{{"DAT", 3}}));

    // Container: magic, 64-bit big-endian block size, then per block the plain
    // and stored sizes. Incompressible bytes are stored as they are; zeros
    // become one LZ4 stream of the Compression framework.
    auto random = noise(1000, 7);
    auto stored = compress(random);
    std::vector<uint8_t> head = {'p', 'b', 'z', '4', 0, 0, 0, 0, 0, 0x40, 0, 0};
    ASSERT_GE(stored.size(), 28u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), stored.begin()));
    std::vector<uint8_t> sizes;
    putBE64(sizes, 1000);
    putBE64(sizes, 1000);
    EXPECT_TRUE(std::equal(sizes.begin(), sizes.end(), stored.begin() + 12));
    EXPECT_EQ(stored.size(), 28u + 1000u);

    auto zeros = compress(std::vector<uint8_t>(kBlock + 10, 0));
    ASSERT_GT(zeros.size(), 32u);
    EXPECT_LT(zeros.size(), 100000u);
    EXPECT_EQ(std::string(zeros.begin() + 28, zeros.begin() + 32), "bv41");
    uint64_t firstStored = 0;
    for (int i = 20; i < 28; ++i) firstStored = (firstStored << 8) | zeros[i];
    ASSERT_LT(28 + firstStored, zeros.size());
    EXPECT_EQ(std::string(zeros.begin() + 28 + firstStored - 4, zeros.begin() + 28 + firstStored), "bv4$");
    // The 10-byte tail does not shrink, so it is stored as it is.
    EXPECT_EQ(zeros.size(), 28 + firstStored + 16 + 10);

    // The older magic reads the same.
    std::vector<uint8_t> older = expected;
    std::memcpy(older.data(), "YAA1", 4);
    EXPECT_EQ(ArchiveHeader::decode(older.data(), older.size()).fields.size(), 4u);
}

TEST(ArchiveFormat, RoundTripKeepsBytesAndSparseness) {
    tesk::test::TempDir tmp;
    fs::path src = tmp / "src";
    fs::create_directories(src);
    makeSparse(src / "disk.img", 64ull << 20);
    // More than one container block of data that does not compress.
    writeFile(src / "disk-aux.img", noise(kBlock + 12345, 3));
    writeFile(src / "config.json", {'{', '}'});
    writeFile(src / "metadata.json", {});

    auto archive = packDirectory(src);
    EXPECT_LT(archive.size(), (16ull << 20));
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    extract(archive, dest);

    for (const char* name : {"disk.img", "disk-aux.img", "config.json", "metadata.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::file_size(dest / name), fs::file_size(src / name));
        EXPECT_TRUE(sameContents(dest / name, src / name));
        EXPECT_EQ(fs::status(dest / name).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    }
    EXPECT_LT(allocatedBytes(dest / "disk.img"), 4ull << 20);
}

TEST(ArchiveFormat, SelectorDecidesTheEntriesAndPrunedDirectoriesStayOut) {
    tesk::test::TempDir tmp;
    fs::path src = tmp / "bundle";
    fs::create_directories(src / ".cache" / "inner");
    writeFile(src / ".cache" / "inner" / "x", {1});
    writeFile(src / "config.json", {1});
    writeFile(src / "disk.img", {2});
    writeFile(src / "stray.txt", {3});
    writeFile(src / "image.aar", {4});

    std::set<std::string> wanted = {"config.json", "disk.img"};
    std::vector<std::string> asked;
    auto archive = packDirectory(src, [&](ArchiveEntryMessage message, const std::string& path) {
        if (message != ArchiveEntryMessage::searchExclude) return ArchiveSelection::ok;
        asked.push_back(path);
        return wanted.count(path) ? ArchiveSelection::ok : ArchiveSelection::skip;
    });
    EXPECT_EQ(entryPaths(archive), (std::vector<std::string>{"config.json", "disk.img"}));
    // Nothing below an excluded directory is even looked at.
    for (const auto& p : asked) EXPECT_EQ(p.find(".cache/"), std::string::npos) << p;

    // Without a selector, directories are written and descended into.
    auto all = packDirectory(src);
    std::vector<std::string> paths = entryPaths(all);
    EXPECT_EQ(paths.front(), "");
    EXPECT_NE(std::find(paths.begin(), paths.end(), ".cache/inner/x"), paths.end());
}

TEST(ArchiveFormat, HostileArchivesAreRefusedWithNothingWrittenOutside) {
    std::vector<uint8_t> oversizedPath = {'A', 'A', '0', '1', 14, 0, 'T', 'Y', 'P', '1', 'F',
                                          'P', 'A', 'T', 'P', 0xff, 0x7f};  // length beyond the header
    oversizedPath[4] = static_cast<uint8_t>(oversizedPath.size());
    std::vector<uint8_t> shortHeader = {'A', 'A', '0', '1', 3, 0};
    std::vector<uint8_t> unknownType = {'A', 'A', '0', '1', 10, 0, 'T', 'Y', 'P', '?'};
    auto truncatedData = entry('F', "disk.img", "0123456789");
    truncatedData.resize(truncatedData.size() - 4);
    auto goodLZ4 = compress(std::vector<uint8_t>(5000, 0));
    std::vector<uint8_t> lz4Payload(goodLZ4.begin() + 28, goodLZ4.end());
    std::vector<uint8_t> corruptLZ4 = lz4Payload;
    corruptLZ4[corruptLZ4.size() / 2] ^= 0x5a;
    corruptLZ4.resize(corruptLZ4.size() - 4);  // and no end marker

    struct Case {
        const char* name;
        std::vector<uint8_t> container;  // exactly what the decompressor reads
    };
    std::vector<Case> cases = {
        {"dot-dot path", compress(entry('F', "..", "x"))},
        {"parent escape", compress(entry('F', "../escaped", "x"))},
        {"absolute path", compress(entry('F', "/tmp/escaped-absolute", "x"))},
        {"nested path", compress(entry('F', "sub/file", "x"))},
        {"nested directory", compress(entry('D', "sub"))},
        {"symbolic link", compress(entry('L', "disk.img", "", {strField("LNK", "/etc/passwd")}))},
        {"character device", compress(entry('C', "disk.img", "", {intField("DEV", 0x0103, '4')}))},
        {"block device", compress(entry('B', "disk.img", "", {intField("DEV", 0x0801, '4')}))},
        {"fifo", compress(entry('P', "disk.img"))},
        {"name with a zero byte", compress(entry('F', std::string("disk.img\0x", 10), "x"))},
        {"overlong name", compress(entry('F', std::string(300, 'n'), "x"))},
        {"unexpected file, then a link", compress(concat({entry('F', "evil.sh", "x"),
                                                         entry('L', "disk.img", "", {strField("LNK", "/etc/passwd")})}))},
        {"no type", compress([] {
             ArchiveHeader h;
             h.fields.push_back(strField("PAT", "disk.img"));
             return h.encode();
         }())},
        {"path field beyond its header", compress(oversizedPath)},
        {"header shorter than its fixed part", compress(shortHeader)},
        {"unknown field type", compress(unknownType)},
        {"truncated file data", compress(truncatedData)},
        {"data blob of absurd size", compress([] {
             ArchiveHeader h;
             h.fields.push_back(intField("TYP", 'F'));
             h.fields.push_back(strField("PAT", "disk.img"));
             h.fields.push_back(intField("DAT", 1ull << 62, 'C'));
             auto bytes = h.encode();
             bytes.insert(bytes.end(), 100, 'z');
             return bytes;
         }())},
        {"truncated block", [&] {
             auto data = noise(3000, 9);
             auto c = compress(entry('F', "config.json", std::string(data.begin(), data.end())));
             c.resize(c.size() - 100);
             return c;
         }()},
        {"block larger than the block size", rawContainer(16, 32, 32, std::vector<uint8_t>(32, 'x'))},
        {"stored size larger than plain", rawContainer(kBlock, 8, 9, std::vector<uint8_t>(9, 'x'))},
        {"block size of zero", rawContainer(0, 1, 1, {'x'})},
        {"block size beyond any allocation", rawContainer(1ull << 62, 1, 1, {'x'})},
        {"corrupt LZ4 stream", rawContainer(kBlock, 5000, corruptLZ4.size(), corruptLZ4)},
        {"LZ4 stream shorter than announced", rawContainer(kBlock, 6000, lz4Payload.size(), lz4Payload)},
        {"other compression", [] {
             std::vector<uint8_t> c = rawContainer(kBlock, 2, 2, {'A', 'A'});
             c[3] = 'z';
             return c;
         }()},
        {"plain archive without container", entry('F', "disk.img", "x")},
        {"valid file then a link", compress(concat({entry('F', "config.json", "{}"),
                                                    entry('L', "disk-aux.img", "", {strField("LNK", "..")})}))},
        // Many small blocks, so that the bad one is read while good ones
        // before it are still being decoded.
        {"bad block after good ones", [] {
             auto c = compress(entry('F', "disk.img", [] { auto t = text(40 << 16); return std::string(t.begin(), t.end()); }()),
                               1 << 16);
             size_t at = blockStarts(c).at(25);
             c.at(at + 16) ^= 0xff;  // the LZ4 stream's magic
             return c;
         }()},
        // Past the size from which files are written with direct I/O.
        {"bad block well inside a large file", [] {
             auto c = compress(entry('F', "disk.img", [] { auto t = text(100 << 16); return std::string(t.begin(), t.end()); }()),
                               1 << 16);
             size_t at = blockStarts(c).at(90);
             c.at(at + 16) ^= 0xff;
             return c;
         }()},
        {"cut inside a block header after good ones", [] {
             auto c = compress(entry('F', "disk.img", [] { auto t = text(40 << 16); return std::string(t.begin(), t.end()); }()),
                               1 << 16);
             c.resize(blockStarts(c).at(30) + 7);
             return c;
         }()},
    };

    const std::set<std::string> allowed = {"config.json", "disk.img", "disk-aux.img", "metadata.json"};
    for (int threads : {1, 8}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            tesk::test::TempDir tmp;
            fs::path dest = tmp / "a" / "dest";
            fs::create_directories(dest);
            fs::path sentinel = tmp / "a" / "escaped";
            writeFile(sentinel, {'s'});
            EXPECT_THROW(extract(c.container, dest, allowed, threads), ArchiveError);

            std::set<std::string> outside;
            for (auto& e : fs::recursive_directory_iterator(tmp.path())) {
                if (e.path().parent_path() != dest && e.path() != dest) outside.insert(e.path().string());
            }
            EXPECT_EQ(outside, (std::set<std::string>{(tmp / "a").string(), sentinel.string()}))
                << "outside the destination";
            EXPECT_EQ(readFile(sentinel), std::vector<uint8_t>{'s'});
            EXPECT_FALSE(fs::exists("/tmp/escaped-absolute"));
            for (auto& e : fs::directory_iterator(dest)) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << e.path();
                EXPECT_NE(e.path().filename(), "disk.img") << "partial file left behind";
            }
        }
    }
}

TEST(ArchiveFormat, UnexpectedRegularFilesAtTheTopAreSkipped) {
    tesk::test::TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    auto archive = compress(concat({entry('F', "config.json", "{}"), entry('F', "README.txt", "added by another tool"),
                                    entry('F', "disk.img", "disk")}));
    auto skipped = extract(archive, dest, std::set<std::string>{"config.json", "disk.img"});
    EXPECT_EQ(skipped, std::vector<std::string>{"README.txt"});
    EXPECT_FALSE(fs::exists(dest / "README.txt"));
    EXPECT_EQ(readFile(dest / "config.json"), (std::vector<uint8_t>{'{', '}'}));
    EXPECT_EQ(readFile(dest / "disk.img"), (std::vector<uint8_t>{'d', 'i', 's', 'k'}));
}

TEST(ArchiveFormat, ExtractionReplacesLinksInTheDestinationInsteadOfFollowingThem) {
    tesk::test::TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    fs::path victim = tmp / "victim";
    writeFile(victim, {'v'});
    fs::create_symlink(victim, dest / "disk.img");

    extract(compress(entry('F', "disk.img", "new")), dest);
    EXPECT_EQ(readFile(victim), std::vector<uint8_t>{'v'});
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "disk.img")));
    EXPECT_EQ(readFile(dest / "disk.img"), (std::vector<uint8_t>{'n', 'e', 'w'}));
    // Our own mode, whatever the entry says.
    auto withMode = entry('F', "config.json", "{}", {intField("MOD", 04777, '2')});
    extract(compress(withMode), dest);
    struct stat st {};
    ASSERT_EQ(::stat((dest / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(ArchiveFormat, ParallelBlocksKeepTheSingleThreadedBytes) {
    tesk::test::TempDir tmp;
    fs::path src = tmp / "bundle";
    fs::create_directories(src);
    // Holes, zero blocks that are not holes, text, noise and a short last block.
    makeSparse(src / "disk.img", 48ull << 20);
    {
        std::vector<uint8_t> mixed = text(3 * kBlock);
        auto random = noise(2 * kBlock + 4321, 5);
        mixed.insert(mixed.end(), kBlock, 0);
        mixed.insert(mixed.end(), random.begin(), random.end());
        writeFile(src / "disk-aux.img", mixed);
    }
    writeFile(src / "config.json", {'{', '}'});

    auto single = packDirectory(src, {}, 1);
    ASSERT_GT(blockStarts(single).size(), 16u);  // more than eight threads hold at once
    for (int threads : {2, 8, 0}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(packDirectory(src, {}, threads) == single);
    }
    // Small blocks: far more of them than fit in flight at once.
    auto small = text(300 << 10);
    small.resize(small.size() + (200 << 10), 0);
    auto moreNoise = noise(100 << 10, 6);
    small.insert(small.end(), moreNoise.begin(), moreNoise.end());
    auto smallSingle = compress(small, 4096, 1);
    EXPECT_TRUE(compress(small, 4096, 8) == smallSingle);

    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        fs::path dest = tmp / ("dest-" + std::to_string(threads));
        fs::create_directories(dest);
        extract(single, dest, std::nullopt, threads);
        for (const char* name : {"disk.img", "disk-aux.img", "config.json"}) {
            EXPECT_TRUE(sameContents(dest / name, src / name)) << name;
        }
        EXPECT_LT(allocatedBytes(dest / "disk.img"), 4ull << 20);
        EXPECT_LT(allocatedBytes(dest / "disk-aux.img"), fs::file_size(src / "disk-aux.img"));

        MemoryStream in(smallSingle);
        auto plain = decompressionStream(in, 0, threads);
        std::vector<uint8_t> back(small.size() + 1);
        EXPECT_EQ(plain->read(back.data(), back.size()), small.size());
        back.resize(small.size());
        EXPECT_TRUE(back == small);
    }
}

// Filled writes, as a file entry's data goes: pieces said to be zeros come
// out as the zeros written, on the caller's thread and on the workers alike,
// and a piece that cannot be filled fails the write with its own error once
// no worker is left filling (the filler lives only as long as the call).
TEST(ArchiveFormat, FilledWritesKeepTheBytesAndTheirFillersFailure) {
    std::vector<uint8_t> plain = text(kBlock / 3);
    for (int i = 0; i < 6; ++i) {
        auto part = i % 2 ? std::vector<uint8_t>(kBlock, 0) : noise(kBlock + 777 * i, 30 + i);
        plain.insert(plain.end(), part.begin(), part.end());
    }
    const uint64_t head = kBlock / 3;  // written the ordinary way first
    const uint64_t run = plain.size() - head;
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        MemoryStream out;
        auto compressed = compressionStream(out, ArchiveCompression::lz4, kBlock, ArchiveFlagDeduplicateData, threads);
        compressed->write(plain.data(), head);
        compressed->writeFilled(run, [&](uint8_t* into, uint64_t at, size_t n) {
            const uint8_t* from = plain.data() + head + at;
            if (std::all_of(from, from + n, [](uint8_t b) { return b == 0; })) return true;
            std::memcpy(into, from, n);
            return false;
        });
        compressed->close();
        EXPECT_TRUE(out.bytes == compress(plain, kBlock, 1));

        MemoryStream failed;
        auto failing = compressionStream(failed, ArchiveCompression::lz4, kBlock, ArchiveFlagDeduplicateData, threads);
        std::atomic<int> filling{0};
        try {
            failing->writeFilled(40 * kBlock, [&](uint8_t*, uint64_t at, size_t) {
                ++filling;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --filling;
                if (at >= 5 * kBlock) throw ArchiveError("cannot read the disk: Input/output error");
                return true;
            });
            ADD_FAILURE() << "the write succeeded";
        } catch (const ArchiveError& error) {
            EXPECT_STREQ(error.what(), "cannot read the disk: Input/output error");
        }
        EXPECT_EQ(filling.load(), 0);
    }
}

// Large files are written in page-aligned chunks past the entry headers,
// which do not fall on block boundaries: every kind of end and every mix of
// data and zeros must come back byte for byte, zeros as holes.
TEST(ArchiveFormat, LargeFilesKeepTheirBytesAndHolesWhateverTheirShape) {
    auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
    auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Shape {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t maxAllocated;  // what holes must keep free
    };
    std::vector<Shape> shapes = {
        {"one byte past a block", noise(kBlock + 1, 21), 2 * kBlock},
        {"just short of a block", noise(kBlock - 1, 22), 2 * kBlock},
        {"zeros that end inside a page", join({noise(kBlock, 23), zeros(kBlock + 100)}), kBlock + (64 << 10)},
        {"holes, then a short tail of data", join({zeros(3 * kBlock), noise(513, 24)}), 64 << 10},
        // Data first, so that the buffers hold old bytes where zeros go.
        {"data between runs of zero blocks",
         join({noise(2 * kBlock, 25), zeros(3 * kBlock), noise(kBlock / 3, 26), zeros(3 * kBlock), text(1000)}),
         3 * kBlock},
        {"zeros inside text", join({text(kBlock / 2), zeros(kBlock), text(kBlock / 2 + 7)}), kBlock + (64 << 10)},
        // A disk used for a while: pieces of data with holes between them
        // inside every block, none of them on a block boundary of the file.
        {"pieces of data between holes",
         join({noise(1 << 20, 27), zeros((1 << 20) + 100), text((1 << 20) - 100), zeros(1 << 20), noise(5000, 28),
               zeros(3000), text(4096), zeros(2 * kBlock + 12345), noise(1 << 20, 29)}),
         (3 << 20) + 5000 + 3000 + 4096 + (64 << 10)},
    };
    for (const auto& shape : shapes) {
        tesk::test::TempDir tmp;
        fs::path src = tmp / "src";
        fs::create_directories(src);
        writeFile(src / "config.json", {'{', '}'});
        writeFile(src / "disk.img", shape.bytes);
        auto archive = packDirectory(src);
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(shape.name) + ", threads " + std::to_string(threads));
            fs::path dest = tmp / ("dest-" + std::to_string(threads));
            fs::create_directories(dest);
            extract(archive, dest, std::nullopt, threads);
            EXPECT_EQ(fs::file_size(dest / "disk.img"), shape.bytes.size());
            EXPECT_TRUE(readFile(dest / "disk.img") == shape.bytes);
            EXPECT_LE(allocatedBytes(dest / "disk.img"), shape.maxAllocated);
            EXPECT_TRUE(readFile(dest / "config.json") == (std::vector<uint8_t>{'{', '}'}));
        }
    }
}

// The runs of zeros a decoded block holds come back as runs, not as bytes,
// whether or not they fill the block, with every byte of the stream in its
// place; so a fragmented disk's holes need no copying and no second look.
TEST(ArchiveFormat, RunsOfZerosInsideBlocksComeBackUncopied) {
    // Data, or a run of zeros of the given length.
    const std::vector<std::pair<std::vector<uint8_t>, size_t>> parts = {
        {noise(1 << 20, 51), 0}, {{}, (1 << 20) + 123}, {text(1 << 20), 0}, {{}, kBlock * 5 / 2},
        {noise(100, 52), 0},     {{}, 4095},            {text(7), 0},       {{}, 9000}};
    std::vector<uint8_t> plain;
    uint64_t wholeGrains = 0;  // at least this much comes back as runs
    for (const auto& [data, zeros] : parts) {
        if (zeros > 2 * 4096) wholeGrains += zeros - 2 * 4096;
        plain.insert(plain.end(), data.begin(), data.end());
        plain.insert(plain.end(), zeros, 0);
    }
    const auto container = compress(plain);
    for (int threads : {1, 8}) {
        for (size_t ask : {size_t(1) << 20, size_t(4096 + 7)}) {
            SCOPED_TRACE(std::to_string(threads) + " thread(s), reads of " + std::to_string(ask));
            MemoryStream in(container);
            auto stream = decompressionStream(in, 0, threads);
            std::vector<uint8_t> back;
            std::vector<uint8_t> piece(ask, 0xA5);
            uint64_t sparse = 0;
            for (;;) {
                bool isZeros = false;
                std::fill(piece.begin(), piece.end(), 0xA5);
                const size_t n = stream->readSparse(piece.data(), piece.size(), isZeros);
                if (n == 0) break;
                if (isZeros) {
                    // Left as it was.
                    EXPECT_EQ(piece[0], 0xA5);
                    back.insert(back.end(), n, 0);
                    sparse += n;
                } else {
                    back.insert(back.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
                }
            }
            EXPECT_TRUE(back == plain);
            EXPECT_GE(sparse, wholeGrains);
        }
    }
}

// Lent pieces are the stream's bytes in the stream's own memory. From where
// alignLent() was asked, each lies where a direct write of it to the same
// distance into a file takes it as it is, blocks decoded before the ask
// included, unless a borrower held the block then. What is held stays as it
// was while the stream goes on, and after it is gone.
TEST(ArchiveFormat, LentBytesLieAsDirectWritesNeedThemAndOutliveTheStream) {
    const size_t head = 1234;  // as an entry's header, before the file's data
    const std::vector<uint8_t> plain = concat({text(head), noise(kBlock, 61), std::vector<uint8_t>(2 * kBlock, 0),
                                               noise(1 << 20, 62), std::vector<uint8_t>((1 << 20) + 77, 0),
                                               text(3 * kBlock / 2), noise(999, 63)});
    const auto container = compress(plain);
    constexpr size_t align = ArchiveByteStream::kLendAlignment;
    for (int threads : {1, 8}) {
        for (bool holdFirst : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " thread(s)" + (holdFirst ? ", the first block held" : ""));
            MemoryStream in(container);
            auto stream = decompressionStream(in, 0, threads);
            std::vector<uint8_t> back(head);
            ASSERT_EQ(stream->read(back.data(), head), head);
            std::vector<ArchiveByteStream::Lent> held;
            if (holdFirst) held.push_back(stream->lend(64 << 10));
            uint64_t at = head + (holdFirst ? held[0].size : 0);
            if (holdFirst) back.insert(back.end(), held[0].data, held[0].data + held[0].size);
            const uint64_t anchor = at;
            stream->alignLent();
            for (;;) {
                ArchiveByteStream::Lent piece = stream->lend(SIZE_MAX);
                if (piece.size == 0) break;
                if (!piece.data) {
                    back.insert(back.end(), piece.size, 0);
                } else {
                    back.insert(back.end(), piece.data, piece.data + piece.size);
                    for (const auto& [from, n] : piece.zeroRuns) {
                        ASSERT_LE(from + n, piece.size);
                        EXPECT_TRUE(std::all_of(piece.data + from, piece.data + from + n, [](uint8_t b) { return b == 0; }));
                    }
                    // Said to be complete: each whole grain of zeros, as
                    // the bytes lie in memory, is in a run.
                    EXPECT_TRUE(piece.zerosComplete);
                    const size_t firstGrain = (align - reinterpret_cast<uintptr_t>(piece.data) % align) % align;
                    for (size_t g = firstGrain; g + align <= piece.size; g += align) {
                        if (!std::all_of(piece.data + g, piece.data + g + align, [](uint8_t b) { return b == 0; })) continue;
                        const bool inRun = std::any_of(piece.zeroRuns.begin(), piece.zeroRuns.end(), [&](const auto& run) {
                            return run.first <= g && g + align <= run.first + run.second;
                        });
                        EXPECT_TRUE(inRun) << "grain at " << at + g;
                    }
                    if (!(holdFirst && at < kBlock)) {
                        EXPECT_EQ((reinterpret_cast<uintptr_t>(piece.data) - (at - anchor)) % align, 0u) << "at " << at;
                    }
                }
                piece.zeroRuns.clear();
                held.push_back(std::move(piece));
                at += held.back().size;
            }
            EXPECT_TRUE(back == plain);
            // The end stays the end, however it is asked for.
            uint8_t after[16];
            bool zeros = false;
            EXPECT_EQ(stream->lend(SIZE_MAX).size, 0u);
            EXPECT_EQ(stream->read(after, sizeof after), 0u);
            EXPECT_EQ(stream->readSparse(after, sizeof after, zeros), 0u);
            stream.reset();
            at = head;
            for (const auto& piece : held) {
                if (piece.data) {
                    EXPECT_EQ(std::memcmp(piece.data, plain.data() + at, piece.size), 0) << "at " << at;
                }
                at += piece.size;
            }
        }
    }
}

// Once aligned, a grain that two blocks share is lent whole with the second
// block, so that it can be written direct: every piece with data ends on a
// grain unless the caller asked for no more, the stream ends or a hole
// follows. Asking beyond the end still gives every byte, then the end.
TEST(ArchiveFormat, AGrainTwoBlocksShareIsLentWholeWithTheSecond) {
    const size_t head = 1234;  // as an entry's header: every block ends inside a grain
    constexpr size_t align = ArchiveByteStream::kLendAlignment;
    struct Case {
        const char* name;
        std::vector<uint8_t> data;  // after the head
        uint64_t ask;               // the blob's length the reader asks for, from the anchor
    };
    const std::vector<Case> cases = {
        {"stored blocks", noise(3 * kBlock, 71), 3 * kBlock},
        {"compressed blocks", text(3 * kBlock), 3 * kBlock},
        {"compressed then stored", concat({text(kBlock), noise(2 * kBlock, 72)}), 3 * kBlock},
        {"zeros across the seam", concat({noise(kBlock - head - 100, 73), std::vector<uint8_t>(5000, 0), noise(kBlock, 74)}),
         2 * kBlock - head + 4900},
        {"data then holes then data",
         concat({noise(kBlock, 75), std::vector<uint8_t>(3 * kBlock, 0), text(kBlock)}), 5 * kBlock},
        {"the blob ends at a block's end", noise(2 * kBlock, 76), kBlock - head},
        {"the archive ends short of the blob", noise(2 * kBlock + 999, 77), 4 * kBlock},
    };
    for (int threads : {1, 8}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " thread(s)");
            const std::vector<uint8_t> plain = concat({text(head), c.data});
            MemoryStream in(compress(plain));
            auto stream = decompressionStream(in, 0, threads);
            std::vector<uint8_t> back(head);
            ASSERT_EQ(stream->read(back.data(), head), head);
            stream->alignLent();
            const uint64_t want = std::min<uint64_t>(c.ask, c.data.size());
            std::vector<ArchiveByteStream::Lent> held;
            uint64_t at = 0;  // from the anchor
            while (at < c.ask) {
                ArchiveByteStream::Lent piece = stream->lend(static_cast<size_t>(c.ask - at));
                if (piece.size == 0) break;
                ASSERT_LE(at + piece.size, want);
                const bool last = at + piece.size == want;
                if (!piece.data) {
                    back.insert(back.end(), piece.size, 0);
                } else {
                    back.insert(back.end(), piece.data, piece.data + piece.size);
                    EXPECT_EQ((reinterpret_cast<uintptr_t>(piece.data) - at) % align, 0u) << "at " << at;
                    EXPECT_TRUE(piece.zerosComplete);
                    const uint64_t end = at + piece.size;
                    const bool holeNext = end < plain.size() - head &&
                                          std::all_of(plain.begin() + static_cast<std::ptrdiff_t>(head + end),
                                                      plain.begin() + static_cast<std::ptrdiff_t>(
                                                                          std::min<uint64_t>(head + end + kBlock, plain.size())),
                                                      [](uint8_t b) { return b == 0; });
                    if (!last && !holeNext) {
                        EXPECT_EQ(end % align, 0u) << "a piece ends inside a grain at " << end;
                    }
                }
                at += piece.size;
                held.push_back(std::move(piece));
            }
            EXPECT_EQ(at, want);
            ASSERT_EQ(back.size(), head + want);
            EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin()));
            if (c.ask > c.data.size()) {
                EXPECT_EQ(stream->lend(SIZE_MAX).size, 0u);
            }
        }
    }
}

// Large block buffers start on a huge-page boundary, whatever their size, and
// give back all they mapped: a server codes archives for as long as it runs.
TEST(ArchiveFormat, BlockBuffersStartOnAHugePageAndGiveBackAllTheyMap) {
    auto mappedBytes = [] {
        std::ifstream maps("/proc/self/maps");
        uint64_t total = 0;
        for (std::string line; std::getline(maps, line);) {
            uint64_t from = 0, to = 0;
            if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) total += to - from;
        }
        return total;
    };
    constexpr size_t huge = 2u << 20;
    for (size_t size : {size_t(4) << 20, (size_t(4) << 20) + 4096, archiveLZ4BlockBound(size_t(4) << 20),
                        (size_t(2) << 20) + 1}) {
        SCOPED_TRACE(size);
        const uint64_t before = mappedBytes();
        for (int i = 0; i < 100; ++i) {
            archive_buffers::BlockBytes bytes;
            bytes.resize(size);
            bytes[0] = bytes[size - 1] = 1;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % huge, 0u);
        }
        EXPECT_LE(mappedBytes(), before + huge);
    }
}

// An archive the caller holds open is read from its start by position: the
// caller's descriptor stays open and its offset where it was, whatever it was.
TEST(ArchiveFormat, AStreamAtADescriptorReadsFromTheStartAndLeavesItsOffset) {
    tesk::test::TempDir tmp;
    const auto bytes = noise(3 * kBlock + 17, 61);
    writeFile(tmp / "image.aar", bytes);
    int fd = ::open((tmp / "image.aar").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 12345, SEEK_SET), 12345);
    {
        auto stream = fileReadStreamAt(fd, "image.aar");
        ASSERT_TRUE(stream);
        std::vector<uint8_t> back(bytes.size() + 1);
        size_t done = 0;
        while (size_t n = stream->read(back.data() + done, std::min<size_t>(1 << 20, back.size() - done))) done += n;
        back.resize(done);
        EXPECT_TRUE(back == bytes);
        stream->close();
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 12345);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    ::close(fd);
}

// The file is written on a thread of its own: when a write fails there, the
// extraction must fail too, neither hang nor report success, and leave no
// partial file. The file size limit of a child process makes the write fail.
TEST(ArchiveFormat, AFailingWriteFailsTheExtractionAndRemovesThePartialFile) {
    // The disk's pieces start half a block into the container's blocks,
    // after the auxiliary disk, and go to its writers in turn.
    struct Case {
        const char* name;
        uint64_t size;
        uint64_t limit;
    };
    const Case cases[] = {
        {"a write well inside the file", 6 * kBlock + 99, 2 * kBlock + 4096},
        {"only the last piece's write, its writer's last", 5 * kBlock + 99, 5 * kBlock + 50},
    };
    for (const auto& c : cases) {
        tesk::test::TempDir tmp;
        fs::path src = tmp / "src";
        fs::create_directories(src);
        auto data = noise(c.size, 31);
        writeFile(src / "disk.img", data);
        writeFile(src / "disk-aux.img", text(kBlock / 2));
        auto archive = packDirectory(src);

        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            fs::path dest = tmp / ("dest-" + std::to_string(threads));
            fs::create_directories(dest);
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit {};
                limit.rlim_cur = limit.rlim_max = c.limit;
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
                int status = 11;  // extracted in spite of the limit
                try {
                    extract(archive, dest, std::nullopt, threads);
                } catch (const ArchiveError& e) {
                    status = std::string(e.what()).find("cannot write") == std::string::npos ? 12 : 0;
                } catch (...) {
                    status = 13;
                }
                if (status == 0 && fs::exists(dest / "disk.img")) status = 14;
                ::_exit(status);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
            // What came before the failing file is complete.
            EXPECT_TRUE(readFile(dest / "disk-aux.img") == text(kBlock / 2));
        }
    }
}

// An archive file is written on a thread of its own, in large aligned
// pieces: written in uneven pieces it holds exactly the bytes given, and a
// write that fails there fails the stream, by the time it is closed at the
// latest, rather than hanging or passing. The file size limit of a child
// process makes the write fail.
TEST(ArchiveFormat, TheArchiveFileStreamWritesWhatItIsGivenOrFails) {
    tesk::test::TempDir tmp;
    auto data = noise(3 * kBlock + 4097, 41);
    for (size_t piece : {size_t(1) << 20, size_t(4093), size_t(kBlock + 1), data.size()}) {
        SCOPED_TRACE(piece);
        const fs::path file = tmp / "archive";
        auto stream = openFileWriteStream(file, 0644);
        ASSERT_TRUE(stream);
        for (size_t at = 0; at < data.size(); at += piece) stream->write(data.data() + at, std::min(piece, data.size() - at));
        stream->close();
        EXPECT_TRUE(readFile(file) == data);
        EXPECT_THROW(stream->write(data.data(), 1), ArchiveError);
    }

    const fs::path limited = tmp / "limited";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = kBlock + 4096;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        int status = 11;  // written in spite of the limit
        try {
            auto stream = openFileWriteStream(limited, 0644);
            if (!stream) ::_exit(12);
            stream->write(data.data(), data.size());
            stream->close();
        } catch (const ArchiveError& e) {
            status = std::string(e.what()).find("write failed on " + limited.string()) == std::string::npos ? 13 : 0;
        } catch (...) {
            status = 14;
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ArchiveFormat, ParallelCodersHoldOnlyAFewBlocksAndKeepTheirOrder) {
    constexpr size_t block = 1 << 16;
    const int threads = 4;
    const size_t ahead = 2 * threads;  // blocks in flight beside the caller's own
    auto plain = noise(64 * block, 11);  // stored as is: every block takes 16 + block bytes
    auto blocksIn = [&](const MemoryStream& s) { return s.bytes.size() < 12 ? 0 : (s.bytes.size() - 12) / (16 + block); };

    // Writing: output keeps up with the input instead of piling up in memory.
    MemoryStream out;
    auto compressed = compressionStream(out, ArchiveCompression::lz4, block, 0, threads);
    for (size_t i = 0; i < plain.size() / block; ++i) {
        compressed->write(plain.data() + i * block, block);
        EXPECT_GE(blocksIn(out) + ahead, i + 1) << "after block " << i;
    }
    compressed->close();
    EXPECT_TRUE(out.bytes == compress(plain, block, 1));

    // Reading: ahead of the reader by a few blocks only; a bad block fails
    // the read that reaches it, after every byte before it.
    std::vector<uint8_t> archive = out.bytes;
    size_t bad = 40;
    archive.at(blockStarts(archive).at(bad) + 8) = 0xff;  // stored size beyond the plain size
    MemoryStream in(archive);
    auto decoded = decompressionStream(in, 0, threads);
    std::vector<uint8_t> got(block);
    size_t delivered = 0;
    try {
        for (;;) {
            size_t n = decoded->read(got.data(), 4096);  // ends on block boundaries
            ASSERT_GT(n, 0u);
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n), plain.begin() + static_cast<long>(delivered)));
            delivered += n;
            size_t blocksRead = in.position < 12 ? 0 : (in.position - 12) / (16 + block);
            EXPECT_LE(blocksRead, (delivered + block - 1) / block + ahead) << "read ahead at " << delivered;
        }
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("stored size"), std::string::npos) << e.what();
    }
    EXPECT_EQ(delivered, bad * block);
    EXPECT_THROW(decoded->read(got.data(), 1), ArchiveError);
}

TEST(ArchiveFormat, BlockCodecMatchesTheLZ4StreamOfTheCompressionLayer) {
    LZ4StreamEncoder::Options linked;
    linked.blockSize = 64 * 1024;
    linked.linkBlocks = true;
    auto mixed = text(3 << 20);
    auto random = noise(1 << 20, 8);
    std::copy(random.begin(), random.end(), mixed.begin() + (1 << 20));
    struct Case {
        const char* name;
        std::vector<uint8_t> plain;
    };
    std::vector<Case> cases = {
        {"one byte", {'x'}},
        {"one piece exactly", text(64 << 10)},
        {"one piece and a byte", text((64 << 10) + 1)},
        {"text block", text(kBlock)},
        {"zero block", std::vector<uint8_t>(kBlock, 0)},
        {"noise", noise(kBlock, 4)},
        {"noise inside text", mixed},
        {"larger than the usual block", text(kBlock + 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reference = LZ4StreamEncoder::encode(c.plain.data(), c.plain.size(), linked);
        std::vector<uint8_t> ours;
        bool smaller = archiveEncodeLZ4Block(c.plain.data(), c.plain.size(), ours);
        EXPECT_EQ(smaller, reference.size() < c.plain.size());
        if (smaller) {
            EXPECT_TRUE(ours == reference);
        }
        // Streams that refer back across pieces and stored pieces decode.
        std::vector<uint8_t> back(c.plain.size());
        archiveDecodeLZ4Block(reference.data(), reference.size(), back.data(), back.size());
        EXPECT_TRUE(back == c.plain);
    }

    auto stream = LZ4StreamEncoder::encode(mixed.data(), mixed.size(), linked);
    std::vector<uint8_t> out(mixed.size());
    auto damaged = [&](auto change) {
        auto bytes = stream;
        change(bytes);
        return bytes;
    };
    std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"no end marker", damaged([](auto& b) { b.resize(b.size() - 4); })},
        {"bytes after the end marker", damaged([](auto& b) { b.push_back(0); })},
        {"bad magic", damaged([](auto& b) { b[0] ^= 0xff; })},
        {"piece beyond the input", damaged([](auto& b) { b[11] = 0x7f; })},
        {"corrupt piece", damaged([](auto& b) { std::fill(b.begin() + 12, b.begin() + 40, 0xff); })},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        EXPECT_THROW(archiveDecodeLZ4Block(bytes.data(), bytes.size(), out.data(), out.size()), ArchiveError);
    }
    EXPECT_THROW(archiveDecodeLZ4Block(stream.data(), stream.size(), out.data(), out.size() - 1), ArchiveError);
    out.resize(mixed.size() + 1);
    EXPECT_THROW(archiveDecodeLZ4Block(stream.data(), stream.size(), out.data(), out.size()), ArchiveError);
}
