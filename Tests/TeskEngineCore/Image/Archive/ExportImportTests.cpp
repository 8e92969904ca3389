// Export of a bundle to an archive directory and import back, with versions,
// staging, locks, legacy directories and damaged archives.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "Platform/AppleArchive/AppleArchive.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/VM/CodingSupport.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMProperties.hpp"

namespace fs = std::filesystem;
using namespace tesk;
using tesk::test::readFile;
using tesk::test::writeFile;

namespace {

constexpr uint64_t kDiskSize = 32ull << 20;

uint64_t allocated(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string configWithVersion(std::optional<std::string> version) {
    ImageConfiguration config;
    config.version = std::move(version);
    return config.encoded();
}

// Compares in pieces: disk images are too large for readFile's strings.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    std::vector<char> bx(1 << 20), by(1 << 20);
    while (x && y) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
    return !x && !y;
}

std::string readImageVersionText(const fs::path& bundle) {
    return ImageVersion(bundle / "config.json").version.value_or("");
}

std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

class ExportImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(store / "image");
        fs::create_directories(store / "tmp");
        fs::create_directories(store / "data");
        cache = std::make_shared<ImageCacheManager>(
            StoreDirectories{.image = store / "image", .tmp = store / "tmp", .data = store / "data"}, nullptr);
    }

    ImageBundle bundleAt(const fs::path& dir) { return ImageBundle(dir, cache); }

    // The four bundle files, the disk sparse with a little data.
    void makeBundle(const fs::path& dir, std::optional<std::string> version, char fill = 'd') {
        fs::create_directories(dir);
        writeFile(dir / "config.json", configWithVersion(std::move(version)));
        writeFile(dir / "metadata.json", R"({"hardwareModel":"aGF3","machineIdentifier":"bWlk"})");
        writeFile(dir / "disk-aux.img", std::string(100000, 'a'));
        int fd = ::open((dir / "disk.img").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDiskSize)), 0);
        std::string data(8192, fill);
        ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }

    fs::path exportOf(const fs::path& bundleDir, const std::string& name) {
        fs::path out = root / name;
        testing::internal::CaptureStdout();
        ImageArchive::exportBundle(bundleAt(bundleDir), out);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "packing ...\n");
        return out;
    }

    // stdout of the import (also in lastOutput, kept when it fails).
    std::string importInto(const fs::path& bundleDir, const fs::path& from) {
        testing::internal::CaptureStdout();
        try {
            ImageArchive::importBundle(bundleAt(bundleDir), from);
        } catch (...) {
            lastOutput = testing::internal::GetCapturedStdout();
            throw;
        }
        lastOutput = testing::internal::GetCapturedStdout();
        return lastOutput;
    }

    std::string lastOutput;

    tesk::test::TempDir root;
    fs::path store = root / "store";
    std::shared_ptr<ImageCacheManager> cache;
};

}  // namespace

TEST_F(ExportImportTest, ExportThenImportRoundTripsTheBundleAndKeepsTheDiskSparse) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v1");
    // Stray files beside the bundle's own never reach the archive.
    fs::create_directories(source / ".cache" / "sha256:abc");
    writeFile(source / ".cache" / "sha256:abc" / "disk.img", "cached");
    writeFile(source / "stray.txt", "stray");
    writeFile(source / "image.aar", "an older archive");

    fs::path exported = root / "exported";
    fs::create_directories(exported);
    writeFile(exported / "other.txt", "keep me");
    writeFile(exported / "manifest.json", "stale");
    exportOf(source, "exported");
    exportOf(source, "exported");  // again: replaces, keeps foreign files
    EXPECT_EQ(names(exported), (std::set<std::string>{"image.aar", "config.json", "manifest.json", "other.txt"}));
    EXPECT_EQ(readFile(exported / "other.txt"), "keep me");
    EXPECT_EQ(readFile(exported / "config.json"), readFile(source / "config.json"));
    EXPECT_EQ(fs::status(exported / "image.aar").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    auto manifest = ImageArchiveManifest::read(exported / "manifest.json");
    EXPECT_EQ(manifest.diskSizeFull, static_cast<int64_t>(kDiskSize));
    EXPECT_EQ(manifest.diskSizeArchived, static_cast<int64_t>(fs::file_size(exported / "image.aar")));
    EXPECT_EQ(manifest.diskUsage, static_cast<int64_t>(allocated(source / "disk.img")));
    EXPECT_LT(manifest.diskUsage, manifest.diskSizeFull / 4);

    // Exactly the four bundle files, each once.
    {
        auto file = platform::openFileStream(exported / "image.aar", O_RDONLY, 0);
        ASSERT_TRUE(file);
        auto plain = platform::decompressionStream(*file, 0);
        platform::ArchiveDecodeStream decoder(*plain, 0);
        std::multiset<std::string> paths;
        while (auto header = decoder.readHeader()) paths.insert(header->field("PAT")->string);
        EXPECT_EQ(paths, (std::multiset<std::string>{"config.json", "disk-aux.img", "disk.img", "metadata.json"}));
    }

    fs::path imported = store / "image" / "imported";
    EXPECT_EQ(importInto(imported, exported), "unpacking ...\n");
    for (const char* name : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
        EXPECT_TRUE(sameFile(imported / name, source / name)) << name;
    }
    EXPECT_EQ(names(imported), (std::set<std::string>{"config.json", "metadata.json", "disk-aux.img", "disk.img"}));
    EXPECT_LT(allocated(imported / "disk.img"), kDiskSize / 4);
    EXPECT_TRUE(names(store / "tmp").empty()) << "import staging left behind";
}

// Whom an import stages for is the store's to say, not the thread's: a root
// import working as the process places the bundle of the user the store
// serves.
TEST_F(ExportImportTest, ARootImportPlacesTheBundleOfTheUserTheStoreServes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    tesk::test::SystemUser user("teskimp");
    ASSERT_TRUE(user.ok());
    fs::path source = store / "image" / "source";
    makeBundle(source, "v1");
    exportOf(source, "exported");
    cache = std::make_shared<ImageCacheManager>(
        StoreDirectories{.image = store / "image", .tmp = store / "tmp", .data = store / "data"}, nullptr,
        user.name());
    importInto(store / "image" / "imported", root / "exported");
    struct stat st {};
    ASSERT_EQ(::lstat((store / "image" / "imported").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(st.st_gid, user.gid());
}

TEST_F(ExportImportTest, ImportComparesVersionsBeforeTouchingTheBundle) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    fs::path unversionedSource = root / "unversioned";
    makeBundle(unversionedSource, std::nullopt, 'u');
    fs::path exportedUnversioned = exportOf(unversionedSource, "exported-unversioned");

    struct Case {
        const char* name;
        std::optional<std::string> existingVersion;  // nullopt: no version in the existing config
        bool existingValid;
        fs::path from;
        std::string output;  // with BUNDLE for the bundle's path
        bool imported;
    };
    std::vector<Case> cases = {
        {"same version, valid bundle", "v2", true, exported, "image file://" + exported.string() + "/ already imported\n",
         false},
        {"same version, incomplete bundle", "v2", false, exported, "unpacking ...\n", true},
        {"other version", "v1", true, exported,
         "unpacking ...\nRemoving image BUNDLE because versions differ: srcVersion (v2) != dstVersion (v1)\n", true},
        {"existing bundle without version", std::nullopt, true, exported, "unpacking ...\n", true},
        {"source without version", "v1", true, exportedUnversioned,
         "unpacking ...\nRemoving image BUNDLE because versions differ: srcVersion (nil) != dstVersion (v1)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path bundle = store / "image" / "target";
        fs::remove_all(bundle);
        makeBundle(bundle, c.existingVersion, 'o');
        // A whole image may hold more than its files (a push's cache);
        // an incomplete one holds bundle files alone.
        if (!c.existingValid) fs::remove(bundle / "metadata.json");
        if (c.existingValid) fs::create_directories(bundle / ".cache");
        fs::copy_file(bundle / "disk.img", root / "old-disk.img", fs::copy_options::overwrite_existing);

        std::string expected = c.output;
        if (auto at = expected.find("BUNDLE"); at != std::string::npos) expected.replace(at, 6, bundle.string());
        EXPECT_EQ(importInto(bundle, c.from), expected);
        // Replaced whole, never filled: nothing of the old directory stays.
        EXPECT_EQ(fs::exists(bundle / ".cache"), c.existingValid && !c.imported);
        if (c.imported) {
            EXPECT_EQ(readFile(bundle / "config.json"), readFile(c.from / "config.json"));
            EXPECT_TRUE(sameFile(bundle / "disk.img", (c.from == exported ? source : unversionedSource) / "disk.img"));
            EXPECT_TRUE(fs::exists(bundle / "metadata.json"));
        } else {
            EXPECT_TRUE(sameFile(bundle / "disk.img", root / "old-disk.img"));
        }
        EXPECT_TRUE(names(store / "tmp").empty());
    }
}

TEST_F(ExportImportTest, FailedImportsKeepTheExistingBundle) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path good = exportOf(source, "good");

    fs::path noConfig = root / "no-config";
    fs::create_directories(noConfig);
    fs::copy_file(good / "image.aar", noConfig / "image.aar");

    // An archive whose first entry is fine and whose second escapes.
    fs::path hostile = root / "hostile";
    fs::create_directories(hostile);
    writeFile(hostile / "config.json", configWithVersion("v3"));
    {
        auto file = platform::openFileStream(hostile / "image.aar", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto compressed = platform::compressionStream(*file, platform::ArchiveCompression::lz4, 1 << 22, 0);
        platform::ArchiveEncodeStream encoder(*compressed, 0);
        for (const char* path : {"disk.img", "../disk.img"}) {
            platform::ArchiveHeader h;
            h.fields.resize(3);
            h.fields[0].key = "TYP", h.fields[0].subtype = '1', h.fields[0].integer = 'F';
            h.fields[1].key = "PAT", h.fields[1].subtype = 'P', h.fields[1].string = path;
            h.fields[2].key = "DAT", h.fields[2].subtype = 'B', h.fields[2].integer = 4;
            encoder.writeHeader(h);
            encoder.writeBlobData(reinterpret_cast<const uint8_t*>("evil"), 4);
        }
        compressed->close();
        file->close();
    }

    fs::path truncated = root / "truncated";
    fs::create_directories(truncated);
    fs::copy_file(good / "config.json", truncated / "config.json");
    writeFile(truncated / "config.json", configWithVersion("v4"));
    std::string archive = readFile(good / "image.aar");
    writeFile(truncated / "image.aar", archive.substr(0, archive.size() / 2));

    // Archives that unpack without an error but yield no whole bundle, each
    // beside a configuration of another version than the image's.
    auto partialExport = [&](const char* name, std::vector<const char*> entries) {
        fs::path dir = root / name;
        fs::create_directories(dir);
        writeFile(dir / "config.json", configWithVersion(std::string("v-") + name));
        ImageArchive::write(dir / "image.aar", [&](platform::ArchiveEncodeStream& encoder,
                                                   const platform::ArchiveFieldKeySet& keys) {
            for (const char* entry : entries) encoder.writeFileEntry(source / entry, entry, keys);
        });
        return dir;
    };
    fs::path headerOnly = root / "header-only";
    fs::create_directories(headerOnly);
    writeFile(headerOnly / "config.json", configWithVersion("v5"));
    writeFile(headerOnly / "image.aar", archive.substr(0, 12));
    // A plain directory of the current form without metadata.json.
    fs::path noMetadata = root / "no-metadata";
    fs::create_directories(noMetadata);
    writeFile(noMetadata / "config.json", configWithVersion("v6"));
    fs::copy_file(source / "disk.img", noMetadata / "disk.img");
    fs::copy_file(source / "disk-aux.img", noMetadata / "disk-aux.img");

    struct Case {
        const char* name;
        fs::path from;
        std::string message;  // empty: any archive error
    };
    std::vector<Case> cases = {
        {"missing source", root / "nowhere", "Image " + (root / "nowhere").string() + " does not exist"},
        {"archive without config", noConfig, "Invalid image bundle"},
        {"hostile archive", hostile, ""},
        {"truncated archive", truncated, ""},
        {"archive cut after its header", headerOnly, "Invalid image bundle"},
        {"archive of disk-aux.img and metadata.json only",
         partialExport("aux-and-metadata", {"disk-aux.img", "metadata.json"}), "Invalid image bundle"},
        {"archive without disk-aux.img", partialExport("no-aux", {"disk.img", "metadata.json"}),
         "Invalid image bundle"},
        {"directory without metadata.json", noMetadata, "Invalid image bundle"},
    };
    fs::path bundle = store / "image" / "target";
    makeBundle(bundle, "v1", 'o');
    fs::create_directories(root / "before");
    for (const char* name : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
        fs::copy_file(bundle / name, root / "before" / name);
    }
    const fs::path fresh = store / "image" / "fresh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Over the image of another version, and into a name that is free.
        for (const fs::path& into : {bundle, fresh}) {
            SCOPED_TRACE(into.filename().string());
            try {
                importInto(into, c.from);
                ADD_FAILURE() << "import succeeded";
            } catch (const TeskEngineError& e) {
                EXPECT_EQ(e.errorMessage(), c.message);
            } catch (const platform::ArchiveError& e) {
                EXPECT_EQ(c.message, "") << e.what();
            }
            // The old image was kept: nothing says it was removed.
            EXPECT_EQ(lastOutput.find("Removing image"), std::string::npos) << lastOutput;
            EXPECT_TRUE(names(store / "tmp").empty());
        }
        for (const char* name : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            EXPECT_TRUE(sameFile(bundle / name, root / "before" / name)) << name;
        }
        EXPECT_EQ(names(bundle), (std::set<std::string>{"config.json", "metadata.json", "disk-aux.img", "disk.img"}));
        EXPECT_FALSE(fs::exists(fresh)) << "a failed import left something at a free name";
        EXPECT_FALSE(fs::exists(root / "disk.img"));
    }
}

TEST_F(ExportImportTest, RunningImportLocksItsStagingAndDotDotSourcesStayInside) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v1");
    fs::path exported = exportOf(source, "exported");
    fs::create_directories(exported / "child");

    fs::path bundle = store / "image" / "target";
    fs::path lock = ImageArchive::importLockFile(store / "tmp", bundle);
    {
        // Another open file description stands for another import.
        FileDescriptor held(::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(held);
        ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        try {
            importInto(bundle, exported);
            ADD_FAILURE() << "import ran beside a running one";
        } catch (const ImageLockError& e) {
            EXPECT_EQ(e.errorMessage(), "Image is already being imported");
        }
        EXPECT_TRUE(fs::is_regular_file(lock)) << "the running import's lock was removed";
        EXPECT_FALSE(fs::exists(bundle / "disk.img"));
        EXPECT_EQ(names(store / "tmp"), std::set<std::string>{lock.filename().string()});
    }
    fs::remove(lock);

    // A source spelled with "..": the staging name does not come from it.
    EXPECT_EQ(importInto(bundle, exported / "child" / ".."), "unpacking ...\n");
    EXPECT_TRUE(sameFile(bundle / "disk.img", source / "disk.img"));
    EXPECT_EQ(names(store / "tmp"), std::set<std::string>{});
    EXPECT_EQ(names(store), (std::set<std::string>{"data", "image", "tmp"}));
}

TEST_F(ExportImportTest, LegacyDirectoryImportsItsThreeFilesAsAWholeBundle) {
    fs::path legacy = root / "legacy";
    fs::create_directories(legacy);
    VMProperties props;
    props.hardwareModel = {1, 2, 3};
    writeFile(legacy / "config.json", props.encoded());
    writeFile(legacy / "disk.img", std::string(5000, 'L'));
    writeFile(legacy / "disk-aux.img", "aux");

    fs::path bundle = store / "image" / "legacy-import";
    EXPECT_EQ(importInto(bundle, legacy), "");
    // Split on the way in: a whole bundle of the current form.
    EXPECT_EQ(names(bundle), (std::set<std::string>{"config.json", "metadata.json", "disk.img", "disk-aux.img"}));
    for (const char* name : {"disk.img", "disk-aux.img"}) {
        EXPECT_EQ(readFile(bundle / name), readFile(legacy / name)) << name;
    }
    EXPECT_TRUE(coding::decodedAs<ImageConfiguration>(readFile(bundle / "config.json")));
    EXPECT_EQ(ImageMetadata::read(bundle / "metadata.json").hardwareModel, props.hardwareModel);
    EXPECT_TRUE(bundleAt(bundle).isValidBundle());

    // A legacy directory without its disk: two failed attempts, then "Corrupted image".
    fs::path broken = root / "broken";
    fs::create_directories(broken);
    writeFile(broken / "config.json", props.encoded());
    fs::path other = store / "image" / "other";
    testing::internal::CaptureStdout();
    try {
        ImageArchive::importBundle(bundleAt(other), broken);
        ADD_FAILURE() << "import succeeded";
    } catch (const ImageBundleError& e) {
        EXPECT_EQ(e.errorMessage(), "Corrupted image");
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Attempt 1 failed to copy file: "), std::string::npos) << out;
    EXPECT_NE(out.find("Attempt 2 failed to copy file: "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(other));
}

// Whatever another import (or the machine user) put at the name between the
// import's decision and its placing is refused, never filled or removed.
TEST_F(ExportImportTest, AnImagePlacedAtTheNameMeanwhileIsNeitherFilledNorRemoved) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    for (bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over an image of another version" : "into a free name");
        fs::path bundle = store / "image" / (replacing ? "taken-old" : "taken-free");
        if (replacing) makeBundle(bundle, "v1", 'o');
        ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
            if (step != "place") return;
            fs::remove_all(bundle);
            fs::create_directories(bundle);
            writeFile(bundle / "marker", "theirs");
        });
        EXPECT_THROW(importInto(bundle, exported), std::exception);
        ImageArchive::setImportStepHookForTesting(nullptr);
        EXPECT_EQ(names(bundle), std::set<std::string>{"marker"});
        EXPECT_EQ(readFile(bundle / "marker"), "theirs");
    }
}

// What is put in place of the image the placing checked, between its check
// and its exchange, is no image it checked: the exchange takes it out only
// to put it back at once, the import is refused, and nothing of it or of the
// image moved away is removed.
TEST_F(ExportImportTest, WhatTakesThePlaceOfTheCheckedImageIsPutBackAndTheImportRefused) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    const fs::path bundle = store / "image" / "target", away = store / "image" / "away";
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    struct Case {
        const char* name;
        std::function<void()> putInPlace;
        std::set<std::string> left;  // what the name holds after the import
    };
    const std::set<std::string> bundleFiles{"config.json", "metadata.json", "disk-aux.img", "disk.img"};
    const std::vector<Case> cases = {
        {"a directory holding a file",
         [&] {
             fs::create_directory(bundle);
             writeFile(bundle / "keep", "theirs");
         },
         {"keep"}},
        {"another whole image", [&] { makeBundle(bundle, "v3", 't'); }, bundleFiles},
        {"a link to a directory",
         [&] {
             fs::create_directories(root / "elsewhere");
             writeFile(root / "elsewhere" / "keep", "theirs");
             fs::create_directory_symlink(root / "elsewhere", bundle);
         },
         {"keep"}},
        {"nothing", [] {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {bundle, away}) fs::remove_all(p);
        makeBundle(bundle, "v1", 'o');
        fs::copy_file(bundle / "disk.img", root / "old-disk.img", fs::copy_options::overwrite_existing);
        ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
            if (step != "checked") return;
            fs::rename(bundle, away);
            c.putInPlace();
        });
        try {
            importInto(bundle, exported);
            ADD_FAILURE() << "imported over what it did not check";
        } catch (const ImageBundleError& e) {
            EXPECT_EQ(e.errorMessage(), "Image " + bundle.string() + " exists");
        }
        ImageArchive::setImportStepHookForTesting(nullptr);
        EXPECT_EQ(lastOutput.find("Removing image"), std::string::npos) << lastOutput;
        EXPECT_EQ(names(bundle), c.left);
        if (c.left.count("keep")) {
            EXPECT_EQ(readFile(bundle / "keep"), "theirs");
        }
        if (c.left == bundleFiles) {
            EXPECT_EQ(readImageVersionText(bundle), "v3");
        }
        EXPECT_EQ(readImageVersionText(away), "v1");
        EXPECT_TRUE(sameFile(away / "disk.img", root / "old-disk.img"));
        // Nothing set aside beside them either.
        std::set<std::string> images{".cache.lock", "source", "away"};
        if (!c.left.empty()) images.insert("target");
        EXPECT_EQ(names(store / "image"), images);
        EXPECT_TRUE(names(store / "tmp").empty());
    }
}

// A failure right before or right after the one rename that places the
// staged bundle: the name holds the old whole image or the new whole one.
TEST_F(ExportImportTest, AFailureAroundThePlacingRenameLeavesOneWholeImageAtTheName) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    fs::path bundle = store / "image" / "target";
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    for (const std::string failing : {"place", "placed"}) {
        SCOPED_TRACE(failing);
        fs::remove_all(bundle);
        makeBundle(bundle, "v1", 'o');
        fs::copy_file(bundle / "disk.img", root / "old-disk.img", fs::copy_options::overwrite_existing);
        ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
            if (step == failing) throw std::runtime_error("injected " + step + " failure");
        });
        EXPECT_THROW(importInto(bundle, exported), std::runtime_error);
        ImageArchive::setImportStepHookForTesting(nullptr);
        EXPECT_TRUE(bundleAt(bundle).isValidBundle());
        EXPECT_EQ(names(bundle), (std::set<std::string>{"config.json", "metadata.json", "disk-aux.img", "disk.img"}));
        EXPECT_EQ(readImageVersionText(bundle), failing == "place" ? "v1" : "v2");
        EXPECT_TRUE(sameFile(bundle / "disk.img", failing == "place" ? root / "old-disk.img" : source / "disk.img"));
        EXPECT_TRUE(names(store / "tmp").empty()) << "the import's directory stayed";
    }
}

// A repository (tag links and content, as a Copy of a pulled image makes it)
// or a cache at the name is no image to complete: refused, left as it is.
TEST_F(ExportImportTest, ANameHoldingARepositoryOrACacheIsRefusedAndLeftAsItIs) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    const fs::path bundle = store / "image" / "trepo";
    const std::string digest = "sha256:" + std::string(64, 'a');
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"a tagged image's repository",
         [&] {
             makeBundle(bundle / digest, "v1", 'r');
             fs::create_directory_symlink(bundle / digest, bundle / "latest");
         }},
        {"a cache alone", [&] { fs::create_directories(bundle / ".cache" / "push-1"); }},
        {"a bundle file beside another", [&] {
             fs::create_directories(bundle);
             writeFile(bundle / "disk.img", "theirs");
             writeFile(bundle / "notes.txt", "theirs");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle);
        c.make();
        const std::set<std::string> before = names(bundle);
        try {
            importInto(bundle, exported);
            ADD_FAILURE() << "import succeeded";
        } catch (const ImageBundleError& e) {
            EXPECT_EQ(e.errorMessage(), "Image " + bundle.string() + " exists");
        }
        EXPECT_EQ(names(bundle), before);
        EXPECT_TRUE(names(store / "tmp").empty());
    }
}

TEST_F(ExportImportTest, TheSweepRemovesWhatDeadImportsLeftAndKeepsWhatRunningOnesHold) {
    const fs::path tmp = store / "tmp";
    const fs::path images = store / "image";
    const bool root = ::geteuid() == 0;
    auto held = [](const fs::path& file) {
        FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd) << file;
        EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << file;
        return fd;
    };
    // A dead import's directory, marked as an import's as root's are, that
    // had set an image aside for `target` (as imports before the one-rename
    // placing did).
    auto deadImport = [&](const std::string& name, const std::string& target) {
        fs::create_directories(tmp / name / "staging");
        writeFile(tmp / name / ".lock", "");
        writeFile(tmp / name / "staging" / "disk.img", "staged");
        makeBundle(tmp / name / "aside" / "bundle", "v1", 'o');
        writeFile(tmp / name / "aside" / "bundle" / "marker", "old " + target);
        writeFile(tmp / name / "aside" / "target", target);
        if (root) {
            ASSERT_EQ(::setxattr((tmp / name).c_str(), "trusted.tesk-engine.made-for", "import", 6, 0), 0);
        }
    };
    deadImport("import-dead", "restored");
    // Killed between its moves: the name holds what it had moved so far.
    deadImport("import-cut", "cut");
    fs::create_directories(images / "cut");
    writeFile(images / "cut" / "disk.img", "moved so far");
    // The name holds a whole image someone else placed meanwhile.
    deadImport("import-taken", "taken");
    makeBundle(images / "taken", "v3", 't');
    // Root's own directories the machine user renamed to an import's
    // names: a pull's staging, and one at a lock's name.
    fs::create_directories(tmp / "import-zzzz0000");
    writeFile(tmp / "import-zzzz0000" / "disk.img", "a live pull's");
    const fs::path renamedToLock = ImageArchive::importLockFile(tmp, images / "planted");
    fs::create_directories(renamedToLock / "sha256:abc");
    writeFile(renamedToLock / "sha256:abc" / "disk.img", "a live pull's");
    // Dead locks: a destination's and a fresh one on its way there.
    writeFile(tmp / "import-0123456789abcdef.lock", "");
    writeFile(tmp / "import-fedcba9876543210.new", "");
    // A running import: its directory's lock file and its destination's
    // lock, held.
    fs::create_directories(tmp / "import-live" / "staging");
    writeFile(tmp / "import-live" / "staging" / "disk.img", "live");
    const FileDescriptor liveDirectory = held(tmp / "import-live" / ".lock");
    const fs::path liveLock = ImageArchive::importLockFile(tmp, images / "live");
    const FileDescriptor liveDestination = held(liveLock);
    writeFile(tmp / "other", "not an import's");

    ImageArchive::sweepImportLeftovers(tmp, images);
    std::set<std::string> left{"import-live", liveLock.filename().string(), "other", "import-taken"};
    // Nothing proves them an import's: as root they stay. A process that is
    // not root sweeps a tmp that nobody else writes.
    if (root) left.insert({"import-zzzz0000", renamedToLock.filename().string()});
    EXPECT_EQ(names(tmp), left);
    EXPECT_EQ(readFile(tmp / "import-live" / "staging" / "disk.img"), "live");
    EXPECT_EQ(readFile(images / "restored" / "marker"), "old restored") << "the set-aside image was not put back";
    EXPECT_EQ(readFile(images / "cut" / "marker"), "old cut") << "the set-aside image was not put back";
    EXPECT_TRUE(bundleAt(images / "cut").isValidBundle());
    EXPECT_EQ(readImageVersionText(images / "taken"), "v3");
    EXPECT_FALSE(fs::exists(images / "taken" / "marker")) << "a whole image placed meanwhile was replaced";
    EXPECT_EQ(readFile(tmp / "import-taken" / "aside" / "bundle" / "marker"), "old taken");
    if (root) {
        EXPECT_EQ(readFile(tmp / "import-zzzz0000" / "disk.img"), "a live pull's");
    }
}

// A dead import's image set aside goes back only in exchange for the
// directory of bundle files its check looked at: what took that one's place
// meanwhile stays at the name, and so does the dead import with the image.
TEST_F(ExportImportTest, TheSweepPutsASetAsideImageBackOnlyInPlaceOfWhatItChecked) {
    const fs::path tmp = store / "tmp", images = store / "image";
    fs::create_directories(tmp / "import-cut" / "aside");
    writeFile(tmp / "import-cut" / ".lock", "");
    makeBundle(tmp / "import-cut" / "aside" / "bundle", "v1", 'o');
    writeFile(tmp / "import-cut" / "aside" / "target", "cut");
    if (::geteuid() == 0) {
        ASSERT_EQ(::setxattr((tmp / "import-cut").c_str(), "trusted.tesk-engine.made-for", "import", 6, 0), 0);
    }
    fs::create_directories(images / "cut");
    writeFile(images / "cut" / "disk.img", "moved so far");
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
        if (step != "restore") return;
        fs::rename(images / "cut", images / "away");
        fs::create_directory(images / "cut");
        writeFile(images / "cut" / "keep", "theirs");
    });
    ImageArchive::sweepImportLeftovers(tmp, images);
    ImageArchive::setImportStepHookForTesting(nullptr);
    EXPECT_EQ(names(images / "cut"), std::set<std::string>{"keep"});
    EXPECT_EQ(readFile(images / "cut" / "keep"), "theirs");
    EXPECT_EQ(readFile(images / "away" / "disk.img"), "moved so far");
    EXPECT_TRUE(bundleAt(tmp / "import-cut" / "aside" / "bundle").isValidBundle()) << "the set-aside image went";
    EXPECT_EQ(names(images), (std::set<std::string>{"cut", "away"}));
}

// An eviction that runs while an import is between its extraction and its
// placing (a pull's or another import's, in any process) removes no
// directory of the running import: the import replaces the image, which
// the eviction left as something held it in use.
TEST_F(ExportImportTest, AnImportRemovesOnlyTheDirectoryItMadeWhateverNowBearsItsName) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v1", 'n');
    fs::path exported = exportOf(source, "exported");
    fs::remove_all(source);
    const fs::path tmp = store / "tmp";
    fs::path taken;
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    // Once placed, its directory is renamed away and another's (a running
    // import's, say) put at its name, as another user of tmp may do.
    ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
        if (step != "placed") return;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("import-", 0) != 0 || !entry.is_directory()) continue;
            taken = entry.path();
            fs::rename(taken, tmp / ("moved-" + name));
            fs::create_directory(tmp / "another");
            writeFile(tmp / "another" / "held", "running");
            fs::rename(tmp / "another", taken);
            return;
        }
    });
    importInto(store / "image" / "target", exported);
    ImageArchive::setImportStepHookForTesting(nullptr);
    ASSERT_FALSE(taken.empty()) << "no import directory was seen";
    EXPECT_TRUE(bundleAt(store / "image" / "target").isValidBundle());
    EXPECT_EQ(readFile(taken / "held"), "running") << "the import removed what bore its name";
    EXPECT_TRUE(fs::is_empty(tmp / ("moved-" + taken.filename().string())));
}

TEST_F(ExportImportTest, AnEvictionWhileAnImportRunsLeavesTheImportItsPlaces) {
    fs::path source = store / "image" / "source";
    makeBundle(source, "v2", 'n');
    fs::path exported = exportOf(source, "exported");
    fs::remove_all(source);
    fs::path bundle = store / "image" / "target";
    makeBundle(bundle, "v1", 'o');
    FileDescriptor inUse(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(inUse);
    ASSERT_EQ(::flock(inUse.get(), LOCK_SH), 0);
    struct Reset {
        ~Reset() { ImageArchive::setImportStepHookForTesting(nullptr); }
    } reset;
    ImageArchive::setImportStepHookForTesting([&](const std::string& step) {
        // Far more than the store holds: everything it may take goes.
        if (step == "staged") cache->free(uint64_t(1) << 60);
    });
    EXPECT_EQ(importInto(bundle, exported),
              "unpacking ...\nRemoving image " + bundle.string() +
                  " because versions differ: srcVersion (v2) != dstVersion (v1)\n");
    ImageArchive::setImportStepHookForTesting(nullptr);
    EXPECT_TRUE(bundleAt(bundle).isValidBundle());
    EXPECT_EQ(readImageVersionText(bundle), "v2");
    EXPECT_TRUE(names(store / "tmp").empty());
}
