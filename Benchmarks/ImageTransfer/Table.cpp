/*
 * Turns run results into the printed table: times, CPU, peak memory, and ratios to a floor, to
 * other tools and to other builds. The report functions walk builds and results by the same index,
 * so both lists need the same order and length, with this build first. Failures pass through
 * timeText, which prints the reason in place of a time and raises the shared flag that decides the
 * program's exit status.
 */
#include "ImageTransfer/Table.hpp"

#include <cstdio>
#include <fstream>

namespace imagebench {

// Raised when a failed result is printed through timeText, and not lowered in this code, so one
// failure marks the whole run.
bool stepFailed = false;

std::string timeText(const RunResult& r, int width) {
    if (!r.ok()) {
        stepFailed = true;
        return r.failure();
    }
    char text[32];
    std::snprintf(text, sizeof text, "%*.2f s", width, r.seconds);
    return text;
}

std::string ratioText(const RunResult& a, const RunResult& b, int width) {
    // Also keeps a zero time from being divided by. The dash lands in the column where the "x" of
    // a ratio would stand.
    if (!a.ok() || !b.ok() || b.seconds <= 0) return std::string(size_t(width), ' ') + "-";
    char text[32];
    std::snprintf(text, sizeof text, "%*.2fx", width, a.seconds / b.seconds);
    return text;
}

namespace {

// This build's time over another's: the median of the rounds' ratios when
// the step alternated.
std::string pairedText(const RunResult& ours, const RunResult& other) {
    if (other.pairedRatio <= 0 || !ours.ok() || !other.ok()) return ratioText(ours, other);
    char text[48];
    std::snprintf(text, sizeof text, "%5.2fx (median of the rounds' ratios)", other.pairedRatio);
    return text;
}

}  // namespace

std::string loadAverage() {
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    return load;
}

void printRun(const char* what, const std::string& who, const RunResult& r) {
    if (!r.ok()) {
        std::printf("  %-8s %-12s %s", what, who.c_str(), timeText(r).c_str());
        return;
    }
    std::printf("  %-8s %-12s %s (cpu %6.2f s) %7.1f MiB peak RSS", what, who.c_str(), timeText(r).c_str(),
                r.cpuSeconds, r.maxRSSKiB / 1024.0);
}

void printToFloor(const RunResult& r, double floor) {
    // A floor of 0 stands for none, and the line then simply ends without it.
    if (floor > 0 && r.ok()) std::printf("   floor %6.2f s: %.2fx", floor, r.seconds / floor);
}

void reportBeside(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
                  const char* toolsName, const std::optional<RunResult>& tools, double goal, double floor) {
    for (size_t b = 0; b < builds.size(); ++b) {
        printRun(what, builds[b].name, ours[b]);
        printToFloor(ours[b], floor);
        // The tools ran once for all builds, so they appear beside the first build only.
        if (b == 0 && tools) {
            std::printf("   %s %s", toolsName, timeText(*tools).c_str());
            if (tools->ok()) std::printf(" (cpu %6.2f s)", tools->cpuSeconds);
            std::printf("   ratio %s (goal %.2fx)", ratioText(ours[0], *tools).c_str(), goal);
        }
        if (b > 0) std::printf("   this build / that one: %s", pairedText(ours[0], ours[b]).c_str());
        std::printf("\n");
    }
}

void report(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
            const std::optional<RunResult>& skopeo, double goal, double floor) {
    for (size_t b = 0; b < builds.size(); ++b) {
        printRun(what, builds[b].name, ours[b]);
        printToFloor(ours[b], floor);
        if (b > 0) std::printf("   this build / that one: %s", pairedText(ours[0], ours[b]).c_str());
        std::printf("\n");
        if (skopeo) {
            // Here the ratio is each build's own against skopeo; below 1 the build was faster, as
            // 3 s against 4 s prints 0.75x.
            std::printf("           %-12s skopeo %s   ratio %s (goal %.2fx)\n", "", timeText(*skopeo).c_str(),
                        ratioText(ours[b], *skopeo).c_str(), goal);
        }
    }
}

void reportToFloor(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
                   const char* floorName, double floor) {
    if (floor <= 0) return;
    for (size_t b = 0; b < builds.size(); ++b) {
        // Skipped without a word and without raising stepFailed, as this line does not go through
        // timeText.
        if (!ours[b].ok()) continue;
        std::printf("  %-8s %-12s over %s %.2f s: %.2fx\n", what, builds[b].name.c_str(), floorName, floor,
                    ours[b].seconds / floor);
    }
}

}  // namespace imagebench
