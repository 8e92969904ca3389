#pragma once

// One progress line ("<label> progress: <n>%") rewritten in place on a
// terminal, or printed line by line under continuous integration (CI set and
// neither "0" nor "false" in any letter case). Updates run one at a time.

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace tesk::cli {

class ProgressPrinter {
public:
    static constexpr const char* moveLineUp = "\x1b[1A";
    static constexpr const char* moveLineStart = "\r";

    // Decides isCI from the environment's CI.
    explicit ProgressPrinter(std::string label, std::FILE* out = stdout);
    // With CI's value given (nullopt: unset).
    ProgressPrinter(std::string label, std::optional<std::string> ciValue, std::FILE* out);

    static bool isCIValue(const std::optional<std::string>& ciValue);

    // Prints nothing when n equals the last value printed.
    void update(int64_t percentComplete);

    const std::string& label() const { return label_; }
    bool isCI() const { return isCI_; }
    std::optional<int64_t> progress() const;

    // The percentage of one transfer message: current / total as single
    // precision times 100, truncated; nothing when total is 0 or the value is
    // not a finite number in range.
    static std::optional<int64_t> percentage(int64_t current, int64_t total);

private:
    std::string label_;
    bool isCI_;
    std::FILE* out_;
    mutable std::mutex mutex_;
    std::optional<int64_t> progress_;
};

}  // namespace tesk::cli
