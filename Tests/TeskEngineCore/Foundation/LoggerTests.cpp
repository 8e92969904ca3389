/*
 * Checks that level names convert both ways in their exact lower-case spelling, and that a logger
 * passes its handler just the entries at or above the handler's level, along with the source file
 * of the call.
 */
#include <gtest/gtest.h>

#include "TeskEngineCore/Foundation/Logger.hpp"

namespace {

// Keeps whatever it is handed without looking at the level, so an entry missing from the list was
// dropped by the logger.
struct Recorder : tesk::LogHandler {
    std::vector<tesk::LogEntry> entries;
    tesk::LogLevel level = tesk::LogLevel::info;
    void log(const tesk::LogEntry& e) override { entries.push_back(e); }
    tesk::LogLevel logLevel() const override { return level; }
    void setLogLevel(tesk::LogLevel l) override { level = l; }
};

TEST(Logger, LevelNamesRoundTripAndRejectOtherSpellings) {
    for (auto name : {"trace", "debug", "info", "notice", "warning", "error", "critical"}) {
        auto level = tesk::logLevelFromName(name);
        ASSERT_TRUE(level.has_value()) << name;
        EXPECT_EQ(tesk::logLevelName(*level), name);
    }
    EXPECT_FALSE(tesk::logLevelFromName("DEBUG").has_value());
    EXPECT_FALSE(tesk::logLevelFromName("warn").has_value());
}

TEST(Logger, DropsEntriesBelowTheHandlerLevelAndKeepsTheCallSite) {
    auto rec = std::make_shared<Recorder>();
    tesk::Logger logger("label", rec);
    logger.debug("dropped");
    logger.notice("kept");
    ASSERT_EQ(rec->entries.size(), 1u);
    EXPECT_EQ(rec->entries[0].message, "kept");
    EXPECT_EQ(rec->entries[0].level, tesk::LogLevel::notice);
    // The recorded path may carry directories, so the file name is searched for within it.
    EXPECT_NE(std::string(rec->entries[0].file).find("LoggerTests.cpp"), std::string::npos);
}

}  // namespace
