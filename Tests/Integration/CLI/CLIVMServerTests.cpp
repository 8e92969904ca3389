// The vm commands against the real engine server started with
// `server start`: listing, the server-backed commands, deletion mixes, and
// `vm run` from a stored image, alone and many at once.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Integration/CLI/CLITestSupport.hpp"
#include "Integration/CLI/CLIVMSupport.hpp"
#include "Support/SwapLoop.hpp"
#include "Platform/AppleArchive/AppleArchive.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Foundation/FileDescriptor.hpp"
#include "TeskEngineCore/VM/ConfigLock.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace fs = std::filesystem;

namespace tesk::test {
namespace {

// A line without a space comes back whole, since find then gives npos and substr takes everything.
std::string firstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

// The four files of an image of the version, its disk filled with `fill`.
void writeImageFiles(const fs::path& dir, const std::string& version, char fill) {
    // Creates missing parent directories too, so a caller can name an image in a store that has no
    // directory yet.
    fs::create_directories(dir);
    ImageConfiguration config;
    config.version = version;
    writeFile(dir / "config.json", config.encoded());
    writeFile(dir / "metadata.json", ImageMetadata({1, 2, 3}, ImageMetadata::newMachineIdentifier()).encoded());
    writeFile(dir / "disk-aux.img", std::string(4096, 'a'));
    // A disk of 1 MiB of one repeated byte: images written with different fills can be told apart
    // by comparing their disks.
    writeFile(dir / "disk.img", std::string(1 << 20, fill));
}

// Replaces every occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains the searched text is not replaced again: "a.a" with "a" to "aa" gives
// "aa.aa". The searched text must not be empty, because it would match at each position and the
// loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Adds the machine helper on top of the inherited home, which is constructed first because it
// belongs to the base class.
class CLIVMServer : public CLIServerTest {
protected:
    VMHome vms{home};
};

// Goes through the output formats with the same three machines, then through name filters. With no
// machines the table is a lone newline, while JSON is an empty array.
TEST_F(CLIVMServer, ListFormatsFiltersAndNamesAfterTheFirst) {
    auto empty = home.run({"vm", "list"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "\n");
    EXPECT_EQ(home.run({"vm", "list", "-o", "json"}).out, "[]\n");

    vms.makeMachine("alpha", {"--cpu-count", "3", "--vm-metadata", "bWV0YQ=="});
    vms.makeMachine("beta");
    vms.makeMachine("gamma", {"--display-width", "2560"});
    // Holding the lock on config.json is what makes beta count as running; no runner exists. The
    // variable must live to the end of the test, since the later JSON check expects the state too.
    auto running = ConfigLock::acquire(vms.bundle("beta") / "config.json");

    auto table = splitLines(home.run({"vm", "list"}).out);
    ASSERT_EQ(table.size(), 4u);
    // Columns are as wide as their widest cell plus one space: NAME takes 6 characters because of
    // alpha and gamma, STATE takes 8 because of stopped and running. Rows come in name order.
    EXPECT_EQ(table[0].substr(0, 30), "NAME  CPU MEMORY STATE   IP");
    EXPECT_EQ(table[1].rfind("alpha 3   4096M  stopped", 0), 0u) << table[1];
    EXPECT_EQ(table[2].rfind("beta  2   4096M  running", 0), 0u) << table[2];
    EXPECT_EQ(firstWord(table[3]), "gamma");

    auto wide = splitLines(home.run({"vm", "list", "-o", "wide"}).out);
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_NE(wide[0].find("DISPLAY-WIDTH DISPLAY-HEIGHT DISPLAY-DPI MAC-ADDRESS"), std::string::npos) << wide[0];
    // Row 3 is gamma, the machine made with this display width; row 0 is the header.
    EXPECT_NE(wide[3].find("2560"), std::string::npos);
    EXPECT_NE(wide[3].find(vms.config("gamma")["macAddress"].get<std::string>()), std::string::npos);
    // Metadata is left out of the widest table as well and appears in the JSON form.
    EXPECT_EQ(home.run({"vm", "list", "-o", "wide"}).out.find("bWV0YQ=="), std::string::npos);

    auto json = nlohmann::json::parse(home.run({"vm", "list", "-o", "json"}).out);
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["metadata"], "bWV0YQ==");
    EXPECT_EQ(json[1]["state"], "running");
    EXPECT_EQ(json[2]["displayWidth"], 2560);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> names;  // rows listed
        std::string err;
    };
    // Unknown names are ignored as long as one name matches, duplicates give one row, and rows
    // keep the listing's order rather than that of the arguments. When nothing matches, the error
    // repeats the words as given, duplicates included. Matching is case-sensitive, so Alpha does
    // not find alpha.
    const std::vector<Case> cases = {
        {{"nope", "beta"}, 0, {"beta"}, ""},
        {{"beta", "beta"}, 0, {"beta"}, ""},
        {{"gamma", "alpha"}, 0, {"alpha", "gamma"}, ""},
        // Dashed words after a name are names too.
        {{"alpha", "-o", "json"}, 0, {"alpha"}, ""},
        {{"nope", "other", "nope"}, 64, {}, "Error: No vm with names: [nope, other, nope] found\n"},
        {{"Alpha"}, 64, {}, "Error: No vm with names: [Alpha] found\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"vm", "list"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = home.run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            // Usage text follows the error, so just the beginning is compared here and the usage
            // line is looked for separately.
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_NE(r.err.find("tesk-engine vm list [<vm-names> ...] [--output <output>]"), std::string::npos);
            EXPECT_EQ(r.out, "");
            continue;
        }
        auto rows = splitLines(r.out);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(firstWord(rows[0]), "NAME");
        std::vector<std::string> names;
        // Starts at 1 to pass over the header row.
        for (size_t i = 1; i < rows.size(); ++i) names.push_back(firstWord(rows[i]));
        EXPECT_EQ(names, c.names);
    }
    EXPECT_EQ(home.run({"vm", "list", "-o", "yaml"}).status, 64);
}

// The whole listing comes back in one answer, and 45 times 100000 bytes is 4500000, above the
// 4194304 bytes that gRPC accepts in a message by default. The test fails if that default applies
// to the command's side of the call.
TEST_F(CLIVMServer, ListsMachinesWhoseMetadataTogetherPassesOneDefaultMessage) {
    // 45 machines of 100 kB metadata each: more than 4 MiB in one answer.
    const std::string metadata(100000, 'A');
    // Counting from 100 gives each name three digits, so name order and creation order agree and
    // index 44 is the last machine made.
    for (int i = 0; i < 45; ++i) vms.makeMachine("vm-" + std::to_string(100 + i), {"--vm-metadata", metadata});
    auto r = home.run({"vm", "list", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
    auto json = nlohmann::json::parse(r.out);
    ASSERT_EQ(json.size(), 45u);
    EXPECT_EQ(json[44]["metadata"], metadata);
}

// Chains the three commands so that each works on the result of the one before: the edited cpu
// count must appear in the clone, and the clone is what gets saved.
TEST_F(CLIVMServer, EditCloneSaveThroughTheServer) {
    vms.makeMachine("source-vm");
    auto edited = home.run({"vm", "edit", "source-vm", "--cpu", "3", "--display-dpi", "144"});
    EXPECT_EQ(edited.status, 0) << edited.err;
    // A successful edit prints nothing on either stream.
    EXPECT_EQ(edited.out + edited.err, "");
    EXPECT_EQ(vms.config("source-vm")["cpu"], 3);
    EXPECT_EQ(vms.config("source-vm")["displayDPI"], 144);

    auto cloned = home.run({"vm", "clone", "source-vm", "copy-vm"});
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_EQ(cloned.out, "Source VM 'source-vm' successfully cloned to 'copy-vm'\n");
    EXPECT_EQ(vms.config("copy-vm")["cpu"], 3);
    // A clone copies the settings but must not share its source's identity.
    EXPECT_NE(vms.config("copy-vm")["UID"], vms.config("source-vm")["UID"]);

    auto saved = home.run({"vm", "save", "copy-vm", "saved-image"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "The image 'saved-image' for VM 'copy-vm' has been successfully saved.\n");
    // A refusal leaves stdout empty, so a script reading it never mistakes an error for a result.
    auto refused = home.run({"vm", "save", "no-such-vm", "other-image"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("Error: ", 0), 0u);
}

// A clone, save or edit that fails for a reason of its machine's records,
// or a clone whose name a Delete took, says so; nothing of it is left.
TEST_F(CLIVMServer, AFailedCloneSaveOrEditSaysWhy) {
    // Padding after the record's own text keeps it valid up to the bound.
    auto padded = [](size_t size) {
        // The size is captured by value because the returned function runs long after the call to
        // padded has ended.
        return [size](const fs::path& record) {
            std::string bytes = readFile(record);
            bytes.resize(size, ' ');
            writeFile(record, bytes);
        };
    };
    // A link to a whole record of the machine's own, beside it.
    auto linked = [](const fs::path& record) {
        // The rename must come first to free the name for the link. The link's target is relative
        // and therefore resolves inside the bundle, so reading through it still gives the
        // machine's own valid record.
        fs::rename(record, record.parent_path() / "elsewhere.json");
        fs::create_symlink("elsewhere.json", record);
    };
    // One failing command: the machine is made, plant spoils the named record in its bundle, and
    // the command must then end with the message.
    struct Row {
        const char* what;
        std::string machine;
        const char* record;
        std::function<void(const fs::path&)> plant;
        std::vector<std::string> command;
        std::string message;
    };
    // The sizes are the smallest that are refused: 8 << 20 is 8388608 and 1 << 20 is 1048576, each
    // with one byte added. The clone and save rows show that metadata.json has a lower bound than
    // config.json.
    const std::vector<Row> rows = {
        {"clone, config.json past its bound", "big-config", "config.json", padded((size_t{8} << 20) + 1),
         {"vm", "clone", "big-config", "copy-0"},
         "VM 'big-config' could not be cloned to 'copy-0': its config.json is larger than 8388608 bytes"},
        {"clone, metadata.json past its bound", "big-metadata", "metadata.json", padded((size_t{1} << 20) + 1),
         {"vm", "clone", "big-metadata", "copy-1"},
         "VM 'big-metadata' could not be cloned to 'copy-1': its metadata.json is larger than 1048576 bytes"},
        {"save, metadata.json past its bound", "save-metadata", "metadata.json", padded((size_t{1} << 20) + 1),
         {"vm", "save", "save-metadata", "saved-metadata"},
         "Failed to save VM save-metadata to image saved-metadata with error: "
         "'its metadata.json is larger than 1048576 bytes'"},
        {"edit, config.json past its bound", "edit-config", "config.json", padded((size_t{8} << 20) + 1),
         {"vm", "edit", "edit-config", "--cpu", "3"},
         "VM 'edit-config' could not be edited: its config.json is larger than 8388608 bytes"},
        {"edit, config.json a link", "edit-link", "config.json", linked, {"vm", "edit", "edit-link", "--cpu", "3"},
         "VM 'edit-link' could not be edited: its config.json is a symbolic link"},
    };
    // Collects the source machines, so the comparison at the end also shows that copy-0 and copy-1
    // were never made.
    std::vector<std::string> machines;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        vms.makeMachine(row.machine);
        machines.push_back(row.machine);
        const fs::path record = vms.bundle(row.machine) / row.record;
        row.plant(record);
        // Reads through the link in the last row, so the later comparison covers the linked file's
        // content.
        const std::string before = readFile(record);
        auto r = home.run(row.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The last line: a linked record also has the command's own look
        // at whether the machine runs warn of it.
        const std::string error = "Error: INVALID_ARGUMENT: " + row.message + "\n";
        // Compares the tail of stderr. The min keeps the start position from wrapping when stderr
        // is shorter than the expected line; the comparison then fails and prints what there was.
        EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), error.size())), error) << r.err;
        EXPECT_EQ(readFile(record), before);
    }
    // symlink_status looks at the entry itself, so a dangling link left at the name would be
    // noticed too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.imageDir() / "saved-metadata")));

    // Deleted while its disk is copied: the copy of a disk this large takes
    // longer than the Delete needs, and a larger one is tried if not.
    vms.makeMachine("large-vm");
    // A clone is put together under .staging before it gets its final place. Its config.json
    // appearing there is the sign that the clone is under way and the Delete can be sent.
    const fs::path copying = vms.dataDir() / ".staging" / "copy-gone" / "config.json";
    bool hit = false;
    // At most three tries, with disks of 256, 512 and 1024 MiB. The loop ends at the first clone
    // that the Delete catches unfinished.
    for (size_t mib = 256; mib <= 1024 && !hit; mib *= 2) {
        writeFile(vms.bundle("large-vm") / "disk.img", std::string(mib << 20, 'd'));
        ChildProcess cloning({appBundle().cli.string(), "vm", "clone", "large-vm", "copy-gone"}, vms.options());
        // Polls every millisecond because the staged file exists just as long as the copy takes.
        ASSERT_TRUE(eventually([&] { return fs::exists(copying); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(1)));
        auto deleted = home.run({"vm", "delete", "copy-gone"});
        // The Delete succeeds in either case, whether it meets the staged clone or the finished
        // one, so the name is free again for the next try.
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        auto cloned = cloning.wait(std::chrono::seconds(60));
        ASSERT_TRUE(cloned);
        EXPECT_FALSE(fs::exists(fs::symlink_status(vms.bundle("copy-gone"))));
        if (cloned->status == 0) continue;  // whole before the Delete came
        hit = true;
        EXPECT_EQ(cloned->status, 1);
        EXPECT_EQ(cloned->err, "Error: INTERNAL: VM copy-gone was deleted while it was being made\n");
    }
    // Without this the test would pass even if no Delete had ever met a clone in progress.
    EXPECT_TRUE(hit) << "every clone was whole before its Delete";
    machines.push_back("large-vm");
    // machines() is compared as a sorted list, while the rows were added in table order.
    std::sort(machines.begin(), machines.end());
    EXPECT_EQ(vms.machines(), machines);
}

// Names are judged one by one: refused ones are reported in argument order, the others are still
// deleted, and the exit status is 1 if there was a refusal.
TEST_F(CLIVMServer, DeleteSkipsRefusedNamesDeletesTheRestAndFails) {
    for (const char* name : {"vm-a", "vm-b", "vm-c"}) vms.makeMachine(name);
    {
        // Makes vm-b count as running until the end of this block, where the lock is released so
        // that it can be taken afresh below.
        auto running = ConfigLock::acquire(vms.bundle("vm-b") / "config.json");
        // vm-c stands after the refused names to show that the command carries on past them. The
        // name x fails the pattern because its first and last characters are matched separately,
        // so a name needs at least two.
        auto r = home.run({"vm", "delete", "vm-a", "vm-b", "x", "missing-vm", "vm-c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "Validation failed for VM 'vm-b': The specified vm 'vm-b' is running and could not be deleted.\n"
                  "Validation failed for VM 'x': The vm name of 'x' is not valid; should follow the regex: "
                  "[A-Za-z0-9][-_A-Za-z0-9]*[A-Za-z0-9].\n"
                  "Validation failed for VM 'missing-vm': The provided vm 'missing-vm' could not be found. Please "
                  "provide the name of an existing vm.\n");
        EXPECT_EQ(vms.machines(), std::vector<std::string>{"vm-b"});
    }
    // Without a runner to stop, a forced delete of the running one goes through.
    auto running = ConfigLock::acquire(vms.bundle("vm-b") / "config.json");
    auto forced = home.run({"vm", "delete", "--force", "vm-b"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(vms.machines().empty());

    vms.makeMachine("vm-a");
    // Stderr begins with an error rather than a validation line, so both mentions passed
    // validation while the machine still existed. The first one deletes it and the second one
    // fails.
    auto twice = home.run({"vm", "delete", "vm-a", "vm-a"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err.rfind("Error: ", 0), 0u) << twice.err;
    EXPECT_TRUE(vms.machines().empty());
    EXPECT_EQ(home.run({"vm", "delete"}).status, 64);
}

// A runner that takes the server's connection and never answers: once the
// server's limit for runner calls has passed, vm stop names the machine.
TEST(CLIVMStop, ARunnerThatNeverAnswersIsNamedWithItsMachine) {
    // Uses a home and server of its own instead of the fixture, because the runner call limit has
    // to be in the server's environment when it starts.
    CLIHome home;
    VMHome vms(home);
    StartedServer server(home, {{"TESK_ENGINE_RUNNER_CALL_TIMEOUT", "0.5"}});
    ASSERT_EQ(server.failure(), "");
    vms.makeMachine("silent-vm");
    // The machine must count as running, or stop would have no reason to contact a runner.
    auto running = ConfigLock::acquire(vms.bundle("silent-vm") / "config.json");
    // The older socket in the bundle: listened on, never accepted.
    const std::string socket = (vms.bundle("silent-vm") / "run.sock").string();
    // Stays open until the command has ended. If it were closed, connecting would be refused at
    // once and the time limit would not be what is tested.
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating null, hence strictly less; the strcpy below relies on
    // it.
    ASSERT_LT(socket.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes connections into this backlog without an accept, so the server's
    // connect succeeds and the answer alone is missing.
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    auto stop = home.run({"vm", "stop", "silent-vm"});
    // The command must end by itself through the server's limit, not by the test's own timeout.
    EXPECT_FALSE(stop.timedOut);
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.err, "Error: The specified vm 'silent-vm' was not stopped: its runner did not answer in time.\n");
}

// A machine directory that is a link is no machine for any command, local or
// through the server, for an ordinary user and for root with a machine user
// alike: each says so, nothing is made or changed where the link leads, and
// a Delete removes the link alone.
TEST(CLIVMLinkedMachine, EveryCommandRefusesALinkedMachineDirectoryAndDeleteRemovesTheLinkAlone) {
    struct Mode {
        const char* name;
        bool root;
    };
    for (const Mode& mode : {Mode{"an ordinary user", false}, Mode{"root with a machine user", true}}) {
        SCOPED_TRACE(mode.name);
        // The root mode needs real root. The ordinary mode is run in either case, so the test does
        // not pass empty.
        if (mode.root && ::geteuid() != 0) continue;
        // Just the set for the current mode is filled, and it is torn down at the end of each
        // pass. The server is declared after its home and therefore goes first, while its files
        // are still there.
        std::optional<RootHomeWithUser> root;
        std::optional<CLIHome> ownHome;
        std::optional<StartedServer> ownServer;
        EnvChanges env;
        if (mode.root) {
            root.emplace("tesklink", "tesk-linked-root");
            ASSERT_TRUE(root->ready());
            env = root->asRoot;
        } else {
            ownHome.emplace("tesk-linked");
            ownServer.emplace(*ownHome, EnvChanges{});
            ASSERT_EQ(ownServer->failure(), "");
        }
        const CLIHome& home = mode.root ? root->home : *ownHome;
        VMHome vms(home);
        auto made = home.run({"vm", "update-configuration", "--name", "vm-target"}, env);
        ASSERT_EQ(made.status, 0) << made.err;
        const fs::path target = vms.bundle("vm-target");
        const fs::path link = vms.bundle("vm-link");
        if (mode.root) {
            // Everything is written as the machine user, so the files and the link belong to it as
            // a real machine's would. In the script $1 is the target and $2 the link.
            runAs(root->user, "printf d > \"$1/disk.img\" && printf a > \"$1/disk-aux.img\" && "
                              "printf x > \"$1/extra.aimg\" && ln -s \"$1\" \"$2\"",
                  {target.string(), link.string()});
        } else {
            writeFile(target / "disk.img", "d");
            writeFile(target / "disk-aux.img", "a");
            writeFile(target / "extra.aimg", "x");
            fs::create_directory_symlink(target, link);
        }
        // Taken after the extra files are in place and before the first command, so it is the
        // reference for every later comparison.
        const std::string before = treeFingerprint(target);
        const std::string refusal =
            "VM vm-link is not a valid VM: its directory " + link.string() + " is a symbolic link";

        struct Row {
            const char* what;
            std::vector<std::string> args;
            // When true, args go to the runner program itself rather than to the command line
            // tool, which checks that the runner refuses the link without help from its caller.
            bool runner = false;
        };
        // The arguments are chosen so that a command following the link would have an effect:
        // extra exists as a disk in the target, and the cpu count would change its config.json.
        const std::vector<Row> rows = {
            {"update-configuration", {"vm", "update-configuration", "--name", "vm-link", "--cpu-count", "3"}},
            {"list-disks", {"vm", "list-disks", "--name", "vm-link"}},
            {"add-disk", {"vm", "add-disk", "--name", "vm-link", "--disk-name", "data"}},
            {"remove-disk", {"vm", "remove-disk", "--name", "vm-link", "--disk-name", "extra"}},
            {"resize", {"vm", "resize", "vm-link", "--ensure-space", "-n", "100"}},
            {"start", {"vm", "start", "vm-link"}},
            {"start --detach", {"vm", "start", "--detach", "vm-link"}},
            {"edit", {"vm", "edit", "vm-link", "--cpu", "3"}},
            {"clone", {"vm", "clone", "vm-link", "vm-copy"}},
            {"save", {"vm", "save", "vm-link", "saved-image"}},
            {"the runner", {"vm-link"}, true},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            // Root without a machine user is no runner's user at all.
            if (row.runner && !mode.root && ::geteuid() == 0) continue;
            auto r = row.runner ? home.runWith(appBundle().runner, row.args, env) : home.run(row.args, env);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
            // Checked after each row, so a change is pinned on the command that made it.
            EXPECT_EQ(treeFingerprint(target), before);
        }
        // The link still counts as an entry, which is why Delete can name it. The absence of
        // vm-copy shows that the refused clone made nothing.
        EXPECT_EQ(vms.machines(), (std::vector<std::string>{"vm-link", "vm-target"}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.imageDir() / "saved-image")));

        auto deleted = home.run({"vm", "delete", "vm-link"}, env);
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        // exists on the plain path would follow the link; symlink_status tells whether the link
        // itself is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_EQ(treeFingerprint(target), before);
        EXPECT_EQ(vms.machines(), std::vector<std::string>{"vm-target"});
    }
}

// Passes fifty names in one call and expects silence. The bundles are written by hand with an
// empty JSON object as their record, which is enough for Delete and quicker than making full
// machines.
TEST_F(CLIVMServer, DeletesFiftyMachinesInOneCommand) {
    std::vector<std::string> argv{"vm", "delete"};
    for (int i = 0; i < 50; ++i) {
        std::string name = "bulk-" + std::to_string(i);
        fs::create_directories(vms.bundle(name));
        writeFile(vms.bundle(name) / "config.json", "{}");
        argv.push_back(name);
    }
    auto r = home.run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(vms.machines().empty());
}

// A stored image named base-image, in the older form the command normalises.
class CLIVMRunServer : public CLIVMServer {
protected:
    // The base set-up comes first, then the image is put straight into the store's directory
    // without a command. The size passed is 65536.
    void SetUp() override {
        CLIVMServer::SetUp();
        writeImageDirectory(home.imageDir() / "base-image", 64 << 10);
    }
};

TEST_F(CLIVMRunServer, FromAStoredImageThenTheRunnerReplacesTheProgram) {
    // Works on a copy of the app bundle, because the recorder takes the runner's place in it and
    // other tests use the shared one.
    auto bundle = copiedBundle(home.path() / "Copy.app");
    auto record = home.path() / "runner-record.json";
    installRunnerRecorder(bundle, record);
    ChildProcess cli({(bundle / "Contents/MacOS/tesk-engine").string(), "vm", "run", "demo", "--image", "base-image",
                      "--cpu", "3", "--mount", "/src:/dst", "--disable-graphical-console"},
                     vms.options());
    auto done = cli.wait(std::chrono::seconds(60));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 0) << done->err;
    EXPECT_EQ(done->out, "");
    auto seen = nlohmann::json::parse(readFile(record));
    // The same process id shows that the command turned into the runner by exec instead of
    // starting a child, so whoever started the command is then waiting on the runner.
    EXPECT_EQ(seen["pid"], cli.pid());
    // --image and --cpu are used up while the machine is made; the mount and console options are
    // for the runner and are passed on in their order.
    EXPECT_EQ(seen["argv"], nlohmann::json::array({runnerPath(bundle).string(), "demo", "--mount", "/src:/dst",
                                                   "--disable-graphical-console"}));
    EXPECT_EQ(vms.config("demo")["cpu"], 3);
    EXPECT_TRUE(fs::exists(vms.bundle("demo") / "disk.img"));
}

// Three failures at successive points: the local image lookup, the server's Create, and reading a
// spoiled image. After each one the list of machines must be empty, so the next starts with the
// name demo free.
TEST_F(CLIVMRunServer, FailuresRemoveOnlyWhatTheirOwnCallMade) {
    // Local lookup fails: no registry is asked, nothing is made.
    auto missing = home.run({"vm", "run", "demo", "--image", "other-image", "-d"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("Error: ", 0), 0u);
    // The error of reading its configuration, not of resolving its path.
    EXPECT_NE(missing.err.find((home.imageDir() / "other-image" / "config.json").string()), std::string::npos)
        << missing.err;
    EXPECT_EQ(missing.err.find("filesystem error"), std::string::npos) << missing.err;
    EXPECT_TRUE(vms.machines().empty());

    // The server's Create refuses the metadata: its bundle does not stay.
    auto metadata = home.run({"vm", "run", "demo", "--image", "base-image", "--metadata", "not base64!", "-d"});
    EXPECT_EQ(metadata.status, 1);
    // The status name shows that the refusal came from the server, so the command had already
    // reached Create.
    EXPECT_NE(metadata.err.find("INVALID_ARGUMENT"), std::string::npos) << metadata.err;
    EXPECT_TRUE(vms.machines().empty());

    // Bad metadata in the stored image configuration: no bundle either.
    writeFile(home.imageDir() / "base-image" / "metadata.json", "{");
    // Spoils the stored image for good, which is why this case stands last.
    writeFile(home.imageDir() / "base-image" / "config.json", "{");
    auto broken = home.run({"vm", "run", "demo", "--image", "base-image", "-d"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(vms.machines().empty());
}

// Five runs race for one name. A loser must not clean up the bundle at that name, because it
// belongs to the winner.
TEST_F(CLIVMRunServer, ConcurrentRunsOfOneNameLeaveTheWinnersBundle) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back(std::async(std::launch::async, [&] {
            return home.run({"vm", "run", "same", "--image", "base-image", "-d"});
        }));
    int refused = 0;
    std::string errors;
    for (auto& run : runs) {
        auto r = run.get();
        // A loser is stopped either by the command's own early check or by the server's refusal,
        // depending on how far the winner has got. Both texts count, and a run counts once.
        if (r.err.find("VM already exists with name same") != std::string::npos ||
            r.err.find("VM exists: same") != std::string::npos)
            ++refused;
        errors += r.err;
    }
    // At most one run can win, so four or more are refused. The winner's own exit status is left
    // open.
    EXPECT_GE(refused, 4) << errors;
    // Whatever the winner's start did, its machine is whole.
    EXPECT_EQ(vms.machines(), std::vector<std::string>{"same"});
    // A loser's clean-up that reached into the winner's bundle would show here as a missing file.
    for (const char* file : {"config.json", "metadata.json", "disk.img", "disk-aux.img"})
        EXPECT_TRUE(fs::exists(vms.bundle("same") / file)) << file;
}

// Starts an install that takes far longer than the test, tries the name a second time, then
// deletes the machine in mid-install. The second pass uses the same name and so also proves that
// the first left it free.
TEST_F(CLIVMRunServer, AMachineBeingInstalledIsTakenAndADeleteEndsIt) {
    const auto slow = home.path() / "slow.ipsw";
    // A restore image of the simulated machine: a marker line followed by a line of JSON. The
    // install time of 60000 ms is twice the 30 seconds allowed for the command to end below, so
    // the Delete must have cut it short.
    writeFile(slow, "TESK-RESTORE-IMAGE 1\n" +
                        nlohmann::json{{"osVersion", "14.1"}, {"hardwareModelRevision", 2}, {"installTimeMs", 60000}}
                            .dump() +
                        "\n");
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "delete --force" : "delete");
        ChildProcess installing({appBundle().cli.string(), "vm", "run", "slow", "--ipsw", slow.string(), "-d"},
                                vms.options());
        // Once the staged record exists, the server holds the name, although no finished bundle is
        // there yet.
        ASSERT_TRUE(eventually([&] { return fs::exists(vms.dataDir() / ".staging" / "slow" / "config.json"); },
                               std::chrono::seconds(60), std::chrono::milliseconds(5)))
            << installing.stderrText();
        // The name is taken before any lookup or pull.
        auto second = home.run({"vm", "run", "slow", "--image", "not-stored-anywhere", "-d"});
        // Status 64 rather than 1: the name is turned down as a usage error.
        EXPECT_EQ(second.status, 64) << second.err;
        EXPECT_NE(second.err.find("VM exists: slow"), std::string::npos) << second.err;
        std::vector<std::string> args{"vm", "delete"};
        if (force) args.push_back("--force");
        args.push_back("slow");
        auto deleted = home.run(args);
        EXPECT_EQ(deleted.status, 0) << deleted.err;
        EXPECT_EQ(deleted.err, "");
        auto ended = installing.wait(std::chrono::seconds(30));
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, 1);
        // The interrupted command reports a failed install; it must neither hang nor claim
        // success.
        EXPECT_NE(ended->err.find("Encountered a problem trying to install VM"), std::string::npos) << ended->err;
        EXPECT_TRUE(vms.machines().empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(vms.bundle("slow"))));
    }
}

// Distinct names must not get in each other's way while they all read the same stored image.
TEST_F(CLIVMRunServer, TwentyConcurrentRunsOfDistinctNames) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 20; ++i)
        runs.push_back(std::async(std::launch::async, [&, i] {
            // i is captured by value, since the loop changes it while the earlier threads are
            // still building their names.
            return home.run({"vm", "run", "many-" + std::to_string(i), "--image", "base-image", "-d"});
        }));
    std::string errors;
    for (auto& run : runs) {
        auto r = run.get();
        // No run may be told that its name is taken. Other errors are collected for the message
        // below.
        EXPECT_EQ(r.err.find("exists"), std::string::npos) << r.err;
        errors += r.err;
    }
    auto names = vms.machines();
    EXPECT_EQ(names.size(), 20u) << errors;
    for (const auto& name : names) EXPECT_TRUE(fs::exists(vms.bundle(name) / "disk.img")) << name;
}

}  // namespace
}  // namespace tesk::test

namespace tesk::test {
namespace {

// Archives that unpack without an error yet hold no whole bundle, beside a
// configuration of another version: imported over the stored image they
// fail with it untouched; into a free name they leave the name free.
TEST_F(CLIVMServer, AFailedImportKeepsTheImageItWouldReplaceAndLeavesAFreeNameFree) {
    const fs::path images = home.dataHome() / "tesk" / "image";
    const fs::path tmp = home.dataHome() / "tesk" / "tmp";
    // The stored image is version v1 filled with 'o', while the archives are made from v2 parts
    // filled with 'n', so a part that slipped into the stored image would show in the comparisons.
    writeImageFiles(images / "base", "v1", 'o');
    const std::string baseDisk = readFile(images / "base" / "disk.img");
    const std::string baseConfig = readFile(images / "base" / "config.json");
    const fs::path parts = home.path() / "parts";
    writeImageFiles(parts, "v2", 'n');
    // The machine that is saved at the end of each row into the name whose import failed.
    vms.makeMachine("vm");

    // Makes a directory to import from: a complete v2 config.json beside an archive holding just
    // the listed entries. Each name can be used once, since copy_file throws when its target
    // exists.
    auto archiveOf = [&](const std::string& name, const std::vector<std::string>& entries) {
        const fs::path dir = home.path() / name;
        fs::create_directories(dir);
        fs::copy_file(parts / "config.json", dir / "config.json");
        ImageArchive::write(dir / "image.aar", [&](platform::ArchiveEncodeStream& encoder,
                                                   const platform::ArchiveFieldKeySet& keys) {
            for (const auto& entry : entries) encoder.writeFileEntry(parts / entry, entry, keys);
        });
        return dir;
    };
    const fs::path headerOnly = archiveOf("header-only", {"config.json", "disk.img", "disk-aux.img", "metadata.json"});
    // The archive is first written whole and then cut to its first 12 bytes, so its beginning is
    // genuine and everything after it is gone.
    fs::resize_file(headerOnly / "image.aar", 12);
    struct Row {
        const char* name;
        fs::path from;
    };
    const std::vector<Row> rows = {
        {"cut right after its header", headerOnly},
        {"disk-aux.img and metadata.json only", archiveOf("aux-and-metadata", {"disk-aux.img", "metadata.json"})},
        {"without disk-aux.img", archiveOf("no-aux", {"config.json", "disk.img", "metadata.json"})},
    };
    // Lists what imports have left in the temporary directory. Names beginning with "import-" are
    // counted, so other entries there do not disturb the check.
    auto importLeftovers = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(tmp)) {
            if (entry.path().filename().string().rfind("import-", 0) == 0) found.push_back(entry.path().string());
        }
        return found;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        auto over = home.run({"image", "import", row.from.string(), "base"});
        EXPECT_EQ(over.status, 1) << over.out;
        EXPECT_EQ(over.err, "Error: Invalid image bundle\n");
        auto listed = splitLines(home.run({"image", "list"}).out);
        std::set<std::string> listedNames;
        for (size_t line = 1; line < listed.size(); ++line) listedNames.insert(firstWord(listed[line]));
        EXPECT_EQ(listedNames.count("base"), 1u) << "the image is no longer listed";
        // Disk and configuration are compared in full, because a half-done replacement could
        // change one and not the other.
        EXPECT_EQ(readFile(images / "base" / "disk.img"), baseDisk) << "the image's disk changed";
        EXPECT_EQ(readFile(images / "base" / "config.json"), baseConfig);
        EXPECT_EQ(importLeftovers(), std::vector<std::string>{});

        // Into a free name: afterwards Delete, Copy and Save answer as they
        // do for a name no import ever tried.
        const std::string fresh = "fresh" + std::to_string(i), never = "never" + std::to_string(i);
        auto into = home.run({"image", "import", row.from.string(), fresh});
        EXPECT_EQ(into.status, 1);
        EXPECT_EQ(into.err, "Error: Invalid image bundle\n");
        EXPECT_FALSE(fs::exists(images / fresh)) << "a failed import left something at the name";
        EXPECT_EQ(importLeftovers(), std::vector<std::string>{});
        // NAME stands for the image name and is filled in for each call. Delete comes before copy,
        // so that it meets the name as the failed import left it.
        for (const std::vector<std::string>& call :
             {std::vector<std::string>{"image", "delete", "NAME"}, std::vector<std::string>{"image", "copy", "base", "NAME"}}) {
            SCOPED_TRACE(call[1]);
            // Runs the call with a name and puts NAME back into its output, so that answers for
            // fresh0 and never0 can be compared as equal text together with the exit status.
            auto withName = [&](const std::string& name) {
                std::vector<std::string> args;
                for (const auto& arg : call) args.push_back(arg == "NAME" ? name : arg);
                auto r = home.run(args);
                return std::make_pair(r.status, replaced(r.out + r.err, name, "NAME"));
            };
            EXPECT_EQ(withName(fresh), withName(never));
            std::error_code ec;
            // The copy has just filled the fresh name, and the save below needs it free. The error
            // code keeps a missing directory, as after the delete, from throwing.
            fs::remove_all(images / fresh, ec);
        }
        // Save is checked by its success rather than against the other name: the failed import
        // must leave nothing that blocks a new image there.
        auto saved = home.run({"vm", "save", "vm", fresh});
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_TRUE(fs::exists(images / fresh / "disk.img"));
    }
}

}  // namespace
}  // namespace tesk::test
