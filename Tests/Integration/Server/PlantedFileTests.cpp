// A root server against what its machine user plants in the bundles and
// images the user owns: a link to a file of root's or to nowhere, a FIFO or
// a directory in place of a bundle or image file. Every call answers in
// time, nothing outside the store is read or written, no server thread
// stays blocked.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "MachineFixture.hpp"
#include "Support/BundleFiles.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

int threadCount(pid_t pid) {
    for (const auto& line : splitLines(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

struct Plant {
    const char* name;
    std::string script;  // makes "$1"
};

TEST(PlantedFileTest, AsRootWhatTheMachineUserPlantsIsRefusedInTime) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    TempDir dir("tesk-plant");
    SystemUser user("teskplant");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                  {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"},
                                  {"TESK_ENGINE_STOP_TIMEOUT", "1"}});
    ASSERT_TRUE(h.start()) << h.log();
    const fs::path images = h.server().imageDir();
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";
    writeBundle(images / "Base_Image", BundleFiles::image());

    // Root's own file, which would pass for a machine's record and whose
    // marker shows wherever its bytes end up.
    const std::string marker = "cm9vdC1vbmx5LXNlY3JldA==";
    const fs::path rootOnly = dir / "root-only";
    fs::create_directory(rootOnly);
    fs::permissions(rootOnly, fs::perms::owner_all);
    json secretConfig = json::parse(readFile(fixtures / "config.json"));
    secretConfig["vmMetadata"] = marker;
    const fs::path secret = rootOnly / "secret";
    writeFile(secret, secretConfig.dump());
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const std::string secretBytes = readFile(secret);
    const fs::path missing = rootOnly / "made-through-a-link";

    const std::vector<Plant> plants = {
        {"link to a root-only file", "ln -s '" + secret.string() + "' \"$1\""},
        {"link to a missing path", "ln -s '" + missing.string() + "' \"$1\""},
        {"FIFO", "mkfifo \"$1\""},
        {"directory", "mkdir \"$1\""},
    };
    const std::vector<std::string> files = {"config.json", "metadata.json", "disk.img", "disk-aux.img"};
    struct Case {
        std::string plant, file, vm, image;
    };
    std::vector<Case> cases;
    std::vector<json> creates;
    for (size_t p = 0; p < plants.size(); ++p) {
        for (size_t f = 0; f < files.size(); ++f) {
            const std::string id = std::to_string(p) + "-" + std::to_string(f);
            cases.push_back({plants[p].name, files[f], "vm-" + id, "img-" + id});
            creates.push_back(vmCall("Create", {{"name", "vm-" + id}, {"image", "Base_Image"}}));
        }
    }
    auto created = h.client(creates, true);
    for (size_t i = 0; i < cases.size(); ++i) ASSERT_EQ(outcome(created, int(i)), Expect("OK", "")) << cases[i].vm;
    const pid_t server = h.server().process().pid();
    const int threadsBefore = threadCount(server);

    // The user plants in its own bundles, and makes images of its own in the
    // store (which is the user's group's to write) with the same plants.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string& script = plants[i / files.size()].script;
        runAs(user, "rm -rf -- \"$1\"; " + script, {(h.bundleDir(c.vm) / c.file).string()});
        runAs(user, "cp -R \"$1\" \"$2\"", {(images / "Base_Image").string(), (images / c.image).string()});
        runAs(user, "rm -rf -- \"$1\"; " + script, {(images / c.image / c.file).string()});
    }

    // Each call has a deadline of its own: a hung one shows as
    // DEADLINE_EXCEEDED instead of hanging the test.
    auto timed = [](json call) {
        call["timeout"] = 20;
        return call;
    };
    auto lists = h.client({timed(vmCall("List")),
                           timed(call("/ImageService/List", "google.protobuf.Empty", "ImageListResponse"))});
    std::vector<json> calls;
    for (const auto& c : cases) {
        calls.push_back(timed(vmCall("Edit", {{"vmName", c.vm}, {"cpu", 3}})));
        calls.push_back(timed(vmCall("Save", {{"vmName", c.vm}, {"imageName", "saved-" + c.vm}})));
        calls.push_back(timed(vmCall("Clone", {{"sourceName", c.vm}, {"destinationName", "clone-" + c.vm}})));
        calls.push_back(timed(vmCall("Create", {{"name", "from-" + c.image}, {"image", c.image}})));
    }
    const size_t perCase = 4;
    auto run = h.client(calls, true);
    // No call left a thread blocked behind it (runners that Start launches
    // below are waited for by threads of their own). The RPC framework may
    // keep a poller or two more after a burst; a blocked call per planted
    // FIFO would be a dozen.
    EXPECT_TRUE(eventually([&] { return threadCount(server) <= threadsBefore + 2; }, 20s))
        << threadCount(server) << " threads, " << threadsBefore << " before";
    std::vector<json> ends;
    for (const auto& c : cases) {
        ends.push_back(timed(vmCall("Start", {{"name", c.vm}})));
        ends.push_back(timed(vmCall("Delete", {{"name", c.vm}, {"force", true}})));
        ends.push_back(timed(call("/ImageService/Delete", "ImageDeleteRequest", "google.protobuf.Empty",
                                  {{"imageName", c.image}})));
    }
    auto ended = h.client(ends);

    for (const ClientRun* r : {&lists, &run, &ended}) {
        for (size_t i = 0; i < r->events.size(); ++i) {
            const auto& e = r->events[i];
            if (e.value("event", "") != "status") continue;
            EXPECT_NE(e["code"], "DEADLINE_EXCEEDED") << e.dump();
            EXPECT_LT(e["seconds"].get<double>(), 15.0) << e.dump();
        }
    }

    // A link to nowhere counts as a missing file: a bundle or image that
    // lacks one of its files is refused as such, before anything is opened
    // (older bundles have no metadata.json).
    // The server works under the machine user's identity, so a link to a
    // root-only file is out of reach just as a link to nowhere is.
    auto outOfReach = [&](const Case& c) { return c.plant == plants[0].name || c.plant == plants[1].name; };
    auto missingFile = [&](const Case& c) { return outOfReach(c) && c.file != "metadata.json"; };
    auto missingImageFile = [&](const Case& c) { return outOfReach(c); };
    // A machine whose record cannot be opened safely is left out of List.
    std::set<std::string> listed;
    const json items = lists.messages(0).at(0)["list"];
    for (const auto& item : items) listed.insert(item["name"].get<std::string>());
    for (const auto& c : cases) {
        EXPECT_EQ(listed.count(c.vm), c.file == "config.json" || missingFile(c) ? 0u : 1u) << c.plant << " " << c.file;
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.plant + " as " + c.file);
        const int at = int(i * perCase);
        const Expect edit = outcome(run, at);
        if (missingFile(c)) {
            EXPECT_EQ(edit, Expect("INVALID_ARGUMENT", "VM " + c.vm + " is invalid"));
        } else if (c.file == "config.json") {
            EXPECT_EQ(edit, Expect("INVALID_ARGUMENT",
                                   "VM '" + c.vm + "' could not be edited: its config.json is not a regular file"));
        } else {
            EXPECT_EQ(edit, Expect("OK", ""));
        }
        const Expect save = outcome(run, at + 1);
        EXPECT_EQ(save.first, "INTERNAL");
        EXPECT_EQ(save.second.rfind("Failed to save VM " + c.vm + " to image saved-" + c.vm + " with error: '", 0), 0u)
            << save.second;
        EXPECT_EQ(outcome(run, at + 2),
                  missingFile(c) ? Expect("INVALID_ARGUMENT", "VM '" + c.vm + "' is not a valid VM name.")
                                 : Expect("INTERNAL", "unknown error processing request"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("clone-" + c.vm))));
        const Expect create = outcome(run, at + 3);
        if (missingImageFile(c) || c.file == "config.json") {
            // The image's record is read to find the image at all.
            EXPECT_EQ(create, Expect("NOT_FOUND", "A valid image with name " + c.image +
                                                      " could not be found in image cache"));
        } else {
            EXPECT_EQ(create.first, "INTERNAL");
            EXPECT_EQ(create.second.rfind("Failed to create VM from-" + c.image + " from image " + c.image +
                                              " with error: '",
                                          0),
                      0u)
                << create.second;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("from-" + c.image))));
        EXPECT_EQ(outcome(ended, int(i * 3 + 1)), Expect("OK", ""));
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir(c.vm))));
        if (missingImageFile(c)) {
            EXPECT_EQ(outcome(ended, int(i * 3 + 2)), Expect("INVALID_ARGUMENT", "Invalid image bundle"));
        } else {
            EXPECT_EQ(outcome(ended, int(i * 3 + 2)), Expect("OK", ""));
            EXPECT_FALSE(fs::exists(fs::symlink_status(images / c.image)));
        }
    }

    // Nothing outside the store was read, written or made.
    EXPECT_EQ(readFile(secret), secretBytes);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::vector<std::string> rootFiles;
    for (const auto& entry : fs::directory_iterator(rootOnly)) rootFiles.push_back(entry.path().filename());
    EXPECT_EQ(rootFiles, std::vector<std::string>{"secret"});
    EXPECT_EQ(filesHolding(h.server().dataHome(), marker), std::vector<std::string>{});
    EXPECT_EQ(lists.process.out.find(marker), std::string::npos);
    EXPECT_EQ(run.process.out.find(marker), std::string::npos);
}

}  // namespace
}  // namespace tesk::test
