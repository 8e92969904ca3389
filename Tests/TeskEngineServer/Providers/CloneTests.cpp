// Clone through the engine server's provider, driven from a separate process: the checks in
// their order with their messages, the copy itself, and the hand-over of the
// copy to the machine user when the server runs as root.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/BundleFiles.hpp"
#include "Support/EngineLayout.hpp"
#include "TeskEngineAPI/RPCTestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMBundle.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Providers/VirtualMachineProvider.hpp"

namespace tesk {
namespace {

using server::VirtualMachineProvider;

namespace fs = std::filesystem;

// The machines of the test binary's layout.
MachineStore store() { return MachineStore(test::engineLayout()); }
using google::protobuf::Empty;
using nlohmann::json;

// Builds the request's bytes for the separate client process. The flag is set only when given, so
// a request without it and one with false are different inputs to the service.
std::string cloneRequest(const std::string& source, const std::string& destination,
                         std::optional<bool> reuseMachineID = std::nullopt) {
    VirtualMachineCloneRequest request;
    request.set_source_name(source);
    request.set_destination_name(destination);
    if (reuseMachineID) {
        request.set_reuse_machine_id(*reuseMachineID);
    }
    return request.SerializeAsString();
}

// Lists the data directory recursively by relative path. The order of a directory walk is
// unspecified, so the names are sorted to make two listings comparable. It shows entries that
// appear or vanish, not changed contents.
std::vector<std::string> dataDirEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(test::engineLayout().dataDirURL)) {
        names.push_back(fs::relative(entry.path(), test::engineLayout().dataDirURL).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test an empty data directory and a running service on a socket in its own temporary
// directory. Requests travel through that socket from another process, while the tests read the
// resulting files directly.
class CloneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The layout is shared by the tests of this binary, so bundles from an earlier test have
        // to go first.
        fs::remove_all(test::engineLayout().dataDirURL);
        fs::create_directories(test::engineLayout().dataDirURL);
        serve();
    }
    // (Re)starts the service with the given settings.
    void serve(server::ServerSettings settings = {}) {
        // The old server is destroyed before the new one takes the same socket path.
        server.reset();
        std::vector<std::unique_ptr<grpc::Service>> services;
        // The second argument is the engine socket that a provider passes on to runners. Cloning
        // launches none, so nothing has to listen there.
        services.push_back(makeService(std::make_shared<VirtualMachineProvider>(
            test::engineLayout(), (fs::path(::testing::TempDir()) / "unused.sock").string(), std::move(settings))));
        server = std::make_unique<rpctest::TestServer>(socket, std::move(services));
        // A failure here returns from serve() only. Called from SetUp it still keeps the test body
        // from running, but a body that calls serve() itself goes on.
        ASSERT_TRUE(server->started());
    }
    void TearDown() override { fs::remove_all(test::engineLayout().dataDirURL); }

    // The disk texts carry the machine's name, so a copy can be traced to its source: a copy of
    // src-vm must hold "disk of src-vm".
    static void makeBundle(const std::string& name) {
        const fs::path dir = store().vmDataDirURL(name);
        test::BundleFiles files;
        files.config = VMRuntimeConfiguration(name, dir).encoded();
        files.metadata = ImageMetadata({1, 2, 3}, ImageMetadata::newMachineIdentifier()).encoded();
        files.disk = "disk of " + name;
        files.diskAux = "aux of " + name;
        test::writeBundle(dir, files);
    }

    // Sends the requests in one plan and returns the results keyed by position as text:
    // requests[0] is answered under "0".
    json clone(const std::vector<std::string>& requests) {
        json plan = json::array();
        for (size_t i = 0; i < requests.size(); ++i) {
            plan.push_back(rpctest::unary(std::to_string(i), "/VirtualMachineService/Clone", requests[i]));
        }
        return rpctest::runPlan(socket, plan, dir.path());
    }

    // Members are destroyed in reverse order, so the server is gone before the directory that
    // holds its socket.
    test::TempDir dir{"tesk-clone"};
    fs::path socket = dir / "engine.sock";
    std::unique_ptr<rpctest::TestServer> server;
};

TEST_F(CloneTest, ChecksRunInOrderAndChangeNothing) {
    makeBundle("src-vm");
    makeBundle("exists-vm");
    fs::create_directories(store().vmDataDirURL("not-bundle"));
    test::writeFile(store().vmDataDirURL("plain-file"), "x");
    // Starts with the quote that closes the name, so each row only adds "The vm name of '" and the
    // name. The pattern needs at least two characters, which is why "a" is refused.
    const std::string regex = "' is not valid; should follow the regex: [A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9].";
    struct Case {
        std::string source, destination, code, details;
    };
    // Several rows carry two faults to fix which one is reported. A bad destination name wins over
    // a missing source, and a missing or invalid source wins over a destination that exists. The
    // last rows show that a plain file or a directory that is no bundle also occupies a
    // destination name.
    const std::vector<Case> cases = {
        {"missing-vm", "-bad", "INVALID_ARGUMENT", "The vm name of '-bad" + regex},
        {"a", "new-vm", "INVALID_ARGUMENT", "The vm name of 'a" + regex},
        {"src-vm", "../escape", "INVALID_ARGUMENT", "The vm name of '../escape" + regex},
        {"missing-vm", "exists-vm", "NOT_FOUND", "VM 'missing-vm' does not exist."},
        {"plain-file", "new-vm", "INVALID_ARGUMENT", "VM 'plain-file' is not a valid VM name."},
        {"not-bundle", "exists-vm", "INVALID_ARGUMENT", "VM 'not-bundle' is not a valid VM name."},
        {"src-vm", "exists-vm", "ALREADY_EXISTS", "VM 'exists-vm' is already an existing VM."},
        {"src-vm", "plain-file", "ALREADY_EXISTS", "VM 'plain-file' is already an existing VM."},
        {"src-vm", "not-bundle", "ALREADY_EXISTS", "VM 'not-bundle' is already an existing VM."},
    };
    // Taken after the fixtures are made, so that the comparison at the end sees only what the
    // refused requests left behind.
    const auto before = dataDirEntries();
    std::vector<std::string> requests;
    for (const auto& c : cases) {
        requests.push_back(cloneRequest(c.source, c.destination));
    }
    const json results = clone(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& result = results[std::to_string(i)];
        EXPECT_EQ(result["code"], cases[i].code) << cases[i].source << " -> " << cases[i].destination;
        EXPECT_EQ(result["details"], cases[i].details) << cases[i].source << " -> " << cases[i].destination;
    }
    EXPECT_EQ(dataDirEntries(), before);
}

TEST_F(CloneTest, CopiesTheBundleAndKeepsTheMachineIdentifierOnlyWhenAsked) {
    makeBundle("src-vm");
    const auto identifierOf = [](const std::string& name) {
        return ImageMetadata::read(store().vmDataDirURL(name) / VMBundle::metadataFileName).machineIdentifier;
    };
    // The three requests differ only in the flag: unset, false and true. Unset must act like
    // false.
    const json results = clone({cloneRequest("src-vm", "copy-unset"), cloneRequest("src-vm", "copy-false", false),
                                cloneRequest("src-vm", "copy-reuse", true)});
    for (const char* id : {"0", "1", "2"}) {
        EXPECT_EQ(results[id]["code"], "OK") << id << ": " << results[id]["details"];
        // A unary call answers with exactly one message.
        EXPECT_EQ(results[id]["responses"], json::array({""})) << id;
    }
    const auto sourceConfig = VMRuntimeConfiguration::read(store().vmDataDirURL("src-vm") / VMBundle::configFileName);
    for (const char* copy : {"copy-unset", "copy-false", "copy-reuse"}) {
        ASSERT_TRUE(VMUtil::isValidVMDataDir(store().vmDataDirURL(copy))) << copy;
        EXPECT_EQ(test::readFile(store().vmDataDirURL(copy) / VMBundle::diskFileName), "disk of src-vm") << copy;
        const auto config = VMRuntimeConfiguration::read(store().vmDataDirURL(copy) / VMBundle::configFileName);
        // The UID must be new in each copy, even in the one that reuses the machine identifier;
        // the flag covers that identifier alone.
        EXPECT_NE(config.UID, sourceConfig.UID) << copy;
    }
    EXPECT_NE(identifierOf("copy-unset"), identifierOf("src-vm"));
    EXPECT_NE(identifierOf("copy-false"), identifierOf("src-vm"));
    EXPECT_EQ(identifierOf("copy-reuse"), identifierOf("src-vm"));
}

TEST_F(CloneTest, AFailedCopyIsAnInternalErrorAndLeavesNoDestination) {
    makeBundle("src-vm");
    // The bundle keeps its files, but its configuration no longer parses. The request therefore
    // gets past the checks and fails in the copy, hence INTERNAL and not INVALID_ARGUMENT.
    test::writeFile(store().vmDataDirURL("src-vm") / VMBundle::configFileName, "not a configuration");
    const json results = clone({cloneRequest("src-vm", "copy-vm")});
    EXPECT_EQ(results["0"]["code"], "INTERNAL");
    // The client sees a general text and nothing about the cause.
    EXPECT_EQ(results["0"]["details"], "unknown error processing request");
    // A remnant would occupy the name, and a second attempt would be refused with ALREADY_EXISTS.
    EXPECT_FALSE(fs::exists(store().vmDataDirURL("copy-vm")));
}

TEST_F(CloneTest, ARootServerHandsTheCopyToTheMachineUser) {
    // Only root can give files to another user.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    makeBundle("src-vm");
    {
        server::ServerSettings settings;
        settings.machineUser = "nobody";
        // Restarts the service with a machine user set. The source bundle was made by root, so a
        // copy owned by nobody must have been handed over.
        serve(settings);
        const json results = clone({cloneRequest("src-vm", "user-copy")});
        EXPECT_EQ(results["0"]["code"], "OK") << results["0"]["details"];
    }
    // Back to default settings: without a machine user, the same clone must stay with root.
    serve();
    const json results = clone({cloneRequest("src-vm", "root-copy")});
    EXPECT_EQ(results["0"]["code"], "OK") << results["0"]["details"];

    const auto ownerOf = [](const fs::path& path) {
        struct stat st {};
        // lstat reports the owner of the entry itself and would not follow a link to some other
        // file.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_uid;
    };
    for (const char* file : {"", VMBundle::configFileName, VMBundle::diskFileName, VMBundle::metadataFileName}) {
        EXPECT_EQ(ownerOf(store().vmDataDirURL("user-copy") / file), nobody->pw_uid) << file;
        EXPECT_EQ(ownerOf(store().vmDataDirURL("root-copy") / file), 0u) << file;
    }
}

}  // namespace
}  // namespace tesk
