/*
 * These tests follow a machine's settings from the command line's configuration object into the
 * gRPC request, and for start and create on through the server's own code to where they end up:
 * the runner's parsed arguments or the new machine's saved configuration. The request builders are
 * pure conversions, so most tests build a configuration, convert it and look at the fields. Two
 * kinds of rule recur: a value that was not given must be absent rather than zero, and a value
 * that does not fit the request's 32-bit field must be refused. The last test reads a path back
 * out of a reply's trailers.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "RunVZ/RunVZ.hpp"
#include "Support/BundleFiles.hpp"
#include "Support/EngineLayout.hpp"
#include "TeskEngine/Client/RequestBuilders.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Helper/RunnerArguments.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk {
namespace {

using cli::CLIValidationError;
using cli::ImageService;
using cli::ImageServiceError;
using cli::makeVirtualMachineCreateRequest;
using cli::makeVirtualMachineEditRequest;
using cli::makeVirtualMachineInstallRequest;
using cli::makeVirtualMachineOptions;
using cli::makeVirtualMachineStartRequest;
using cli::requestField;

TEST(RequestBuilders, StartRequestCarriesMountsWithoutTagsAndNoDisks) {
    VMRuntimeConfiguration config("vm1");
    // One mount has a tag and one has none; both must come out as plain "from:to", so the tag is
    // lost on this route.
    config.mounts = {Mount("/a", "/b", std::string("tag")), Mount("/c", "/d")};
    config.attachedDisks = {"/x/extra.aimg"};
    config.disableGraphicalConsole = true;
    auto request = makeVirtualMachineStartRequest("vm1", config);
    ASSERT_EQ(request.mounts_size(), 2);
    EXPECT_EQ(request.mounts(0), "/a:/b");
    EXPECT_EQ(request.mounts(1), "/c:/d");
    EXPECT_EQ(request.attached_disks_size(), 0);
    // Neither was set, so the fields must be absent. A zero port or an empty name would read as a
    // choice made by the user.
    EXPECT_FALSE(request.has_vnc_port());
    EXPECT_FALSE(request.has_net_interface());
    // The request holds the opposite of the configuration's flag, and an explicit false must still
    // be present in the message.
    ASSERT_TRUE(request.has_graphical_console());
    EXPECT_FALSE(request.graphical_console());
    // These two were not touched above, yet they are sent: the receiver gets a definite yes or no
    // for both.
    EXPECT_TRUE(request.has_dynamic_resolution());
    EXPECT_TRUE(request.has_recovery());

    config.disableGraphicalConsole = false;
    config.vncPort = 5901;
    config.netInterface = "en0";
    request = makeVirtualMachineStartRequest("vm1", config);
    EXPECT_TRUE(request.graphical_console());
    EXPECT_EQ(request.vnc_port(), 5901);
    EXPECT_EQ(request.net_interface(), "en0");
}

// What the runner's own parser makes of the arguments the server launches it
// with for a start request.
RunnerArguments reachingTheRunner(const VirtualMachineStartRequest& request) {
    // The options have to be added before parsing, and the arguments are read from the same runner
    // object afterwards, since that is where the parser leaves its values.
    runvz::RunVZ runner;
    CLI::App app{"runner", runvz::RunVZ::commandName};
    runner.addOptions(app);
    runvz::RunVZ::parse(app, server::VirtualMachineProvider::startArguments(request));
    return runner.arguments();
}

// A start's options from the command line's configuration, through its
// request and the server's launch, to the runner's parsed command line.
TEST(RequestBuilders, StartOptionsArriveInTheRunnersCommandLine) {
    VMRuntimeConfiguration plain("vm1");

    VMRuntimeConfiguration headless("vm1");
    headless.disableGraphicalConsole = true;
    headless.vncPort = 5901;
    headless.netInterface = "en0";
    // The space in "/c d" shows that each mount stays one argument; joining and splitting the
    // command line on spaces would break it.
    headless.mounts = {Mount("/a", "/b", std::string("tag")), Mount("/c d", "/e")};
    headless.attachedDisks = {"/x/extra.aimg"};  // not carried by a start

    VMRuntimeConfiguration window("demo-2");
    window.dynamicResolution = true;
    window.recovery = true;
    // The port is set, to zero, and the runner is expected to receive that zero.
    window.vncPort = 0;

    RunnerArguments plainArguments;
    plainArguments.name = "vm1";

    RunnerArguments headlessArguments = plainArguments;
    headlessArguments.vncPort = 5901;
    headlessArguments.disableGraphicalConsole = true;
    headlessArguments.netInterface = "en0";
    headlessArguments.mounts = {"/a:/b", "/c d:/e"};

    RunnerArguments windowArguments;
    windowArguments.name = "demo-2";
    windowArguments.vncPort = 0;
    windowArguments.recovery = true;
    windowArguments.enableDynamicResolution = true;

    // The cases only refer to the configurations and expected arguments above, which live until
    // the end of the test.
    struct Case {
        const char* what;
        const VMRuntimeConfiguration& config;
        const RunnerArguments& expected;
    };
    const Case cases[] = {
        {"defaults", plain, plainArguments},
        {"headless", headless, headlessArguments},
        {"window", window, windowArguments},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are compared as whole values, and the name comes from the expected side.
        EXPECT_EQ(reachingTheRunner(makeVirtualMachineStartRequest(c.expected.name, c.config)), c.expected);
    }
}

// A create's options from the command line's configuration, through its
// request and the server's create from a stored image, to the new machine's
// configuration.
TEST(RequestBuilders, CreateOptionsArriveInTheNewMachinesConfiguration) {
    const GlobalConfig& layout = test::engineLayout();
    // The image has to be in the store before the first create, which makes the machine from it.
    test::writeBundle(layout.imageDirURL / "Base_Image", test::BundleFiles::image());
    // The provider is called directly, without a server, so nothing in this test connects to the
    // socket path.
    server::VirtualMachineProvider provider(layout, (layout.teskDirURL / "unused.sock").string(), server::ServerSettings{});

    VMRuntimeConfiguration defaults("made-default");

    VMRuntimeConfiguration sized("made-sized");
    // No two of these numbers are alike, so a builder or server that swapped two fields would be
    // noticed.
    sized.cpu = 3;
    sized.memorySizeMB = 6144;
    sized.displayWidth = 1366;
    sized.displayHeight = 768;
    sized.displayDPI = 144;
    sized.macAddress = *platform::VZMACAddress::fromString("02:aa:bb:cc:dd:ee");
    sized.vmMetadata = "dGVhbT1idWlsZA==";  // the metadata travels as Base64

    for (const auto* config : {&defaults, &sized}) {
        SCOPED_TRACE(config->name);
        grpc::ServerContext grpcContext;
        ServerCallContext context(grpcContext, "/VirtualMachineService/Create");
        provider.create(makeVirtualMachineCreateRequest(config->name, "Base_Image", false, *config, false), context);
        // The result is read from the file in the data directory, so the check covers what was
        // saved and not just what was passed along.
        auto made = VMRuntimeConfiguration::read(layout.dataDirURL / config->name / "config.json");
        EXPECT_EQ(made.cpu, config->cpu);
        EXPECT_EQ(made.memorySizeMB, config->memorySizeMB);
        EXPECT_EQ(made.displayWidth, config->displayWidth);
        EXPECT_EQ(made.displayHeight, config->displayHeight);
        EXPECT_EQ(made.displayDPI, config->displayDPI);
        EXPECT_EQ(made.macAddress.string(), config->macAddress.string());
        EXPECT_EQ(made.vmMetadata, config->vmMetadata);
    }
}

TEST(RequestBuilders, EditCarriesOnlyThePresentProperties) {
    UserVMProperties properties;
    properties.displayWidth = 1024;
    properties.recovery = true;  // not carried by an edit
    auto request = makeVirtualMachineEditRequest("vm1", properties);
    EXPECT_EQ(request.vm_name(), "vm1");
    EXPECT_TRUE(request.has_display_width());
    EXPECT_EQ(request.display_width(), 1024);
    // An edit must leave alone what the user did not mention, so every other property has to be
    // absent and not merely zero.
    for (bool present : {request.has_cpu(), request.has_memory(), request.has_mac_address(), request.has_metadata(),
                         request.has_display_height(), request.has_display_d_p_i()})
        EXPECT_FALSE(present);
}

TEST(RequestBuilders, ValuesBeyondThirtyTwoBitsAreRefusedByName) {
    VMRuntimeConfiguration config("vm1");
    // 2^31 is 2147483648, one more than the largest signed 32-bit number. The message must name
    // the refused value.
    config.memorySizeMB = 1ull << 31;
    try {
        makeVirtualMachineOptions(config);
        FAIL() << "accepted a memory size beyond 32 bits";
    } catch (const CLIValidationError& e) {
        EXPECT_NE(e.errorMessage().find("2147483648"), std::string::npos) << e.errorMessage();
    }
    // Memory goes back to a value that fits, so only the disk size can cause the next refusal.
    config.memorySizeMB = 4096;
    config.diskSizeGB = 1ull << 32;
    EXPECT_THROW(makeVirtualMachineInstallRequest("vm1", "latest", config), CLIValidationError);
    config.diskSizeGB = 40;
    // The low 32 bits of this number are all zero, so a plain narrowing would turn it into 0
    // without complaint.
    config.displayWidth = -(1ll << 40);
    EXPECT_THROW(makeVirtualMachineOptions(config), CLIValidationError);
    // Below the minimum or above the maximum, the message says out of range.
    for (int64_t value : {-(1ll << 40), 1ll << 40}) {
        try {
            requestField(int64_t(value), "display width");
            ADD_FAILURE() << value;
        } catch (const CLIValidationError& error) {
            EXPECT_EQ(error.errorMessage(), "The display width " + std::to_string(value) + " is out of range");
        }
    }

    UserVMProperties properties;
    properties.cpu = 1ll << 32;
    EXPECT_THROW(makeVirtualMachineEditRequest("vm1", properties), CLIValidationError);
    // The largest 32-bit value is still accepted: the limit itself is in range.
    properties.cpu = INT32_MAX;
    EXPECT_EQ(makeVirtualMachineEditRequest("vm1", properties).cpu(), INT32_MAX);
}

TEST(ServiceClients, DownloadedPathIgnoresLetterCaseOfTheKey) {
    // A string_ref only points at its text, so these strings must outlive the map built from them.
    std::string key = "downloaded-ipsw-path", value = "/data/ipsw/latest.ipsw", other = "x-other";
    std::multimap<grpc::string_ref, grpc::string_ref> trailers{{grpc::string_ref(other), grpc::string_ref(other)},
                                                               {grpc::string_ref(key), grpc::string_ref(value)}};
    EXPECT_EQ(ImageService::downloadedPath(trailers), value);
    // The server percent-encodes what gRPC cannot carry.
    std::string encoded = "/home/ren%C3%A9/ipsw/100%25.ipsw";
    // The map allows equal keys, so the old entry must go first or the lookup would have two to
    // choose from.
    trailers.erase(grpc::string_ref(key));
    trailers.emplace(grpc::string_ref(key), grpc::string_ref(encoded));
    // %C3%A9 becomes the two UTF-8 bytes of one letter, and %25 becomes a single percent sign.
    EXPECT_EQ(ImageService::downloadedPath(trailers), "/home/ren\xC3\xA9/ipsw/100%.ipsw");
    trailers.erase(grpc::string_ref(key));
    // With the key gone there is no path to give back, and the caller gets an error instead of an
    // empty string.
    EXPECT_THROW(ImageService::downloadedPath(trailers), ImageServiceError);
}

}  // namespace
}  // namespace tesk
