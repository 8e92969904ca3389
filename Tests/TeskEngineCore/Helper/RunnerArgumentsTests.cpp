/*
 * Checks that one record of runner arguments survives the trip through a command line. Each case
 * is written in the order of both launchers and compared with literal token lists, then those
 * lists go through the runner's own parser and must give an equal record. The two orders may
 * differ, but their meaning may not.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "RunVZ/RunVZ.hpp"
#include "TeskEngineCore/Helper/RunnerArguments.hpp"

namespace tesk {
namespace {

using runvz::RunVZ;
using Args = std::vector<std::string>;
using Launcher = RunnerArguments::Launcher;

// What the runner's own parser makes of a command line.
RunnerArguments parsedByTheRunner(const Args& args) {
    // Declared before the app, so it outlives the parser whose options are added through it;
    // options must be added before parsing.
    RunVZ command;
    CLI::App app{"runner", RunVZ::commandName};
    command.addOptions(app);
    RunVZ::parse(app, args);
    return command.arguments();
}

// Each record as both launchers write it, and back through the runner's
// parser to the same record.
TEST(RunnerArguments, EachLauncherWritesItsOrderAndTheRunnerReadsItBack) {
    RunnerArguments bare;
    bare.name = "demo";

    RunnerArguments window = bare;
    window.enableDynamicResolution = true;
    window.enableFullUI = true;

    RunnerArguments headless = bare;
    headless.vncPort = 5900;
    headless.netInterface = "en0";
    headless.mounts = {"/a:/b", "/c:/d"};
    headless.recovery = true;
    headless.disableGraphicalConsole = true;

    RunnerArguments disks;
    disks.name = "vm1";
    disks.vncPort = 65535;
    disks.enableDynamicResolution = true;
    disks.netInterface = "en0";
    disks.mounts = {"/src:/dst"};
    // The second path starts with a dash: the parser must take it as the value of --attach-disk,
    // not as an option.
    disks.attachedDisks = {"/d.img", "-dash.img"};

    RunnerArguments portZero = bare;
    // Zero is a set port, not an absent one: it is written as "--vnc-port 0", while the bare
    // record writes no port flag.
    portZero.vncPort = 0;

    struct Case {
        const char* what;
        RunnerArguments record;
        // Order counts in these lists. In the headless case --recovery follows the mounts here,
        // but comes right after the port in the server's list.
        Args commandLine;
        Args server;
    };
    const Case cases[] = {
        {"name only", bare, {"demo"}, {"demo"}},
        {"window", window, {"demo", "--enable-dynamic-resolution", "--enable-full-ui"},
         {"demo", "--enable-dynamic-resolution", "--enable-full-ui"}},
        {"headless",
         headless,
         {"demo", "--vnc-port", "5900", "--net-interface", "en0", "--mount", "/a:/b", "--mount", "/c:/d", "--recovery",
          "--disable-graphical-console"},
         {"demo", "--vnc-port", "5900", "--recovery", "--disable-graphical-console", "--net-interface", "en0", "--mount",
          "/a:/b", "--mount", "/c:/d"}},
        {"extra disks",
         disks,
         {"vm1", "--vnc-port", "65535", "--net-interface", "en0", "--mount", "/src:/dst", "--attach-disk", "/d.img",
          "--attach-disk", "-dash.img", "--enable-dynamic-resolution"},
         {"vm1", "--vnc-port", "65535", "--enable-dynamic-resolution", "--net-interface", "en0", "--mount", "/src:/dst",
          "--attach-disk", "/d.img", "--attach-disk", "-dash.img"}},
        {"port zero", portZero, {"demo", "--vnc-port", "0"}, {"demo", "--vnc-port", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.record.write(Launcher::commandLine), c.commandLine);
        EXPECT_EQ(c.record.write(Launcher::server), c.server);
        // Parses the literal lists, not what write returned, so a fault in writing cannot hide one
        // in parsing.
        EXPECT_EQ(parsedByTheRunner(c.commandLine), c.record);
        EXPECT_EQ(parsedByTheRunner(c.server), c.record);
    }
}

}  // namespace
}  // namespace tesk
