// The pure pieces of the vm commands: install progress values, byte counts
// of the disk listing and the runner's command line.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Command/VM/VMInstallProgressWriter.hpp"
#include "TeskEngine/Command/VM/VMRunner.hpp"

namespace tesk {
namespace {

using cli::VMInstallProgressWriter;
using cli::VMRunner;

TEST(VMInstallProgressWriter, PercentValuesAreTruncatedAndClamped) {
    struct Case {
        double fraction;
        std::optional<uint64_t> value;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Fractions are cut, not rounded: 0.505 gives 50 and 0.999 gives 99. Values outside 0 to 1 are
    // clamped, which has to happen before the conversion to an integer because converting 1e300 or
    // infinity is undefined in C++. NaN has no sensible percentage and gives no value.
    for (const auto& c : std::vector<Case>{{0.505, 50}, {0.0, 0}, {0.999, 99}, {1.0, 100}, {-0.5, 0}, {1.7, 100},
                                           {1e300, 100}, {inf, 100}, {-inf, 0}, {std::nan(""), std::nullopt}})
        EXPECT_EQ(VMInstallProgressWriter::percentValue(c.fraction), c.value) << c.fraction;
}

TEST(VMDiskListing, ByteCountsInTheBinaryStyle) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // Units are powers of 1024: 1536 << 10 is 1572864 bytes, or 1.5 MB, and 2^28 is a quarter of
    // 2^30, hence 5.25 GB. Zero has a wording of its own.
    for (const auto& c : std::vector<Case>{{0, "Zero KB"},
                                           {1, "1 byte"},
                                           {1023, "1023 bytes"},
                                           {4096, "4 KB"},
                                           {1536 << 10, "1.5 MB"},
                                           {40ull << 30, "40 GB"},
                                           {(5ull << 30) + (1ull << 28), "5.25 GB"}})
        EXPECT_EQ(cli::Command::VMCommands::formatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(VMRunner, ArgumentsInTheRunnersOrder) {
    VMRuntimeConfiguration config("demo", std::filesystem::path("/tmp/demo"));
    config.dynamicResolution = true;
    // With the console not disabled the full UI is asked for; the second half expects the opposite
    // flag in its place.
    EXPECT_EQ(VMRunner::getArgs("/r", "demo", config),
              (std::vector<std::string>{"/r", "demo", "--enable-dynamic-resolution", "--enable-full-ui"}));
    config.dynamicResolution = false;
    config.vncPort = 5900;
    config.netInterface = "en0";
    // The tag and, below, the attached disk are set but must not show up in the arguments.
    config.mounts = {Mount("/a", "/b", "tag"), Mount("/c", "/d")};
    config.recovery = true;
    config.disableGraphicalConsole = true;
    config.attachedDisks = {"/x.aimg"};
    EXPECT_EQ(VMRunner::getArgs("/r", "demo", config),
              (std::vector<std::string>{"/r", "demo", "--vnc-port", "5900", "--net-interface", "en0", "--mount", "/a:/b",
                                        "--mount", "/c:/d", "--recovery", "--disable-graphical-console"}));
}

}  // namespace
}  // namespace tesk
