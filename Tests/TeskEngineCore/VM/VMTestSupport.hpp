#pragma once

// Shared pieces of the machine-model tests: one fresh data and state home
// for the whole binary (the directory layout is fixed once per process),
// emptied before every test, and small bundle builders.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace tesk::vmtest {

std::filesystem::path dataDir();
std::filesystem::path fixture(const std::string& name);
std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

// A complete bundle (config.json from the given text, empty disks and,
// when metadata is not empty, metadata.json).
std::filesystem::path makeBundle(const std::string& name, const std::string& configText,
                                 const std::string& metadataText = "");
// The current-form fixture bundle under a name.
std::filesystem::path makeFixtureBundle(const std::string& name);

// Records what a logger is asked to log.
class RecordingHandler : public LogHandler {
public:
    void log(const LogEntry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    LogLevel logLevel() const override { return LogLevel::trace; }
    void setLogLevel(LogLevel) override {}
    std::vector<LogEntry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

struct RecordingLogger {
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>("test", handler);
};

class VMTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace tesk::vmtest
