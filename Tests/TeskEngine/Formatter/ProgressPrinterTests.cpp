/*
 * These tests pin down the bytes a progress printer writes and the two decisions behind them:
 * whether an environment value means CI, and what percentage a pair of counts gives. Output goes
 * to a memory stream, so control characters can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TeskEngine/Formatter/ProgressPrinter.hpp"

namespace tesk {
namespace {

using cli::ProgressPrinter;

// What a printer writes, captured in memory.
class Captured {
public:
    Captured() : file_(open_memstream(&buffer_, &size_)) {}
    ~Captured() {
        // Closing comes first because it may still write to the buffer, which the caller then has
        // to free.
        std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() { return file_; }
    std::string text() {
        // The buffer pointer and size are only up to date after a flush.
        std::fflush(file_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// Cursor up one line, then a space and a return to the line's start.
const std::string rewrite = std::string("\x1b[1A") + " \r";

TEST(ProgressPrinter, CIValues) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"0", false}, {"false", false}, {"FALSE", false}, {"False", false},
        {"true", true},        {"1", true},  {"", true},       {"yes", true},    {"00", true},
    };
    for (const auto& [value, ci] : cases) EXPECT_EQ(ProgressPrinter::isCIValue(value), ci) << value.value_or("<unset>");
}

TEST(ProgressPrinter, RewritesInPlaceAndSkipsRepeats) {
    Captured out;
    ProgressPrinter printer("Image pull", std::nullopt, out.file());
    for (int n : {10, 10, 20, 150}) printer.update(n);
    EXPECT_EQ(out.text(), "Image pull progress: 10%\n" + rewrite + "Image pull progress: 20%\n" + rewrite +
                              "Image pull progress: 150%\n");
}

TEST(ProgressPrinter, PlainLinesUnderCI) {
    Captured out;
    ProgressPrinter printer("Image push", std::string("true"), out.file());
    for (int n : {0, 0, 50, 100}) printer.update(n);
    EXPECT_EQ(out.text(), "Image push progress: 0%\nImage push progress: 50%\nImage push progress: 100%\n");
}

TEST(ProgressPrinter, Percentages) {
    struct Case {
        int64_t current, total;
        std::optional<int64_t> percent;
    };
    // 1999 of 2000 is cut to 99. A zero total or a multiplication that would overflow gives no
    // percentage.
    const Case cases[] = {
        {0, 100, 0},      {50, 100, 50},   {100, 100, 100},          {110, 100, 110}, {1999, 2000, 99},
        {0, 0, std::nullopt}, {5, 0, std::nullopt}, {INT64_MAX, 1, std::nullopt}, {-5, 10, -50},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressPrinter::percentage(c.current, c.total), c.percent) << c.current << "/" << c.total;
}

}  // namespace
}  // namespace tesk
