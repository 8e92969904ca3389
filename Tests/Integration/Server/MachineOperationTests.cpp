// List, Edit, Save, Clone, Delete, Create and the calls forwarded to runners,
// through the real server with scripted runners; tracing of machine calls.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>

#include "MachineFixture.hpp"
#include "Support/BundleFiles.hpp"
#include "Support/SwapLoop.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// json::parse throws on malformed text, so a half-written or damaged record ends the calling test
// with an exception instead of yielding an empty value that later comparisons might accept.
json readJSON(const fs::path& p) { return json::parse(readFile(p)); }

// One server goes through the whole life of vm-a, and each phase needs the state the one before
// left: the first batch ends by stopping vm-a, the second edits, saves and clones it while
// stopped, and the last part starts it again for a forced delete. The other machines stand for one
// condition each: vm-b is never started, vm-hung leaves calls unanswered and vm-stubborn ignores a
// stop.
TEST(MachineOperationTest, ListsEditsSavesClonesDeletesAndForwardsToRunners) {
    TempDir dir("tesk-ops");
    // Short limits keep the waits on vm-hung and vm-stubborn down to about a second each. The
    // trace level belongs to the last block of the test, which looks for the traced parts of a
    // Stop call in the log.
    MachineHarness h(dir.path(), {{"TESK_ENGINE_RUNNER_INFO_TIMEOUT", "0.5"},
                                  {"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "0.5"},
                                  {"TESK_ENGINE_STOP_TIMEOUT", "1"},
                                  {"LOG_LEVEL", "trace"}});
    for (const char* name : {"vm-a", "vm-b", "vm-hung", "vm-stubborn"}) h.makeBundle(name);
    // With vmMetadata taken out of vm-b's record, the listing can be checked both ways: vm-a has
    // the metadata key, vm-b lacks it altogether.
    json config = readJSON(h.bundleDir("vm-b") / "config.json");
    config.erase("vmMetadata");
    writeFile(h.bundleDir("vm-b") / "config.json", config.dump());
    // The runners' behaviour is set before any Start. The ip of vm-stubborn is a plausible address
    // wrapped in terminal escape sequences, so a server that stripped them or passed the text on
    // would list something other than the expected empty string.
    h.configure({{"vm-a", {{"mode", "run"}, {"console_status", {"FAILED_PRECONDITION", "graphical console is disabled"}}}},
                 {"vm-hung", {{"mode", "run"}, {"hang_calls", true}}},
                 {"vm-stubborn",
                  {{"mode", "run"}, {"ignore_stop", true}, {"ip", "\x1b]0;title\x07\x1b[31m10.9.9.9\x1b[0m"}}}});
    ASSERT_TRUE(h.start());
    auto started = h.client({vmCall("Start", {{"name", "vm-a"}}), vmCall("Start", {{"name", "vm-hung"}}),
                             vmCall("Start", {{"name", "vm-stubborn"}})},
                            true);
    // These are assertions, not expectations, because the states listed below and the whole first
    // batch depend on the three machines running.
    for (int i : {0, 1, 2}) ASSERT_EQ(outcome(started, i).first, "OK") << outcome(started, i).second;

    auto listed = h.client({vmCall("List")});
    ASSERT_EQ(outcome(listed).first, "OK");
    json items = listed.messages().at(0)["list"];
    ASSERT_EQ(items.size(), 4u);
    std::vector<std::string> names, states, ips;
    for (auto& item : items) {
        names.push_back(item["name"]);
        states.push_back(item["state"]);
        ips.push_back(item["ip"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"vm-a", "vm-b", "vm-hung", "vm-stubborn"}));
    EXPECT_EQ(states, (std::vector<std::string>{"running", "stopped", "running", "running"}));
    // A runner that never answers costs its machine only the address, and
    // so does one whose answer is no address (the runner is the machine
    // user's program: its text never reaches a listing).
    EXPECT_EQ(ips, (std::vector<std::string>{"192.168.64.7", "", "", ""}));
    // One unanswered address request costs about 0.5 s here, so 3.0 s leaves room for a slow host.
    // Whether several such waits overlap is measured in
    // ListAsksTheRunnersSideBySideEachWithinItsDeadline.
    EXPECT_LT(listed.status()["seconds"].get<double>(), 3.0);
    EXPECT_EQ(items[0]["memory"], 8192);
    EXPECT_EQ(items[0]["macAddress"], "6e:2a:10:0b:c4:ff");
    EXPECT_EQ(items[0]["metadata"], "eyJyb2xlIjoiYnVpbGQifQ==");
    EXPECT_FALSE(items[1].contains("metadata"));

    struct Row {
        json call;
        Expect expected;
    };
    // The order of the rows matters. Restart, Repartition and the refused Edit and Delete need
    // vm-a running, so its Stop comes last. The Console row shows that the status a runner answers
    // with reaches the client with its code and text unchanged. The two rows deleting vm-none
    // differ in force alone: without it a missing machine is NOT_FOUND, with it the call succeeds.
    std::vector<Row> rows = {
        {vmCall("Console", {{"name", "vm-a"}}), {"FAILED_PRECONDITION", "graphical console is disabled"}},
        {vmCall("Restart", {{"name", "vm-a"}}), {"OK", ""}},
        {vmCall("Repartition", {{"name", "vm-a"}, {"diskSizeGb", "0"}}), {"OK", ""}},
        {vmCall("Repartition", {{"name", "vm-a"}, {"diskSizeGb", "80"}}), {"OK", ""}},
        {vmCall("Restart", {{"name", "vm-hung"}}), {"DEADLINE_EXCEEDED", "Deadline Exceeded"}},
        {vmCall("Stop", {{"name", "vm-b"}}), {"FAILED_PRECONDITION", "VM vm-b is not running"}},
        {vmCall("Stop", {{"name", "vm-none"}}), {"NOT_FOUND", "VM vm-none does not exist"}},
        {vmCall("Edit", {{"vmName", "vm-a"}, {"cpu", 3}}), {"INVALID_ARGUMENT", "VM vm-a is currently running"}},
        {vmCall("Delete", {{"name", "vm-a"}}), {"INVALID_ARGUMENT", "VM vm-a is currently running"}},
        {vmCall("Delete", {{"name", "vm-none"}}), {"NOT_FOUND", "VM vm-none does not exist"}},
        {vmCall("Delete", {{"name", "vm-none"}, {"force", true}}), {"OK", ""}},
        {vmCall("Delete", {{"name", "vm-stubborn"}, {"force", true}}),
         {"FAILED_PRECONDITION", "VM vm-stubborn did not stop"}},
        {vmCall("Stop", {{"name", "vm-a"}}), {"OK", ""}},
    };
    std::vector<json> calls;
    for (auto& row : rows) calls.push_back(row.call);
    auto run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Outcomes are looked up by the position of a call in the batch, so row i must stay call
        // i. The dumped call identifies the row when a comparison fails.
        EXPECT_EQ(outcome(run, int(i)), rows[i].expected) << rows[i].call.dump();
    }
    // The forced Delete failed because the runner did not stop, so the bundle must still be there:
    // removing it would take the files from under a live process.
    EXPECT_TRUE(fs::exists(h.bundleDir("vm-stubborn")));
    // What the runner received is compared in its encoded form. A size of 0 is the protobuf
    // default and is not written, which gives an empty request; 80 is 0x50 and follows the field's
    // tag byte, which gives 0850. Two entries in this order also show that neither call was
    // dropped or repeated.
    std::vector<std::string> repartitions;
    for (auto& c : h.runnerCalls()) {
        if (c["method"] == "/RunVZService/Repartition") repartitions.push_back(c["request"]);
    }
    EXPECT_EQ(repartitions, (std::vector<std::string>{"", "0850"}));
    // The process id comes from the first launch of vm-a. Its exit is polled for up to 10 s, so
    // the test does not depend on the process being gone at the very moment Stop is answered.
    pid_t runnerA = h.launches("vm-a").at(0)["pid"];
    ASSERT_TRUE(eventually([&] { return !processAlive(runnerA); }, 10s));
    std::string log = h.log();
    for (const char* line : {"VM vm-a restarted", "VM vm-a disk repartitioned", "VM vm-a stopped"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // Success lines must not appear for work that was not done: the Console call failed, and the
    // forced Delete of vm-none answered OK although there was nothing to delete.
    EXPECT_EQ(log.find("VM vm-a graphical console window toggled"), std::string::npos);
    EXPECT_EQ(log.find("VM vm-none deleted"), std::string::npos);
    EXPECT_NE(log.find("Failed to request from runvz for VM: vm-hung"), std::string::npos);

    // Stopped now: edit, save, clone and delete it.
    rows = {
        {vmCall("Edit", {{"vmName", "vm-a"}, {"cpu", 3}, {"displayDPI", 110}}), {"OK", ""}},
        {vmCall("Save", {{"vmName", "vm-a"}, {"imageName", "saved-a"}}), {"OK", ""}},
        {vmCall("Save", {{"vmName", "vm-a"}, {"imageName", "saved-a"}}),
         {"ALREADY_EXISTS", "Image saved-a already exists "}},
        {vmCall("Clone", {{"sourceName", "vm-a"}, {"destinationName", "vm-c"}}), {"OK", ""}},
        {vmCall("Delete", {{"name", "vm-c"}}), {"OK", ""}},
    };
    // Outcome numbers start at 0 again for a new client run. Without the clear, the 13 earlier
    // calls would be sent again and outcome 0 would belong to the Console call, not to the Edit.
    calls.clear();
    for (auto& row : rows) calls.push_back(row.call);
    run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(outcome(run, int(i)), rows[i].expected) << rows[i].call.dump();
    }
    // The Edit named cpu and displayDPI. The memory size must still be the 8192 that the first
    // List reported, which shows that fields left out of an Edit keep their stored values.
    json edited = readJSON(h.bundleDir("vm-a") / "config.json");
    EXPECT_EQ(edited["cpu"], 3);
    EXPECT_EQ(edited["displayDPI"], 110);
    EXPECT_EQ(edited["memorySizeMB"], 8192);
    EXPECT_TRUE(fs::exists(h.server().imageDir() / "saved-a" / "config.json"));
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-c")));
    // The line of the last call in the batch is waited for first. The Save ran earlier in the same
    // batch, so its line is then looked up in the log as it stands.
    EXPECT_TRUE(h.waitForLog("VM vm-c deleted"));
    EXPECT_NE(h.log().find("Saved VM vm-a to image saved-a"), std::string::npos);

    // A forced delete of a running machine stops it and removes everything.
    ASSERT_EQ(outcome(h.client({vmCall("Start", {{"name", "vm-a"}})})).first, "OK");
    // vm-a has been launched twice by now. The first entry is the process that was stopped above,
    // so the newest one has to be taken from the back.
    pid_t again = h.launches("vm-a").back()["pid"];
    // The machine's log is written here by hand so that its absence after the Delete proves a
    // removal; otherwise the check would also pass if no log had ever existed.
    writeFile(h.vmLog("vm-a"), "log\n");
    auto forced = h.client({vmCall("Delete", {{"name", "vm-a"}, {"force", true}})});
    EXPECT_EQ(outcome(forced), Expect("OK", ""));
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-a")));
    EXPECT_FALSE(fs::exists(h.vmLog("vm-a")));
    EXPECT_TRUE(eventually([&] { return !processAlive(again); }, 10s));

    // Every part of a machine call is traced; registration is not.
    log = h.log();
    // Headers, metadata and status are matched by their fixed beginnings, while the request and
    // the empty answer are known and are matched whole. The log is read again just above because
    // the earlier copy predates the later calls.
    for (const char* part : {"< receiving /VirtualMachineService/Stop RPC request, headers: ",
                             "< receiving /VirtualMachineService/Stop RPC request, message: {\"name\":\"vm-a\"}",
                             "< closing /VirtualMachineService/Stop RPC request",
                             "> sending /VirtualMachineService/Stop RPC response, headers: ",
                             "> sending /VirtualMachineService/Stop RPC response, message: {} and metadata: ",
                             "> closing /VirtualMachineService/Stop RPC response, status: "}) {
        EXPECT_NE(log.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(log.find("receiving /VirtualMachineRegistrationService/Register"), std::string::npos);
}

// The bound of 1048576 bytes is met from two sides: a stored record beyond it is left out of List
// while the rest is still listed, and an Edit beyond it is refused before it can create such a
// record.
TEST(MachineOperationTest, OversizedMetadataIsRefusedAndAnOversizedRecordLeftOutOfTheList) {
    TempDir dir("tesk-big-metadata");
    MachineHarness h(dir.path());
    // Records stored before metadata had a bound, 3.5 MB each as two such
    // machines once broke the listing for everyone.
    for (const char* name : {"vm-big-1", "vm-big-2", "vm-small"}) h.makeBundle(name);
    for (const char* name : {"vm-big-1", "vm-big-2"}) {
        json config = readJSON(h.bundleDir(name) / "config.json");
        // gRPC's default limit for a received message is 4 MiB, so one value of 3,500,000
        // characters fits in an answer but two, 7,000,000 together, do not. Each is also well past
        // the 1,048,576 bound. The records are written to disk directly because an Edit would
        // refuse them.
        config["vmMetadata"] = std::string(3500000, 'A');
        writeFile(h.bundleDir(name) / "config.json", config.dump());
    }
    ASSERT_TRUE(h.start());
    auto names = [](const ClientRun& run) {
        std::vector<std::string> out;
        // The list is copied into a local first. A range loop placed directly on the chained
        // expression would not keep alive a temporary from the middle of the chain.
        const json items = run.messages().at(0)["list"];
        for (auto& item : items) out.push_back(item["name"]);
        return out;
    };
    auto listed = h.client({vmCall("List")});
    ASSERT_EQ(outcome(listed).first, "OK") << outcome(listed).second;
    EXPECT_EQ(names(listed), std::vector<std::string>{"vm-small"});
    for (const char* name : {"vm-big-1", "vm-big-2"}) {
        // The List itself answers OK, so the log is where the missing machines are explained, with
        // one line for each of them.
        EXPECT_TRUE(h.waitForLog(std::string("VM '") + name + "' left out of the list: its metadata is larger than 1048576 bytes"))
            << name;
    }

    // The bound applies to the encoded text. It is 262,144 groups of four characters, and adding
    // four more gives 1,048,580, still a valid base64 length, so the first Edit can fail for its
    // size and not for its encoding. The second is exactly at the bound and must pass.
    const std::string limit = std::string(1 << 20, 'A');
    auto run = h.client({vmCall("Edit", {{"vmName", "vm-small"}, {"metadata", limit + "AAAA"}}),
                         vmCall("Edit", {{"vmName", "vm-small"}, {"metadata", limit}}), vmCall("List")});
    EXPECT_EQ(outcome(run, 0), Expect("INVALID_ARGUMENT", "Metadata must not be larger than 1048576 bytes"));
    EXPECT_EQ(outcome(run, 1), Expect("OK", ""));
    ASSERT_EQ(outcome(run, 2).first, "OK");
    json items = run.messages(2).at(0)["list"];
    ASSERT_EQ(items.size(), 1u);
    // The value comes back at its full length of 1,048,576, so a value at the bound is neither cut
    // short nor taken for an oversized record by List.
    EXPECT_EQ(items[0]["metadata"].get<std::string>().size(), size_t(1) << 20);
}

// A config.json far beyond any real record (a sparse file of 3 GiB, which
// the machine user may leave in its bundle) fails only its own machine's
// calls, from its size: the server never holds it in memory.
TEST(MachineOperationTest, AnOversizedConfigurationIsRefusedWithoutBeingRead) {
    TempDir dir("tesk-huge-config");
    MachineHarness h(dir.path());
    for (const char* name : {"vm-huge", "vm-small"}) h.makeBundle(name);
    // resize_file lengthens the file with a hole, so it takes up next to no disk space while its
    // size reads 3,221,225,472 bytes. The bundle's original JSON stays at the front.
    fs::resize_file(h.bundleDir("vm-huge") / "config.json", 3ull << 30);
    ASSERT_TRUE(h.start());
    auto run = h.client({vmCall("List"), vmCall("Clone", {{"sourceName", "vm-huge"}, {"destinationName", "vm-copy"}})});
    ASSERT_EQ(outcome(run, 0).first, "OK") << outcome(run, 0).second;
    json items = run.messages(0).at(0)["list"];
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["name"], "vm-small");
    // The code and text of the refusal are left open here. What counts is that the Clone fails,
    // leaves no vm-copy behind and puts the name of the unreadable machine in the log.
    EXPECT_NE(outcome(run, 1).first, "OK");
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-copy")));
    EXPECT_TRUE(h.waitForLog("Error reading config for VM 'vm-huge'"));
    // The peak is measured rather than the present use, so a large buffer that was already freed
    // would still show. The limit of 300 MiB is about a tenth of the file.
    EXPECT_LT(peakResidentBytes(h.server().process().pid()), 300ull << 20);
}

// Two runners hang, and a third machine is off and must not be asked at all. The elapsed time of
// the List tells waits that overlap from waits taken in turn.
TEST(MachineOperationTest, ListAsksTheRunnersSideBySideEachWithinItsDeadline) {
    // Two runners that never answer: one deadline for the List, not two.
    TempDir dir("tesk-ops-list");
    const double deadline = 2.0;
    MachineHarness h(dir.path(), {{"TESK_ENGINE_RUNNER_INFO_TIMEOUT", std::to_string(deadline)}});
    for (const char* name : {"vm-hung-1", "vm-hung-2", "vm-off"}) h.makeBundle(name);
    h.configure({{"vm-hung-1", {{"mode", "run"}, {"hang_calls", true}}},
                 {"vm-hung-2", {{"mode", "run"}, {"hang_calls", true}}}});
    ASSERT_TRUE(h.start());
    auto started = h.client({vmCall("Start", {{"name", "vm-hung-1"}}), vmCall("Start", {{"name", "vm-hung-2"}})}, true);
    for (int i : {0, 1}) ASSERT_EQ(outcome(started, i).first, "OK") << outcome(started, i).second;

    auto listed = h.client({vmCall("List")});
    ASSERT_EQ(outcome(listed).first, "OK");
    json items = listed.messages().at(0)["list"];
    ASSERT_EQ(items.size(), 3u);
    // Unanswered machines stay in the list with an empty address, just as the stopped one does, so
    // a hung runner cannot hide its machine.
    for (auto& item : items) EXPECT_EQ(item["ip"], "") << item["name"];
    const double seconds = listed.status()["seconds"].get<double>();
    // With a deadline of 2.0 s the time must lie between 1.8 s and 3.5 s. Less would mean the
    // runners were not waited for; two waits in turn would take 4.0 s and exceed the upper bound.
    // Changing the factors must keep the upper one below 2.
    EXPECT_GE(seconds, deadline * 0.9);
    EXPECT_LT(seconds, deadline * 1.75);
    std::string log = h.log();
    for (const char* line : {"Failed to request from runvz for VM: vm-hung-1", "Failed to request from runvz for VM: vm-hung-2"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // No request goes to a machine that is not running, so vm-off must not appear among the
    // failures.
    EXPECT_EQ(log.find("Failed to request from runvz for VM: vm-off"), std::string::npos);
}

// The save is made to fail after the machine itself was found, then the same call is repeated with
// the disk repaired. The second half shows that the failure left nothing that blocks the image
// name.
TEST(MachineOperationTest, AFailedSaveNamesMachineImageAndCause) {
    TempDir dir("tesk-save");
    MachineHarness h(dir.path());
    h.makeBundle("vm-broken");
    // A disk that cannot be read as a file fails the save half-way.
    fs::remove(h.bundleDir("vm-broken") / "disk.img");
    fs::create_directory(h.bundleDir("vm-broken") / "disk.img");
    ASSERT_TRUE(h.start());
    auto run = h.client({vmCall("Save", {{"vmName", "vm-broken"}, {"imageName", "copy"}})});
    auto [code, text] = outcome(run);
    EXPECT_EQ(code, "INTERNAL");
    // The wording of the cause comes from further down and is not fixed here. The checks require
    // the exact beginning, at least one character of cause and the closing quote: with an empty
    // cause the text would be just one character longer than the prefix.
    const std::string prefix = "Failed to save VM vm-broken to image copy with error: '";
    // rfind with position 0 can match at the very start alone, which makes it a test for a prefix.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size() + 1);
    EXPECT_EQ(text.back(), '\'');
    // The log must hold the same text that the client received, so that the two can be matched
    // when a failure is looked into.
    EXPECT_TRUE(h.waitForLog(text));
    EXPECT_EQ(h.log().find("Saved VM vm-broken"), std::string::npos);
    // What the failed save had copied holds neither the name nor space, and
    // the name is free for the next save.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.server().imageDir() / "copy")));
    // Any entry fails the test, whatever it is called, because a partial copy may lie under a
    // working name instead of the image's own.
    for (const auto& entry : fs::directory_iterator(h.server().imageDir())) ADD_FAILURE() << entry.path();
    fs::remove(h.bundleDir("vm-broken") / "disk.img");
    writeFile(h.bundleDir("vm-broken") / "disk.img", std::string(4096, 'd'));
    // The first Save succeeds only if the failed one released the name; the second shows that a
    // finished image does hold it. The stored disk is then compared byte for byte with the
    // repaired one.
    auto again = h.client({vmCall("Save", {{"vmName", "vm-broken"}, {"imageName", "copy"}}),
                           vmCall("Save", {{"vmName", "vm-broken"}, {"imageName", "copy"}})});
    EXPECT_EQ(outcome(again, 0), Expect("OK", ""));
    EXPECT_EQ(outcome(again, 1), Expect("ALREADY_EXISTS", "Image copy already exists "));
    EXPECT_EQ(readFile(h.server().imageDir() / "copy" / "disk.img"), std::string(4096, 'd'));
}

// The leftovers are laid down before the server starts, since it is the start that triggers the
// sweep. Afterwards the image name inside the leftover's own name, copy, must be free for a real
// Save.
TEST(MachineOperationTest, AServerStartSweepsWhatADeadSaveLeftAndKeepsItsName) {
    TempDir dir("tesk-save-sweep");
    MachineHarness h(dir.path());
    // What a Save killed midway left, and a link of that form that is none.
    const fs::path images = h.server().imageDir();
    fs::create_directories(images / ".saving-copy-1");
    writeFile(images / ".saving-copy-1" / "disk.img", std::string(4096, 'x'));
    // The link has a name of the swept form but leads to a directory outside the image store. A
    // sweep that followed it would delete the file kept, which is why its content is checked at
    // the end.
    fs::create_directories(dir / "elsewhere");
    writeFile(dir / "elsewhere" / "kept", "kept");
    fs::create_directory_symlink(dir / "elsewhere", images / ".saving-copy-2");
    ASSERT_TRUE(h.start()) << h.log();
    // The sweep runs beside the start, not before it answers.
    EXPECT_TRUE(eventually([&] { return !fs::exists(images / ".saving-copy-1"); }, 10s));
    h.makeBundle("vm-save");
    // An empty directory at a name, as a Copy cut short left it, is no image.
    fs::create_directories(images / "left-empty");
    // Both saves must succeed, and config.json must then exist in both images. For left-empty this
    // shows that the empty directory was replaced or filled instead of being reported as an
    // existing image.
    auto run = h.client({vmCall("Save", {{"vmName", "vm-save"}, {"imageName", "copy"}}),
                         vmCall("Save", {{"vmName", "vm-save"}, {"imageName", "left-empty"}})});
    EXPECT_EQ(outcome(run, 0), Expect("OK", ""));
    EXPECT_EQ(outcome(run, 1), Expect("OK", ""));
    EXPECT_TRUE(fs::exists(images / "copy" / "config.json"));
    EXPECT_TRUE(fs::exists(images / "left-empty" / "config.json"));
    // By now the sweep that removed the first has passed the link too.
    EXPECT_TRUE(fs::is_symlink(images / ".saving-copy-2"));
    EXPECT_EQ(readFile(dir / "elsewhere" / "kept"), "kept");
}

// The link leads to a complete and valid bundle, so the sole reason to refuse it is the link
// itself. It is made after the server has started, which means the check has to happen when a call
// arrives. The refusals come first because the final Delete removes the link.
TEST(MachineOperationTest, AMachineDirectoryThatIsALinkIsNoMachineAndIsNamed) {
    TempDir dir("tesk-linked");
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    // A whole bundle elsewhere, reached through a link at a machine's name.
    writeBundle(dir / "elsewhere");
    // The record is kept from before the calls so that the refused Edit can be shown to have
    // written nothing through the link.
    const std::string config = readFile(dir / "elsewhere" / "config.json");
    fs::create_directory_symlink(dir / "elsewhere", h.bundleDir("vm-link"));
    // The five calls share this one text, which gives the full path of the link so that whoever
    // reads it can find the entry to remove.
    const std::string text =
        "VM vm-link is not a valid VM: its directory " + h.bundleDir("vm-link").string() + " is a symbolic link";
    struct Row {
        const char* what;
        json call;
    };
    const std::vector<Row> rows = {
        {"start", vmCall("Start", {{"name", "vm-link"}})},
        {"clone", vmCall("Clone", {{"sourceName", "vm-link"}, {"destinationName", "vm-copy"}})},
        {"edit", vmCall("Edit", {{"vmName", "vm-link"}, {"cpu", 4}})},
        {"save", vmCall("Save", {{"vmName", "vm-link"}, {"imageName", "saved"}})},
        {"stop", vmCall("Stop", {{"name", "vm-link"}})},
    };
    std::vector<json> calls;
    for (const auto& row : rows) calls.push_back(row.call);
    auto run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(outcome(run, int(i)), Expect("INVALID_ARGUMENT", text)) << rows[i].what;
    }
    // Neither target may exist in any form, not even as a dangling link, hence symlink_status
    // instead of a plain exists on the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("vm-copy"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.server().imageDir() / "saved")));
    EXPECT_EQ(readFile(dir / "elsewhere" / "config.json"), config);
    // No launch may be recorded, so the refused Start stopped short of running a program on the
    // linked bundle.
    EXPECT_TRUE(h.launches("vm-link").empty());
    // A Delete takes the link away and leaves what it led to as it was.
    const std::string before = treeFingerprint(dir / "elsewhere");
    auto deleted = h.client({vmCall("Delete", {{"name", "vm-link"}})});
    EXPECT_EQ(outcome(deleted), Expect("OK", ""));
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("vm-link"))));
    EXPECT_EQ(treeFingerprint(dir / "elsewhere"), before);
}

// Three kinds of copy run out of space on a tiny file system and must say so, each in its own
// wording. A fourth fails for another reason and must not be reported as a full disk.
TEST(MachineOperationTest, AFailedCopyNamesTheBundlesAndAFullDiskSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    TempDir dir("tesk-clone-full");
    MachineHarness h(dir.path());
    // The engine's directory on a file system of 8 MiB, which a machine and
    // an image of 3 MiB disks fill but for less than a third copy.
    const fs::path small = h.server().dataHome() / "tesk";
    fs::create_directories(small);
    // The mount has to be in place before the server starts, so that the directories it creates
    // land on the small file system and not underneath it.
    ASSERT_EQ(runProcess({"mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs", small.string()}, EnvChanges{}).status, 0);
    // The guard unmounts on every way out of the test, including the early return of a failed
    // assertion. It is declared after dir and h and is therefore destroyed before them, while the
    // server may still have files open, so umount gets -l, which detaches a file system that is in
    // use.
    struct Unmount {
        fs::path at;
        ~Unmount() { runProcess({"umount", "-l", at.string()}, EnvChanges{}); }
    } unmount{small};
    ASSERT_TRUE(h.start()) << h.log();
    h.makeBundle("vm-src");
    writeFile(h.bundleDir("vm-src") / "disk.img", std::string(3 << 20, 'd'));
    auto image = BundleFiles::image();
    image.disk = std::string(3 << 20, 'i');
    writeBundle(h.server().imageDir() / "img-src", image);
    h.makeBundle("vm-odd");
    // A directory in place of the auxiliary disk exists but cannot be read as a file. That gives
    // the fourth row a copy failure that has nothing to do with space.
    fs::remove(h.bundleDir("vm-odd") / "disk-aux.img");
    fs::create_directory(h.bundleDir("vm-odd") / "disk-aux.img");

    // Whatever file the copy was reading when the disk filled, the text says
    // that the disk is full; nothing of the copy is left.
    struct Row {
        json call;
        Expect expected;
        fs::path gone;
    };
    // The rows depend on one another through the free space. The two 3 MiB disks leave less than 2
    // MiB of the 8, so the first three copies cannot fit. Each must give back what it had written,
    // or the small copy of vm-odd would also meet a full disk and give the wrong text.
    const std::vector<Row> rows = {
        {vmCall("Clone", {{"sourceName", "vm-src"}, {"destinationName", "vm-full"}}),
         {"INTERNAL", "VM 'vm-src' could not be cloned to 'vm-full': the disk is full"}, h.bundleDir("vm-full")},
        {vmCall("Save", {{"vmName", "vm-src"}, {"imageName", "saved-full"}}),
         {"INTERNAL", "Failed to save VM vm-src to image saved-full with error: 'the disk is full'"},
         h.server().imageDir() / "saved-full"},
        {call("/ImageService/Copy", "ImageCopyRequest", "google.protobuf.Empty",
              {{"sourceImage", "img-src"}, {"destinationImage", "img-full"}}),
         {"INTERNAL", "Image img-src could not be copied to img-full: the disk is full"},
         h.server().imageDir() / "img-full"},
        {vmCall("Clone", {{"sourceName", "vm-odd"}, {"destinationName", "vm-bad"}}),
         {"INTERNAL", "unknown error processing request"}, h.bundleDir("vm-bad")},
    };
    std::vector<json> calls;
    for (const auto& row : rows) calls.push_back(row.call);
    auto run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].call.dump());
        EXPECT_EQ(outcome(run, int(i)), rows[i].expected);
        // The path that must not exist is kept in the row because clones and images are stored in
        // different directories.
        EXPECT_FALSE(fs::exists(fs::symlink_status(rows[i].gone)));
    }
    // The log names the machines' bundles, never a descriptor's path.
    EXPECT_TRUE(h.waitForLog((h.bundleDir("vm-odd") / "disk-aux.img").string())) << h.log();
    EXPECT_TRUE(h.waitForLog("Clone failed: ")) << h.log();
    EXPECT_EQ(h.log().find("/proc/self/fd"), std::string::npos) << h.log();
}

// GoogleTest builds a new fixture object for each test, so no two tests share a directory. The
// server harness is a local of the test body and is destroyed before the fixture's dir, which
// keeps the directory in place for as long as the server may use it.
class MachineCreateTest : public ::testing::Test {
protected:
    TempDir dir{"tesk-create"};

    // The image may be written anywhere, not just in the server's store; one test uses this to
    // offer an image from outside. The caller supplies config.json, and the other files are the
    // defaults of BundleFiles::image().
    static void makeImage(const fs::path& image, const std::string& config) {
        auto files = BundleFiles::image();
        files.config = config;
        writeBundle(image, files);
    }
    static std::string imageConfig() { return readFile(recordFixture("image-config.json")); }
};

// The successful rows are checked through the files they leave, the refused ones through the
// absence of any. Broken_Image passes the lookup and fails while being copied, so it tests the
// removal of a partial machine.
TEST_F(MachineCreateTest, MakesAMachineFromAStoredImageOrLeavesNothing) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    makeImage(h.server().imageDir() / "Base_Image", imageConfig());
    // A disk that cannot be copied fails the copy half-way.
    makeImage(h.server().imageDir() / "Broken_Image", imageConfig());
    fs::remove(h.server().imageDir() / "Broken_Image" / "disk-aux.img");
    fs::create_directory(h.server().imageDir() / "Broken_Image" / "disk-aux.img");
    makeImage(dir / "outside", imageConfig());
    const std::string outside = (dir / "outside").string();
    // A plain file sits where a machine's directory would be. Two rows try to create a machine
    // there, one with a valid image and one without.
    writeFile(h.bundleDir("vm-file"), "a file of the user's");

    struct Row {
        json request;
        Expect expected;
    };
    // The order matters: vm-new must exist before the third row asks for it again. Rows with two
    // faults fix the order of the checks: a taken name is reported even when the image is missing
    // too. The name a is refused because the pattern needs a first and a last character, so two at
    // least. The long metadata has 1,048,580 characters, four over the bound and still a valid
    // base64 length.
    const std::vector<Row> rows = {
        {{{"name", "vm-new"}, {"image", "Base_Image"}, {"options", {{"cpu", 3}, {"metadata", "YQ=="}}}}, {"OK", ""}},
        {{{"name", "vm-same"}, {"image", "Base_Image"}, {"reuseMachineId", true}}, {"OK", ""}},
        {{{"name", "vm-new"}, {"image", "Missing"}}, {"INVALID_ARGUMENT", "VM already exists with name vm-new"}},
        // Any entry takes the name, not only a machine's directory.
        {{{"name", "vm-file"}, {"image", "Missing"}}, {"INVALID_ARGUMENT", "VM already exists with name vm-file"}},
        {{{"name", "vm-file"}, {"image", "Base_Image"}}, {"INVALID_ARGUMENT", "VM already exists with name vm-file"}},
        {{{"name", "a"}, {"image", "Base_Image"}},
         {"INVALID_ARGUMENT", "The vm name of 'a' is not valid; should follow the regex: [A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9]."}},
        {{{"name", "vm-x"}, {"image", "Missing"}},
         {"NOT_FOUND", "A valid image with name Missing could not be found in image cache"}},
        {{{"name", "vm-x"}, {"image", "Base_Image"}, {"options", {{"metadata", "!!"}}}},
         {"INVALID_ARGUMENT", "Metadata is not a valid base64 encoded string"}},
        {{{"name", "vm-x"}, {"image", "Base_Image"}, {"options", {{"metadata", std::string((1 << 20) + 4, 'A')}}}},
         {"INVALID_ARGUMENT", "Metadata must not be larger than 1048576 bytes"}},
    };
    std::vector<json> calls;
    for (auto& row : rows) calls.push_back(vmCall("Create", row.request));
    // These two calls stay out of the table because their results are not one fixed text: the
    // first ends in a cause that is not spelled out, the second depends on the user running the
    // test. Their outcomes follow the rows, at rows.size() and rows.size() + 1.
    calls.push_back(vmCall("Create", {{"name", "vm-broken"}, {"image", "Broken_Image"}}));
    calls.push_back(vmCall("Create", {{"name", "vm-outside"}, {"image", outside}}));
    auto run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(outcome(run, int(i)), rows[i].expected) << rows[i].request;

    auto broken = outcome(run, int(rows.size()));
    EXPECT_EQ(broken.first, "INTERNAL");
    EXPECT_EQ(broken.second.rfind("Failed to create VM vm-broken from image Broken_Image with error: '", 0), 0u)
        << broken.second;
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-broken")));
    // Three refused calls used the name vm-x, for a missing image, for bad metadata and for
    // oversized metadata. None of them may have left a directory.
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-x")));
    auto fromOutside = outcome(run, int(rows.size()) + 1);
    if (::geteuid() == 0) {
        // A root server copies only what its own store holds.
        EXPECT_EQ(fromOutside, Expect("NOT_FOUND", "A valid image with name " + outside +
                                                       " could not be found in image cache"));
    } else {
        // A server that does not run as root accepts an image given by its absolute path, as the
        // makeImage call for outside prepared it.
        EXPECT_EQ(fromOutside.first, "OK");
    }

    json config = readJSON(h.bundleDir("vm-new") / "config.json");
    // cpu was given in the options and replaces the image's value; the memory size was not and
    // comes from the image's record. The metadata is stored in its encoded form, just as it was
    // sent.
    EXPECT_EQ(config["cpu"], 3);
    EXPECT_EQ(config["memorySizeMB"], 16384);
    EXPECT_EQ(config["vmMetadata"], "YQ==");
    EXPECT_EQ(config["installed"], true);
    EXPECT_EQ(readFile(h.bundleDir("vm-new") / "disk.img"), std::string(4096, 'd'));
    // By default a new machine gets an identifier of its own, while reuseMachineId keeps the
    // image's. Comparing both machines with the image tells the two cases apart.
    const std::string imageIdentifier = readJSON(h.server().imageDir() / "Base_Image" / "metadata.json")["machineIdentifier"];
    EXPECT_NE(readJSON(h.bundleDir("vm-new") / "metadata.json")["machineIdentifier"], imageIdentifier);
    EXPECT_EQ(readJSON(h.bundleDir("vm-same") / "metadata.json")["machineIdentifier"], imageIdentifier);
}

// A server running as root creates files that would belong to root. The test checks the finished
// bundle, both the directory and the files in it, for the machine user's ownership.
TEST_F(MachineCreateTest, ARootServerHandsTheNewMachineToTheMachineUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user("tesknew");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    ASSERT_TRUE(h.start()) << h.log();
    makeImage(h.server().imageDir() / "Base_Image", imageConfig());
    auto run = h.client({vmCall("Create", {{"name", "vm-owned"}, {"image", "Base_Image"}})});
    ASSERT_EQ(outcome(run), Expect("OK", ""));
    struct stat st {};
    // lstat describes the entry itself, so a link at the machine's name could not pass for a
    // directory of the right owner.
    ASSERT_EQ(::lstat(h.bundleDir("vm-owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    // The mask strips the file type from st_mode and leaves the permission bits. The machine's
    // directory must be open to its owner and closed to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* file : {"config.json", "metadata.json", "disk.img", "disk-aux.img"}) {
        ASSERT_EQ(::lstat((h.bundleDir("vm-owned") / file).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid()) << file;
    }
}

// The machine is first made through the server and so belongs to the machine user. Then root runs
// the engine's own commands on it, which write files in the same bundle without going through the
// server. Files they replace and files they add must both end up with the machine user.
TEST_F(MachineCreateTest, RootsLocalInstallAndAddDiskLeaveTheMachineUsersFilesTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user("teskdisk");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    ASSERT_TRUE(h.start()) << h.log();
    makeImage(h.server().imageDir() / "Base_Image", imageConfig());
    ASSERT_EQ(outcome(h.client({vmCall("Create", {{"name", "vm-own"}, {"image", "Base_Image"}})})), Expect("OK", ""));
    const fs::path ipsw = dir / "restore.ipsw";
    auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                            "--install-time-ms", "100", ipsw.string()},
                           EnvChanges{});
    ASSERT_EQ(made.status, 0) << made.err;
    // The engine's command run by root on the same homes.
    EnvChanges env = h.server().environment();
    env["XDG_DATA_HOME"] = h.server().dataHome().string();
    env["XDG_STATE_HOME"] = h.server().stateHome().string();
    // Install comes before add-disk, so the extra disk is added to the reinstalled machine. In
    // each list args[1] is the subcommand, which is what the failure message shows.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"vm", "install", "--name", "vm-own", "--restore-image", ipsw.string(), "-f"},
          std::vector<std::string>{"vm", "add-disk", "--name", "vm-own", "--disk-name", "extra", "--disk-size-gb", "1"}}) {
        std::vector<std::string> argv{appBundle().cli.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runProcess(argv, env);
        ASSERT_EQ(r.status, 0) << args[1] << ": " << r.err;
    }
    // extra.aimg is the file add-disk creates for the disk named extra. The others were there
    // before, and a command that replaced one with a file of root's would be caught here. The
    // group is compared as well as the user.
    for (const char* file : {"config.json", "metadata.json", "disk.img", "disk-aux.img", "extra.aimg"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((h.bundleDir("vm-own") / file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, user.uid()) << file;
        EXPECT_EQ(st.st_gid, user.gid()) << file;
    }
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// The fixture adds a way to produce restore images whose install takes a chosen time or fails
// part-way, so the tests can cancel, delete or kill an install at a predictable stage.
class MachineInstallTest : public ::testing::Test {
protected:
    TempDir dir{"tesk-install"};

    // The options go before the output path, which comes last. The name may contain a
    // subdirectory, as in private/hidden.ipsw, provided it already exists. A failure is recorded
    // with EXPECT because ASSERT needs a function that returns void, so the path is returned even
    // when the tool has failed.
    std::string restoreImage(const std::string& name, std::vector<std::string> options) {
        fs::path out = dir / name;
        std::vector<std::string> argv = {(binaryDir() / "make-restore-image").string(), "--os-version", "14.1"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(out.string());
        auto r = runProcess(argv, EnvChanges{});
        EXPECT_EQ(r.status, 0) << r.err;
        return out.string();
    }
};

// A single batch covers success, refused requests, an install that fails half-way and one the
// client cancels. Every name but vm-inst and the plain file's must be free of files at the end.
TEST_F(MachineInstallTest, InstallsFromARestoreImageWithMonotoneProgressOrLeavesNothing) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    const std::string ipsw = restoreImage("good.ipsw", {"--install-time-ms", "1500"});
    writeFile(h.bundleDir("vm-file"), "a file of the user's");
    const std::string failing = restoreImage("failing.ipsw", {"--install-time-ms", "400", "--fail-at", "0.5"});
    const std::string slow = restoreImage("slow.ipsw", {"--install-time-ms", "8000"});

    // A link to nothing is no restore image either.
    const fs::path dangling = dir / "dangling.ipsw";
    fs::create_symlink(dir / "nowhere.ipsw", dangling);

    auto install = [](json request) { return vmCall("Install", std::move(request)); };
    auto cancelled = install({{"name", "vm-cancel"}, {"ipsw", slow}});
    // The client gives up after 1 s of an install that takes 8 s, so the cancellation reaches the
    // server while the install is under way.
    cancelled["cancel_after_seconds"] = 1.0;
    // The checks below use the positions in this list. Call 1 repeats call 0 and needs it to have
    // finished. Call 2 has both a missing image and an invalid name, and the missing image is what
    // gets reported; call 3 has the invalid name alone. Call 7 is the cancelled one and is judged
    // by its cleanup and its log line.
    auto run = h.client({install({{"name", "vm-inst"}, {"ipsw", ipsw}, {"options", {{"displayWidth", 1280}}}}),
                         install({{"name", "vm-inst"}, {"ipsw", ipsw}}),
                         install({{"name", "a"}, {"ipsw", (dir / "none.ipsw").string()}}),
                         install({{"name", "a"}, {"ipsw", ipsw}}),
                         install({{"name", "vm-neg"}, {"ipsw", ipsw}, {"diskSize", -1}}),
                         install({{"name", "vm-neg"}, {"ipsw", ipsw}, {"options", {{"memory", -1}}}}),
                         install({{"name", "vm-fail"}, {"ipsw", failing}}),
                         cancelled,
                         install({{"name", "vm-meta"}, {"ipsw", ipsw},
                                  {"options", {{"metadata", std::string((1 << 20) + 4, 'A')}}}}),
                         install({{"name", "vm-dangling"}, {"ipsw", dangling.string()}}),
                         install({{"name", "vm-file"}, {"ipsw", ipsw}})});
    ASSERT_EQ(outcome(run, 0), Expect("OK", "")) << run.process.out.substr(0, 3000);
    // Progress has to rise strictly, so a repeated value fails as much as a falling one, and it
    // must end at exactly 1.0. The rate is limited too: 1.5 s at four messages a second gives
    // about 6, the last makes 7, and 10 leaves some slack.
    std::vector<double> fractions;
    for (auto& m : run.messages(0)) fractions.push_back(m["fractionCompleted"]);
    ASSERT_FALSE(fractions.empty());
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_LT(fractions[i - 1], fractions[i]);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_LE(fractions.size(), 10u);  // 1.5 s at four a second, and the last

    // displayWidth was the one option given. The remaining values are the defaults a machine gets
    // when the request says nothing about them.
    json config = readJSON(h.bundleDir("vm-inst") / "config.json");
    EXPECT_EQ(config["cpu"], 2);
    EXPECT_EQ(config["memorySizeMB"], 4096);
    EXPECT_EQ(config["diskSizeGB"], 40);
    EXPECT_EQ(config["displayWidth"], 1280);
    EXPECT_EQ(config["displayHeight"], 1080);
    EXPECT_EQ(config["displayDPI"], 96);
    EXPECT_EQ(config["installed"], true);
    EXPECT_EQ(config["restoreImage"], "default");

    const std::string memoryText = "Memory size must be between ";
    EXPECT_EQ(outcome(run, 1), Expect("INVALID_ARGUMENT", "VM already exists with name vm-inst"));
    EXPECT_EQ(outcome(run, 2), Expect("INVALID_ARGUMENT", "Recovery image " + (dir / "none.ipsw").string() + " does not exist"));
    EXPECT_EQ(outcome(run, 3).first, "INVALID_ARGUMENT");
    EXPECT_EQ(outcome(run, 4), Expect("INVALID_ARGUMENT", "Invalid disk size: -1"));
    // The beginning of the message is compared and the limits that follow are not, so this check
    // does not depend on the host's figures.
    EXPECT_EQ(outcome(run, 5).second.rfind(memoryText, 0), 0u) << outcome(run, 5).second;
    EXPECT_EQ(outcome(run, 6), Expect("INTERNAL", "Encountered a problem trying to install VM"));
    EXPECT_EQ(outcome(run, 8), Expect("INVALID_ARGUMENT", "Metadata must not be larger than 1048576 bytes"));
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-meta")));
    EXPECT_EQ(outcome(run, 9), Expect("INVALID_ARGUMENT", "Recovery image " + dangling.string() + " does not exist"));
    // A name held by a plain file is refused before any installing.
    EXPECT_EQ(outcome(run, 10), Expect("INVALID_ARGUMENT", "VM already exists with name vm-file"));
    // Not one progress message may come before this refusal, which is the sign that no install was
    // begun for a name that is taken.
    EXPECT_EQ(run.messages(10).size(), 0u);
    EXPECT_EQ(readFile(h.bundleDir("vm-file")), "a file of the user's");
    // The directories are polled for, because a cancelled call ends for the client without waiting
    // for the server to finish cleaning up.
    for (const char* gone : {"vm-neg", "vm-fail", "vm-cancel", "vm-dangling"}) {
        EXPECT_TRUE(eventually([&] { return !fs::exists(h.bundleDir(gone)); }, 15s)) << gone;
    }
    EXPECT_TRUE(h.waitForLog("Installation cancelled"));
    std::string log = h.log();
    EXPECT_NE(log.find("Installation of VM vm-inst completed successfully."), std::string::npos);
    // The client was told just that there was a problem; the log names the machine and goes on to
    // the cause.
    EXPECT_NE(log.find("Installation of VM vm-fail had an error: "), std::string::npos);
}

// Opening a FIFO for reading blocks until a writer appears, so a server that checked the name and
// then opened it could hang if the file changed in between. Twelve installs run against constant
// swapping, and each must either succeed or be refused with a clear text.
TEST_F(MachineInstallTest, ARestoreImageSwappedForAFifoAnswersAndFreesTheName) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    // A real image and a FIFO exchanged all the time: a look at the name and
    // an open of it meet different files.
    const std::string ipsw = restoreImage("swapped.ipsw", {"--install-time-ms", "100"});
    const fs::path fifo = dir / ".swapped.ipsw.swap";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    constexpr int kCalls = 12;
    std::vector<json> calls;
    for (int i = 0; i < kCalls; ++i) {
        json install = vmCall("Install", {{"name", "vm-f" + std::to_string(i)}, {"ipsw", ipsw}});
        // The client's limit turns a blocked open into DEADLINE_EXCEEDED after 15 s, so a hang
        // shows up as a failed check and not as a test that never ends.
        install["timeout"] = 15;
        calls.push_back(install);
    }
    std::vector<json> deletes;
    {
        SwapLoop loop(ipsw, fifo);
        // The calls are sent once at least ten more swaps have been seen, so the race is really
        // running when the first one arrives.
        ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
        auto run = h.client(calls, true);
        // The swapping ends before the results are examined, and leaving the block then destroys
        // the loop before the deletes are sent.
        loop.stop();
        for (int i = 0; i < kCalls; ++i) {
            const Expect o = outcome(run, i);
            // Which file a call meets is chance, so both results are accepted, though a refusal
            // must have this exact text and leave no directory.
            if (o.first != "OK") {
                // The FIFO met at the open is named for what it is.
                EXPECT_EQ(o, Expect("INVALID_ARGUMENT", "Recovery image " + ipsw + " is not a regular file")) << i;
                EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("vm-f" + std::to_string(i))))) << i;
            }
            // The deletes are forced because refused installs left no machine, and a forced Delete
            // of a missing one answers OK. One expected result therefore fits all twelve names.
            json remove = vmCall("Delete", {{"name", "vm-f" + std::to_string(i)}, {"force", true}});
            remove["timeout"] = 10;
            deletes.push_back(remove);
        }
        for (const auto& e : run.events) {
            if (e.value("event", "") == "status") {
                EXPECT_NE(e["code"], "DEADLINE_EXCEEDED") << e.dump();
            }
        }
    }
    // No thread is left waiting on a FIFO: every name can be deleted at once.
    auto removed = h.client(deletes);
    // A thread still blocked on the FIFO would keep its machine's name in use, and the Delete of
    // that name would run into its 10 s limit.
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(outcome(removed, i), Expect("OK", "")) << i;
}

// A root server with a machine user opens a restore image as that user,
// walked so that no other user's link leads it on, says why one cannot be
// used, and logs every call's line in root's own LOG_FILE.
TEST_F(MachineInstallTest, AsRootRestoreImagesAreTheMachineUsersToReadAndCallsReachRootsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user("teskipsw");
    ASSERT_TRUE(user.ok());
    ::chmod(dir.path().c_str(), 0755);
    // Root's log, in a directory of root's alone.
    const fs::path logs = dir / "root-logs";
    fs::create_directories(logs);
    ::chmod(logs.c_str(), 0700);
    // Just root can enter this directory, so the line checked at the end can be written there only
    // with root's rights, even though images are opened as the machine user.
    const fs::path log = logs / "server.log";
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}, {"LOG_FILE", log.string()}});
    ASSERT_TRUE(h.start());

    const std::string good = restoreImage("good.ipsw", {"--install-time-ms", "100"});
    // As in root's 0700 home.
    fs::create_directories(dir / "private");
    ::chmod((dir / "private").c_str(), 0700);
    // The file can be made because the test runs as root. The machine user cannot pass through the
    // 0700 directory above it, so the refusal comes from the path, whatever the file's own mode.
    const std::string hidden = restoreImage("private/hidden.ipsw", {"--install-time-ms", "100"});
    const fs::path fifo = dir / "fifo.ipsw";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The machine user's link, above a restore image it could read anyway.
    const fs::path mine = dir / "mine";
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), user.uid(), user.gid()), 0);
    // The link is created as the machine user, so that user owns it, and it points back at dir.
    // The path mine/link/good.ipsw therefore leads to the same good.ipsw that the last row
    // installs, which leaves the link as the one thing wrong with it.
    runAs(user, "ln -s \"$2\" \"$1\"", {(mine / "link").string(), dir.path().string()});
    const std::string throughLink = (mine / "link" / "good.ipsw").string();

    struct Row {
        std::string ipsw;
        Expect expected;
    };
    // Machines are named after the row number, so the good image in row 3 becomes vm-r3. The log
    // line awaited below contains that name and has to change if the rows are reordered.
    const std::vector<Row> rows = {
        {hidden, {"INVALID_ARGUMENT", "Recovery image " + hidden + " cannot be read by the machine user " + user.name()}},
        {fifo.string(), {"INVALID_ARGUMENT", "Recovery image " + fifo.string() + " is not a regular file"}},
        {throughLink,
         {"INVALID_ARGUMENT",
          "Recovery image " + throughLink + " is reached through a link of another user"}},
        {good, {"OK", ""}},
    };
    std::vector<json> calls;
    for (size_t i = 0; i < rows.size(); ++i) {
        calls.push_back(vmCall("Install", {{"name", "vm-r" + std::to_string(i)}, {"ipsw", rows[i].ipsw}}));
    }
    auto run = h.client(calls);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(outcome(run, static_cast<int>(i)), rows[i].expected) << i;
    const std::string done = "Installation of VM vm-r3 completed successfully.";
    // The log file is read again at each poll, since the line may be written after the client has
    // had its answer.
    EXPECT_TRUE(eventually([&] { return readFile(log).find(done) != std::string::npos; }, 15s)) << readFile(log);
}

// A reader that collects bytes until the next line feed would take in the whole file. Both files
// make the search endless, one at the first line and one at the second, and the server's memory
// must stay small all the same.
TEST_F(MachineInstallTest, RestoreImagesWhoseLinesNeverEndAreRefusedInFixedMemory) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    // Sparse files of 2 GiB that any socket user may name: no line feed at
    // all, or none after the magic line.
    const fs::path noLine = dir / "no-line.ipsw", noDescription = dir / "no-description.ipsw";
    // The file has to exist before resize_file can lengthen it. The added part is a hole that
    // reads as zero bytes and contains no line feed.
    writeFile(noLine, "");
    writeFile(noDescription, "TESK-RESTORE-IMAGE 1\n");
    for (const auto& path : {noLine, noDescription}) fs::resize_file(path, 2ull << 30);
    auto run = h.client({vmCall("Install", {{"name", "vm-a"}, {"ipsw", noLine.string()}}),
                         vmCall("Install", {{"name", "vm-b"}, {"ipsw", noDescription.string()}})});
    EXPECT_EQ(outcome(run, 0), Expect("INTERNAL", "Encountered a problem trying to install VM"));
    EXPECT_EQ(outcome(run, 1), Expect("INTERNAL", "Encountered a problem trying to install VM"));
    // The peak must stay under 300 MiB against files of 2,048 MiB, so not even one of them can
    // have been held in memory, however briefly.
    EXPECT_LT(peakResidentBytes(h.server().process().pid()), 300ull << 20);
    for (const char* gone : {"vm-a", "vm-b"}) {
        EXPECT_TRUE(eventually([&] { return !fs::exists(h.bundleDir(gone)); }, 15s)) << gone;
    }
    const std::string log = h.log();
    // Both clients got the same general text. The two log lines tell the cases apart and show that
    // each was stopped at the intended place.
    EXPECT_NE(log.find("could not be loaded: not a restore image"), std::string::npos) << log;
    EXPECT_NE(log.find("could not be loaded: the description is missing or too long"), std::string::npos) << log;
}

// One plan entry with repeat set to 2 gives two calls with outcomes 0 and 1. The install takes 800
// ms, which leaves time for the second call to arrive while the first is still working.
TEST_F(MachineInstallTest, TwoInstallsOfOneNameMakeOneMachine) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    const std::string ipsw = restoreImage("good.ipsw", {"--install-time-ms", "800"});
    auto install = vmCall("Install", {{"name", "vm-twice"}, {"ipsw", ipsw}});
    install["repeat"] = 2;
    auto run = h.client({install}, true);
    // Either call may win, so the codes are compared without regard to order. A multiset keeps
    // duplicates: two OKs would stay two entries and fail, where a plain set would merge them.
    std::multiset<std::string> codes = {outcome(run, 0).first, outcome(run, 1).first};
    EXPECT_EQ(codes, (std::multiset<std::string>{"INVALID_ARGUMENT", "OK"}))
        << outcome(run, 0).second << " / " << outcome(run, 1).second;
    EXPECT_EQ(readJSON(h.bundleDir("vm-twice") / "config.json")["installed"], true);
}

// A machine under construction lives in .staging and is not yet in the data directory, yet Delete
// has to find it, stop its maker and wait for the cleanup. Both values of force are tried, and
// they must behave alike.
TEST_F(MachineInstallTest, ADeleteDuringAnInstallStopsItAndNoMachineAppears) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    const std::string slow = restoreImage("slow.ipsw", {"--install-time-ms", "60000"});
    const fs::path staging = h.dataDir() / ".staging";
    for (bool force : {true, false}) {
        SCOPED_TRACE(force ? "forced" : "unforced");
        const std::string name = force ? "vm-forced" : "vm-unforced";
        // The install runs in a client process of its own because the Delete has to be sent while
        // it is still open.
        ChildProcess installing(
            clientArgv(clientPlan(h.server().socketPath(), {vmCall("Install", {{"name", name}, {"ipsw", slow}})}),
                       dir.path()));
        // The staged config.json is the sign that the install has begun and holds the name.
        // Deleting before that could meet a name that does not exist yet.
        ASSERT_TRUE(eventually([&] { return fs::exists(staging / name / "config.json"); }, 60s, 1ms));
        json del = vmCall("Delete", {{"name", name}, {"force", force}});
        // The Delete may take 30 s while the install would need 60, so an answer in time shows
        // that the install was stopped and not merely waited out.
        del["timeout"] = 30;
        auto deleted = h.client({del});
        // Answered once the maker has stopped and nothing of it is left.
        EXPECT_EQ(outcome(deleted), Expect("OK", ""));
        EXPECT_FALSE(fs::exists(staging / name));
        // The lock file beside the staged directory must go as well, or it would be left over for
        // a machine that never came to be.
        EXPECT_FALSE(fs::exists(staging / (name + ".lock")));
        auto result = installing.wait(30s);
        ASSERT_TRUE(result);
        ClientRun install{parseEvents(result->out), *result};
        EXPECT_EQ(outcome(install), Expect("INTERNAL", "Encountered a problem trying to install VM"));
        // A second Delete answers NOT_FOUND and the list is empty, so the stopped install did not
        // put its machine in place after the first Delete had been answered.
        auto after = h.client({vmCall("List"), vmCall("Delete", {{"name", name}})});
        EXPECT_EQ(after.messages(0).at(0)["list"].size(), 0u) << after.process.out;
        EXPECT_EQ(outcome(after, 1), Expect("NOT_FOUND", "VM " + name + " does not exist"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir(name))));
    }
    EXPECT_NE(h.log().find("Installation of VM vm-forced had an error: VM vm-forced was deleted while it was being made"),
              std::string::npos);
}

// The data directory on a file system of its own, as a bigger disk mounted
// at it or linked to it puts it: every maker moves its bundle into place
// within that file system.
TEST_F(MachineInstallTest, MachinesAreMadeOnTheDataDirectorysOwnFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    // Even root may be denied a mount namespace, for instance inside a container, so this is tried
    // with a harmless command before anything is set up.
    if (runProcess({"unshare", "--mount", "--", "true"}, EnvChanges{}).status != 0) {
        GTEST_SKIP() << "no mount namespaces here to mount the tmpfs in";
    }
    const std::string ipsw = restoreImage("good.ipsw", {"--install-time-ms", "200"});
    struct Row {
        const char* name;
        bool linked;  // data/ a link to the mounted disk, else the mount point itself
    };
    for (const Row& row : {Row{"mounted", false}, Row{"linked", true}}) {
        SCOPED_TRACE(row.name);
        TempDir root("tesk-datafs");
        MachineHarness h(root.path());
        const fs::path data = h.dataDir();
        fs::create_directories(data.parent_path());
        fs::path mountPoint = data;
        std::string prepare = "mount -t tmpfs -o size=20g tmpfs \"$1\"";
        if (row.linked) {
            mountPoint = root / "bigdisk";
            fs::create_directories(mountPoint);
            // The link dangles when it is made. Its target, machines, is created by the launcher
            // inside the mounted disk, after the mount.
            fs::create_symlink(mountPoint / "machines", data);
            prepare += " && mkdir \"$1/machines\"";
        } else {
            fs::create_directories(data);
        }
        // The shell takes the word sh as $0 and the mount point as $1; the server's own command
        // line follows. After the mount, shift drops the mount point and exec replaces the shell,
        // so the harness's child process becomes the server itself. Private propagation keeps the
        // mount inside the server's namespace: the test process does not see it and has to ask
        // through List what was made.
        h.server().setLauncher({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                prepare + " && shift && exec \"$@\"", "sh", mountPoint.string()});
        ASSERT_TRUE(h.start()) << h.log();
        {
            // The image is written from outside the server's namespace, which works because the
            // image store does not lie under the mounted data directory.
            writeBundle(h.server().imageDir() / "Base_Image", BundleFiles::image());
        }
        // Each way of making a machine is used once, and the Clone needs the machine that the
        // Create before it has made.
        auto run = h.client({vmCall("Install", {{"name", "vm-inst"}, {"ipsw", ipsw}}),
                             vmCall("Create", {{"name", "vm-made"}, {"image", "Base_Image"}}),
                             vmCall("Clone", {{"sourceName", "vm-made"}, {"destinationName", "vm-copy"}}),
                             vmCall("List")});
        EXPECT_EQ(outcome(run, 0), Expect("OK", "")) << h.log();
        EXPECT_EQ(outcome(run, 1), Expect("OK", ""));
        EXPECT_EQ(outcome(run, 2), Expect("OK", ""));
        std::vector<std::string> names;
        const json items = run.messages(3).at(0)["list"];
        for (auto& item : items) names.push_back(item["name"]);
        // The machines were made in the order vm-inst, vm-made, vm-copy but are listed by name, so
        // the expected list is sorted.
        EXPECT_EQ(names, (std::vector<std::string>{"vm-copy", "vm-inst", "vm-made"})) << h.log();
        EXPECT_EQ(h.server().stop().status, 0);
    }
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// Bytes on disk below a directory (nothing when it is gone).
uint64_t allocatedBytes(const fs::path& dir) {
    uint64_t total = 0;
    // The overloads taking an error code are used because a server may be removing files during
    // the walk. An error ends the walk with what has been added up so far instead of throwing.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        // st_blocks counts units of 512 bytes that are really allocated, so a sparse disk adds
        // what it occupies and not its nominal size. An entry that vanished before lstat is
        // skipped.
        if (::lstat(it->path().c_str(), &st) == 0) total += uint64_t(st.st_blocks) * 512;
    }
    return total;
}

// Directory order is unspecified, so the names are sorted for comparison. A directory that cannot
// be opened gives an empty list, the same as one with nothing in it.
std::vector<std::string> entryNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// This reads the first call of a run, so the List has to come first in the batch; a later List is
// read by its own index.
std::vector<std::string> listedNames(const ClientRun& run) {
    std::vector<std::string> names;
    const json items = run.messages().at(0)["list"];
    for (auto& item : items) names.push_back(item["name"]);
    return names;
}

// SIGKILL gives a server no chance to clean up, so what it leaves must be harmless and be removed
// by someone else. After the killed Clone that is the next call for the same name; after the
// killed Install it is the next start of a server.
TEST_F(MachineInstallTest, AServerKilledMidCloneOrMidInstallLeavesNoMachineAndHoldsNoSpace) {
    MachineHarness h(dir.path());
    ASSERT_TRUE(h.start());
    // A second server on the same homes, so that a call meets what the
    // killed one left while it runs.
    EngineServer other(dir.path(), {}, {}, (dir / "other.sock").string());
    ASSERT_TRUE(other.start()) << other.process().stdoutText();
    const fs::path staging = h.dataDir() / ".staging";
    h.makeBundle("vm-src");
    {
        // Real data, so that the copy takes a while and holds space.
        std::string chunk(1 << 20, 'x');
        std::ofstream disk(h.bundleDir("vm-src") / "disk.img", std::ios::binary | std::ios::trunc);
        // 256 writes of 1 MiB make a disk of 268,435,456 bytes without holes. The copy then lasts
        // long enough to be interrupted, and a forgotten one would stand out in the space measured
        // below.
        for (int i = 0; i < 256; ++i) disk.write(chunk.data(), std::streamsize(chunk.size()));
    }
    const uint64_t source = allocatedBytes(h.bundleDir("vm-src"));
    // sign is a file that appears once the call is at work; it is polled every millisecond so that
    // the kill lands soon after. The client must then see UNAVAILABLE, which proves the call was
    // still open. A failed ASSERT in here leaves the lambda, not the test around it.
    auto killMidCall = [&](EngineServer& server, const json& call, const fs::path& sign) {
        ChildProcess client(clientArgv(clientPlan(server.socketPath(), {call}), dir.path()));
        ASSERT_TRUE(eventually([&] { return fs::exists(sign); }, 60s, 1ms)) << sign;
        server.process().signal(SIGKILL);
        ASSERT_TRUE(server.process().wait(10s));
        auto result = client.wait(20s);
        ASSERT_TRUE(result);
        ClientRun run{parseEvents(result->out), *result};
        EXPECT_EQ(run.status()["code"], "UNAVAILABLE") << result->out;
    };

    // Killed while it copies the disk: only a hidden partial copy is left,
    // and the next Clone of the name, through the other server, removes it.
    killMidCall(h.server(), vmCall("Clone", {{"sourceName", "vm-src"}, {"destinationName", "vm-copy"}}),
                staging / "vm-copy" / "disk.img");
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-copy")));
    // The partial copy must really hold space at this point; otherwise the later checks for its
    // removal would prove nothing.
    EXPECT_GT(allocatedBytes(staging), 0u);
    auto listed = runClient(clientPlan(other.socketPath(), {vmCall("List")}), dir.path());
    EXPECT_EQ(listedNames(listed), std::vector<std::string>{"vm-src"});
    // The successful Clone is deleted again at once, so the staging area is empty and vm-src is
    // the sole machine when the second half begins.
    auto again = runClient(clientPlan(other.socketPath(),
                                      {vmCall("Clone", {{"sourceName", "vm-src"}, {"destinationName", "vm-copy"}}),
                                       vmCall("Delete", {{"name", "vm-copy"}})}),
                           dir.path());
    EXPECT_EQ(outcome(again, 0), Expect("OK", ""));
    EXPECT_EQ(outcome(again, 1), Expect("OK", ""));
    EXPECT_EQ(entryNames(staging), std::vector<std::string>{});

    // Killed mid-Install: while it ran the name was taken; afterwards no
    // machine is listed, and the next server's start removes what was left.
    const std::string slow = restoreImage("slow.ipsw", {"--install-time-ms", "60000"});
    const std::string quick = restoreImage("quick.ipsw", {"--install-time-ms", "200"});
    ChildProcess installing(clientArgv(
        clientPlan(other.socketPath(), {vmCall("Install", {{"name", "vm-inst"}, {"ipsw", slow}})}), dir.path()));
    ASSERT_TRUE(eventually([&] { return fs::exists(staging / "vm-inst" / "config.json"); }, 60s, 1ms));
    // The machine is not in the data directory yet, so the refusal rests on the staged install
    // alone.
    auto second = runClient(clientPlan(other.socketPath(), {vmCall("Install", {{"name", "vm-inst"}, {"ipsw", quick}})}),
                            dir.path());
    EXPECT_EQ(outcome(second), Expect("INVALID_ARGUMENT", "VM already exists with name vm-inst"));
    other.process().signal(SIGKILL);
    ASSERT_TRUE(other.process().wait(10s));
    EXPECT_TRUE(installing.wait(20s));
    EXPECT_FALSE(fs::exists(h.bundleDir("vm-inst")));
    // Both servers are dead now and nothing could have cleaned up. This confirms that there is
    // something for the next start to sweep.
    EXPECT_FALSE(entryNames(staging).empty());

    ASSERT_TRUE(h.start());
    // The start sweeps once it listens, beside the calls it serves.
    EXPECT_TRUE(eventually([&] { return entryNames(staging).empty(); }, 20s));
    // The staging directory itself stays, for the next machine to be made in.
    EXPECT_EQ(entryNames(h.dataDir()), (std::vector<std::string>{".staging", "vm-src"}));
    // The allowance over the source is 4 MiB, while a forgotten copy of the disk would add about
    // 256 MiB and exceed it clearly.
    EXPECT_LT(allocatedBytes(h.server().dataHome() / "tesk"), source + (4 << 20));
    // The same name is installed again between two Lists, which shows that the killed install left
    // neither a listed machine nor a hold on its name.
    auto after = h.client({vmCall("List"), vmCall("Install", {{"name", "vm-inst"}, {"ipsw", quick}}), vmCall("List")});
    EXPECT_EQ(listedNames(after), std::vector<std::string>{"vm-src"});
    EXPECT_EQ(outcome(after, 1), Expect("OK", ""));
    std::vector<std::string> names;
    const json items = after.messages(2).at(0)["list"];
    for (auto& item : items) names.push_back(item["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"vm-inst", "vm-src"}));
}

}  // namespace
}  // namespace tesk::test
