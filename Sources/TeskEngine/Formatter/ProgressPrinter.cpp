/*
 * Prints percentage lines to a stream and remembers the last value, so that a repeat prints
 * nothing. The environment's CI value, read at construction, decides between rewriting one line
 * and adding new ones. A mutex guards the remembered value and the writing together.
 */
#include "TeskEngine/Formatter/ProgressPrinter.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tesk::cli {

namespace {
std::optional<std::string> ciFromEnvironment() {
    const char* v = std::getenv("CI");
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace

ProgressPrinter::ProgressPrinter(std::string label, std::FILE* out)
    : ProgressPrinter(std::move(label), ciFromEnvironment(), out) {}

ProgressPrinter::ProgressPrinter(std::string label, std::optional<std::string> ciValue, std::FILE* out)
    : label_(std::move(label)), isCI_(isCIValue(ciValue)), out_(out) {}

bool ProgressPrinter::isCIValue(const std::optional<std::string>& ciValue) {
    if (!ciValue) return false;
    // A variable that is set but empty passes both tests and counts as CI.
    if (*ciValue == "0") return false;
    std::string lower = *ciValue;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower != "false";
}

std::optional<int64_t> ProgressPrinter::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void ProgressPrinter::update(int64_t n) {
    std::lock_guard lock(mutex_);
    if (progress_ && *progress_ == n) return;
    std::string text;
    // The first update has no earlier line to go back over. Later ones start below it, because
    // each line ends in a line break.
    if (progress_ && !isCI_) {
        text += moveLineUp;
        text += ' ';
        text += moveLineStart;
    }
    text += label_ + " progress: " + std::to_string(n) + "%\n";
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    progress_ = n;
}

std::optional<int64_t> ProgressPrinter::percentage(int64_t current, int64_t total) {
    if (total == 0) return std::nullopt;
    // 2 of 3 gives about 66.67, which the cast below cuts to 66.
    float value = static_cast<float>(current) / static_cast<float>(total) * 100.0f;
    // The float nearest 2^63 is itself out of range.
    if (!std::isfinite(value) || value >= 9.2233720368547758e18f || value < -9.2233720368547758e18f) return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace tesk::cli
