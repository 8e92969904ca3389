#include <gtest/gtest.h>

#include "TeskEngine/Client/RequestBuilders.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"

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
    config.mounts = {Mount("/a", "/b", std::string("tag")), Mount("/c", "/d")};
    config.attachedDisks = {"/x/extra.aimg"};
    config.disableGraphicalConsole = true;
    auto request = makeVirtualMachineStartRequest("vm1", config);
    ASSERT_EQ(request.mounts_size(), 2);
    EXPECT_EQ(request.mounts(0), "/a:/b");
    EXPECT_EQ(request.mounts(1), "/c:/d");
    EXPECT_EQ(request.attached_disks_size(), 0);
    EXPECT_FALSE(request.has_vnc_port());
    EXPECT_FALSE(request.has_net_interface());
    ASSERT_TRUE(request.has_graphical_console());
    EXPECT_FALSE(request.graphical_console());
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

TEST(RequestBuilders, OptionsAndCreateRequest) {
    VMRuntimeConfiguration config("vm1");
    config.cpu = 4;
    config.memorySizeMB = 8192;
    auto request = makeVirtualMachineCreateRequest("vm1", "127.0.0.1:5000/base:latest", false, config, false);
    EXPECT_EQ(request.options().cpu(), 4);
    EXPECT_EQ(request.options().memory(), 8192);
    EXPECT_EQ(request.options().mac_address(), config.macAddress.string());
    EXPECT_FALSE(request.options().has_metadata());
    EXPECT_EQ(request.options().display_width(), 1920);
    ASSERT_TRUE(request.has_clean_cache());
    ASSERT_TRUE(request.has_reuse_machine_id());
    EXPECT_FALSE(request.clean_cache());
    EXPECT_FALSE(request.reuse_machine_id());

    auto install = makeVirtualMachineInstallRequest("vm1", "latest", config);
    ASSERT_TRUE(install.has_disk_size());
    EXPECT_EQ(install.disk_size(), 40);
    EXPECT_EQ(install.ipsw(), "latest");
}

TEST(RequestBuilders, EditCarriesOnlyThePresentProperties) {
    UserVMProperties properties;
    properties.displayWidth = 1024;
    properties.recovery = true;  // not carried by an edit
    auto request = makeVirtualMachineEditRequest("vm1", properties);
    EXPECT_EQ(request.vm_name(), "vm1");
    EXPECT_TRUE(request.has_display_width());
    EXPECT_EQ(request.display_width(), 1024);
    for (bool present : {request.has_cpu(), request.has_memory(), request.has_mac_address(), request.has_metadata(),
                         request.has_display_height(), request.has_display_d_p_i()})
        EXPECT_FALSE(present);
}

TEST(RequestBuilders, ValuesBeyondThirtyTwoBitsAreRefusedByName) {
    VMRuntimeConfiguration config("vm1");
    config.memorySizeMB = 1ull << 31;
    try {
        makeVirtualMachineOptions(config);
        FAIL() << "accepted a memory size beyond 32 bits";
    } catch (const CLIValidationError& e) {
        EXPECT_NE(e.errorMessage().find("2147483648"), std::string::npos) << e.errorMessage();
    }
    config.memorySizeMB = 4096;
    config.diskSizeGB = 1ull << 32;
    EXPECT_THROW(makeVirtualMachineInstallRequest("vm1", "latest", config), CLIValidationError);
    config.diskSizeGB = 40;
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
    properties.cpu = INT32_MAX;
    EXPECT_EQ(makeVirtualMachineEditRequest("vm1", properties).cpu(), INT32_MAX);
}

TEST(ServiceClients, DownloadedPathIgnoresLetterCaseOfTheKey) {
    std::string key = "downloaded-ipsw-path", value = "/data/ipsw/latest.ipsw", other = "x-other";
    std::multimap<grpc::string_ref, grpc::string_ref> trailers{{grpc::string_ref(other), grpc::string_ref(other)},
                                                               {grpc::string_ref(key), grpc::string_ref(value)}};
    EXPECT_EQ(ImageService::downloadedPath(trailers), value);
    // The server percent-encodes what gRPC cannot carry.
    std::string encoded = "/home/ren%C3%A9/ipsw/100%25.ipsw";
    trailers.erase(grpc::string_ref(key));
    trailers.emplace(grpc::string_ref(key), grpc::string_ref(encoded));
    EXPECT_EQ(ImageService::downloadedPath(trailers), "/home/ren\xC3\xA9/ipsw/100%.ipsw");
    trailers.erase(grpc::string_ref(key));
    EXPECT_THROW(ImageService::downloadedPath(trailers), ImageServiceError);
}

}  // namespace
}  // namespace tesk
