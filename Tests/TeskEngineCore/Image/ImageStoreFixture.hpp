#pragma once

// A clean image store per test inside the binary's fresh data home, and
// small builders of bundles, tags and machine directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"
#include "TeskEngineCore/Image/EnsureSpaceStrategy.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"

namespace tesk::test {

class ImageStoreTest : public ::testing::Test {
protected:
    void SetUp() override { clean(); }
    void TearDown() override {
        SpaceReadings::setHooks({}, {}, {});
        clean();
    }

    static void clean() {
        const auto& config = test::engineLayout();
        for (const auto& dir : {config.imageDirURL, config.tmpDirURL, config.dataDirURL}) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                if (dir == config.dataDirURL && entry.path() == config.imageDirURL) continue;
                if (dir == config.dataDirURL && entry.path() == config.tmpDirURL) continue;
                std::filesystem::remove_all(entry.path(), ec);
            }
        }
    }

    static std::filesystem::path imageDir() { return test::engineLayout().imageDirURL; }
    static std::filesystem::path tmpDir() { return test::engineLayout().tmpDirURL; }
    static std::filesystem::path dataDir() { return test::engineLayout().dataDirURL; }
    // The store over these directories, as a program builds it.
    static ImageStore store() { return ImageStore({.image = imageDir(), .tmp = tmpDir(), .data = dataDir()}); }
    static ImageCacheManager cacheManager(std::optional<std::string> lockOwner = std::nullopt) {
        return ImageCacheManager({.image = imageDir(), .tmp = tmpDir(), .data = dataDir()},
                                 TeskEngineCoreLogger::shared().logger(), std::move(lockOwner));
    }

    static void writeText(const std::filesystem::path& path, const std::string& text);
    static std::string readText(const std::filesystem::path& path);

    // The four bundle files; `skip` leaves one out.
    static void makeBundle(const std::filesystem::path& dir, const std::string& tagText = "x",
                           const std::string& skip = "");
    // <imageDir>/<repo>/<digest> with the bundle files and one link per tag.
    static std::filesystem::path makeTagged(const std::string& repo, const std::string& digest,
                                            const std::vector<std::string>& tags);
    static std::string digest(char c) { return "sha256:" + std::string(64, c); }
    // <dataDir>/<name>, a machine's bundle with its record, an empty identity
    // and an auxiliary disk; each test lays down the main disk it needs.
    static std::filesystem::path makeMachine(const std::string& name);
};

}  // namespace tesk::test
