// A root server against its machine user swapping directories in data/ for
// links to a decoy while the server makes, installs, copies and removes
// machines, or making a machine's bundle first: the decoy outside the store
// never changes, nothing of it reaches a bundle the user gets, and no call
// hangs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "RootServerFixture.hpp"
#include "Support/SwapLoop.hpp"

namespace tesk::test {
namespace {

using DataSwapTest = AsRootTest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr Timed timed{20};

// The rows run in order and lean on each other: the Clone row makes vm-src, which the row with the
// ready-made bundle clones from again, and the Install row first clears away what the Create row
// left at the staging names. Reordering them or dropping one therefore changes what the later ones
// meet.
TEST_F(DataSwapTest, AsRootCreateCloneAndDeleteActOnlyOnWhatTheyChecked) {
    RootServerWithUser root("tesk-swap", "teskswap");
    ASSERT_TRUE(root.start());
    auto& [dir, user, h, images, tmp, base] = root;
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";

    // Root's own tree outside the store, which would pass for a machine's
    // bundle and whose marker shows wherever its bytes end up.
    const std::string marker = "ZGVjb3ktb2Ytcm9vdA==";
    const fs::path decoyDir = dir / "decoy";
    fs::create_directories(decoyDir);
    json config = json::parse(readFile(fixtures / "config.json"));
    // The marker sits in an ordinary config field, so the decoy's config is still well-formed JSON
    // and a copy of it gives itself away in the store or in a reply.
    config["vmMetadata"] = marker;
    for (const auto& [file, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"config.json", config.dump()},
             {"metadata.json", readFile(fixtures / "metadata.json")},
             {"disk.img", marker},
             {"disk-aux.img", marker}}) {
        writeFile(decoyDir / file, bytes);
        // Owner-only mode keeps the machine user from reading these files itself. Marker bytes
        // that turn up in the store must then have passed through a process with more rights than
        // that user has.
        fs::permissions(decoyDir / file, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Made once the files and their modes are final, because the later checks ask whether the tree
    // is still unchanged.
    Decoy decoy(decoyDir);
    const fs::path data = h.dataDir();
    const std::string ipsw = (dir / "restore.ipsw").string();
    {
        // Builds the restore image that the Install calls name. Stopping here with the tool's own
        // error output is clearer than a row of failed installs later.
        auto made = runProcess({(binaryDir() / "make-restore-image").string(), "--os-version", "14.1",
                                "--install-time-ms", "100", ipsw},
                               EnvChanges{});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // The loops swap under the machine user's ids, so they can do no more in data/ than that
    // account could.
    SwapLoop::Options asUser{user.uid(), user.gid()};
    // Whether a call meets the link or the directory is a matter of timing, so each racing row
    // makes a number of attempts instead of one.
    constexpr int kCalls = 12;

    // Checks the status events of a run and passes over the others. A call fails here if it ended
    // on its deadline, or if it reports a duration of 15 seconds or more even though it did
    // finish. EXPECT is used throughout, so one slow call does not hide the next.
    auto noneHung = [](const ClientRun& run) {
        for (const auto& e : run.events) {
            if (e.value("event", "") != "status") continue;
            EXPECT_NE(e["code"], "DEADLINE_EXCEEDED") << e.dump();
            // Streamed calls (Install) have no time of their own: their
            // deadline covers them.
            if (e.contains("seconds")) {
                EXPECT_LT(e["seconds"].get<double>(), 15.0) << e.dump();
            }
        }
    };

    struct Row {
        const char* name;
        // A failed ASSERT inside a row returns from that lambda alone. The loop at the end still
        // checks the decoy and the store, then goes on to the next row.
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"Create, the staging directory swapped",
         [&] {
             // Planted before the server made its own.
             runAs(user, "mkdir \"$1\" && ln -s \"$2\" \"$3\"",
                   {(data / ".staging").string(), decoyDir.string(), (data / "..staging.swap").string()});
             // From here the staging name is by turns the user's directory and the link to the
             // decoy.
             SwapLoop loop(data / ".staging", data / "..staging.swap", asUser);
             // Waits until the swapping is really under way. Without this the calls could finish
             // before the first swap, and the row would pass without any race.
             ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
             std::vector<json> calls;
             for (int i = 0; i < kCalls; ++i) {
                 calls.push_back(timed(vmCall("Create", {{"name", "vm-c" + std::to_string(i)}, {"image", "Base_Image"}})));
             }
             auto run = h.client(calls);
             // Swapping ends before the store is searched after the row, so that search does not
             // depend on which name holds the link at that moment.
             loop.stop();
             noneHung(run);
             int made = 0;
             for (int i = 0; i < kCalls; ++i) {
                 const Expect o = outcome(run, i);
                 if (o.first == "OK") {
                     ++made;
                 } else {
                     // Losing the race is allowed, but it has to show as INTERNAL. The message is
                     // not fixed, just printed when the code differs.
                     EXPECT_EQ(o.first, "INTERNAL") << o.second;
                 }
             }
             // If all twelve calls were refused, the row would say nothing about machines made
             // during the swaps.
             EXPECT_GT(made, 0);
         }},
        {"Clone, the source swapped",
         [&] {
             // Made before any swapping starts, so this Create has no excuse to fail. The machine
             // stays in the store for the later row that clones from it.
             auto made = h.client({timed(vmCall("Create", {{"name", "vm-src"}, {"image", "Base_Image"}}))});
             ASSERT_EQ(outcome(made, 0), Expect("OK", ""));
             runAs(user, "ln -s \"$1\" \"$2\"", {decoyDir.string(), (data / ".vm-src.swap").string()});
             SwapLoop loop(data / "vm-src", data / ".vm-src.swap", asUser);
             ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
             std::vector<json> calls;
             for (int i = 0; i < kCalls; ++i) {
                 calls.push_back(timed(
                     vmCall("Clone", {{"sourceName", "vm-src"}, {"destinationName", "vm-k" + std::to_string(i)}})));
             }
             auto run = h.client(calls);
             loop.stop();
             noneHung(run);
             for (int i = 0; i < kCalls; ++i) {
                 const Expect o = outcome(run, i);
                 // A clone that succeeded needs no check here: had it copied from the decoy, the
                 // marker search after the row would find the bytes.
                 if (o.first != "OK") {
                     // Refused by name when the link is seen at the check,
                     // else when the copy meets it.
                     if (o.first == "INVALID_ARGUMENT") {
                         EXPECT_EQ(o.second, "VM vm-src is not a valid VM: its directory " +
                                                 h.bundleDir("vm-src").string() + " is a symbolic link");
                     } else {
                         EXPECT_EQ(o, Expect("INTERNAL", "unknown error processing request"));
                     }
                     // A refused clone must leave nothing at its destination. symlink_status does
                     // not follow links, so even a dangling link left at that name counts as
                     // something there.
                     EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("vm-k" + std::to_string(i)))));
                 }
             }
         }},
        {"Install, the staging directory swapped",
         [&] {
             // What the last row left at both names may be the server's:
             // data/ is the user's group's, so it moves them aside and
             // plants again before the server makes its staging anew.
             runAs(user,
                   "cd \"$1\" && for n in .staging ..staging.swap; do "
                   "if [ -e $n ] || [ -L $n ]; then mv $n .aside$n; fi; done && "
                   "mkdir .staging && ln -s \"$2\" ..staging.swap",
                   {data.string(), decoyDir.string()});
             SwapLoop loop(data / ".staging", data / "..staging.swap", asUser);
             ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
             std::vector<json> calls;
             // Fewer attempts than kCalls, as each install that succeeds keeps its large disk
             // until the deletes below.
             for (int i = 0; i < 6; ++i) {
                 calls.push_back(timed(vmCall("Install", {{"name", "vm-i" + std::to_string(i)}, {"ipsw", ipsw}})));
             }
             auto run = h.client(calls);
             loop.stop();
             noneHung(run);
             std::vector<json> deletes;
             for (int i = 0; i < 6; ++i) {
                 const std::string name = "vm-i" + std::to_string(i);
                 const Expect o = outcome(run, i);
                 if (o.first != "OK") {
                     // A refused install has one accepted answer, and like a refused clone it may
                     // leave neither a directory nor a link behind.
                     EXPECT_EQ(o, Expect("INTERNAL", "Encountered a problem trying to install VM")) << i;
                     EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir(name)))) << i;
                     continue;
                 }
                 // lstat reports a link as a link, where stat would describe its target and let a
                 // bundle that points elsewhere pass as a directory.
                 struct stat st {};
                 ASSERT_EQ(::lstat(h.bundleDir(name).c_str(), &st), 0) << name;
                 EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
                 EXPECT_EQ(st.st_uid, user.uid()) << name;
                 // lstat leaves just the last name of a path unfollowed, so this result means
                 // something because the bundle itself was found to be a real directory first.
                 ASSERT_EQ(::lstat((h.bundleDir(name) / "config.json").c_str(), &st), 0) << name;
                 EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
                 EXPECT_EQ(st.st_uid, user.uid()) << name;
                 // Installed disks are large: gone before the store is searched.
                 deletes.push_back(timed(vmCall("Delete", {{"name", name}, {"force", true}})));
             }
             // With no successful install, the type and owner checks in the loop would have run on
             // nothing.
             EXPECT_FALSE(deletes.empty()) << "no Install got through";
             auto removed = h.client(deletes);
             // The index is the place in deletes, not the number in the machine's name. If vm-i0
             // was refused and vm-i1 installed, outcome 0 belongs to vm-i1.
             for (size_t i = 0; i < deletes.size(); ++i) EXPECT_EQ(outcome(removed, int(i)), Expect("OK", "")) << i;
         }},
        {"Create, Clone, Install and Delete, the bundle made first by the machine user",
         [&] {
             // A bundle of the user's own at the name, its files links to the
             // decoy's and a directory that is one.
             runAs(user,
                   "mkdir \"$1\" && cd \"$1\" && for f in config.json metadata.json disk.img disk-aux.img; do "
                   "ln -s \"$2/$f\" $f; done && ln -s \"$2\" nvram",
                   {h.bundleDir("vm-first").string(), decoyDir.string()});
             // The order matters: the first three calls must find the user's bundle still in
             // place, and Delete comes last to take it away.
             auto run = h.client({timed(vmCall("Create", {{"name", "vm-first"}, {"image", "Base_Image"}})),
                                  timed(vmCall("Clone", {{"sourceName", "vm-src"}, {"destinationName", "vm-first"}})),
                                  timed(vmCall("Install", {{"name", "vm-first"}, {"ipsw", ipsw}})),
                                  timed(vmCall("Delete", {{"name", "vm-first"}, {"force", true}}))});
             noneHung(run);
             EXPECT_EQ(outcome(run, 0), Expect("INVALID_ARGUMENT", "VM already exists with name vm-first"));
             EXPECT_EQ(outcome(run, 1), Expect("ALREADY_EXISTS", "VM 'vm-first' is already an existing VM."));
             EXPECT_EQ(outcome(run, 2), Expect("INVALID_ARGUMENT", "VM already exists with name vm-first"));
             // Delete accepts the bundle although the server did not make it. That its links were
             // removed and not followed shows in the decoy check after the row.
             EXPECT_EQ(outcome(run, 3), Expect("OK", ""));
             EXPECT_FALSE(fs::exists(fs::symlink_status(h.bundleDir("vm-first"))));
         }},
        {"Delete, the bundle swapped",
         [&] {
             // All the machines are made before any swapping, so a failure further down belongs to
             // Delete and not to Create.
             std::vector<json> creates;
             for (int i = 0; i < kCalls; ++i) {
                 creates.push_back(timed(vmCall("Create", {{"name", "vm-d" + std::to_string(i)}, {"image", "Base_Image"}})));
             }
             auto made = h.client(creates);
             for (int i = 0; i < kCalls; ++i) {
                 const std::string name = "vm-d" + std::to_string(i);
                 SCOPED_TRACE(name);
                 ASSERT_EQ(outcome(made, i), Expect("OK", ""));
                 const fs::path swap = data / ("." + name + ".swap");
                 runAs(user, "ln -s \"$1\" \"$2\"", {decoyDir.string(), swap.string()});
                 // Each machine gets its own loop, running just around its own Delete. For vm-d0
                 // the names traded are vm-d0 and .vm-d0.swap.
                 SwapLoop loop(h.bundleDir(name), swap, asUser);
                 ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
                 auto run = h.client({timed(vmCall("Delete", {{"name", name}, {"force", true}}))});
                 loop.stop();
                 noneHung(run);
                 // Unlike Create, Clone and Install above, Delete may not answer with an error
                 // when it meets a swap.
                 EXPECT_EQ(outcome(run, 0), Expect("OK", ""));
                 // Checked after each Delete, so the trace names the machine whose removal reached
                 // the decoy. The ASSERT ends the row there, since later rounds would fail for the
                 // same damage.
                 ASSERT_TRUE(decoy.unchanged()) << treeFingerprint(decoyDir);
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
        EXPECT_TRUE(decoy.unchanged()) << treeFingerprint(decoyDir);
        // Nothing of the decoy reached the store, and the server made no
        // file in the decoy.
        EXPECT_EQ(filesHolding(h.server().dataHome(), marker), std::vector<std::string>{});
    }
    // The machines made are whole and the user's.
    auto listed = h.client({vmCall("List")});
    const json items = listed.messages(0).at(0)["list"];
    // The rows above vouch for vm-src and at least one vm-c machine, so three asks for one more
    // survivor, such as a second vm-c or a vm-k clone. The floor also keeps the loop below from
    // passing on an empty list.
    EXPECT_GE(items.size(), 3u);
    for (const auto& item : items) {
        const std::string name = item["name"];
        struct stat st {};
        ASSERT_EQ(::lstat(h.bundleDir(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, user.uid()) << name;
        for (const char* file : {"config.json", "metadata.json", "disk.img", "disk-aux.img"}) {
            ASSERT_EQ(::lstat((h.bundleDir(name) / file).c_str(), &st), 0) << name << " " << file;
            // A link to a decoy file would fail here as not regular, and a file the root server
            // left under its own id fails the owner check next.
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " " << file;
            EXPECT_EQ(st.st_uid, user.uid()) << name << " " << file;
        }
    }
    // The raw reply is searched as well, because the decoy's config could come back through List
    // without any of its bytes being written to the store.
    EXPECT_EQ(listed.process.out.find(marker), std::string::npos);
}

}  // namespace
}  // namespace tesk::test
