#pragma once

// The benchmark's printed lines, for its parts: a step's time or how it
// failed, the ratio of two steps, a transfer's runs beside its floor, the
// tools' figure and the other builds', and the machine's load. A step shown
// as failed here makes the whole run exit 1 after printing.

#include <optional>
#include <string>
#include <vector>

#include "ImageTransfer/Setup.hpp"

namespace imagebench {

// Set once any step's result is shown as failed: the benchmark then exits
// non-zero after printing everything, so a failed run is never taken for a
// slow or fast one.
extern bool stepFailed;

// A step's wall time as the tables show it, or how it failed; `width` is the
// width of the number alone.
std::string timeText(const RunResult& r, int width = 6);

// The ratio of two steps' times, or "-" when either failed.
std::string ratioText(const RunResult& a, const RunResult& b, int width = 5);

// The first line of /proc/loadavg.
std::string loadAverage();

// A step's time, CPU time and peak RSS on a line of its own, not ended.
void printRun(const char* what, const std::string& who, const RunResult& r);

// A transfer's distance to its floor, beside its ratio to the other builds.
void printToFloor(const RunResult& r, double floor);

// This build's figure beside the tool's, and beside each other build's.
void reportBeside(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
                  const char* toolsName, const std::optional<RunResult>& tools, double goal, double floor);

// A registry transfer of each build: its ratio to its floor beside its
// ratio to the other builds, then skopeo's figure.
void report(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
            const std::optional<RunResult>& skopeo, double goal, double floor);

// Each build's runs against a further floor of their own, `floorName`, on
// lines of their own; nothing when that floor was not measured.
void reportToFloor(const char* what, const std::vector<Build>& builds, const std::vector<RunResult>& ours,
                   const char* floorName, double floor);

}  // namespace imagebench
