// Bundle queries and operations on a temporary data home.

#include <functional>
#include <system_error>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Support/EngineLayout.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/MachineStoreError.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "VMTestSupport.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// The machines of the test binary's layout.
MachineStore store() { return MachineStore(test::engineLayout()); }
using nlohmann::json;
using vmtest::fixture;
using vmtest::readText;
using vmtest::writeText;

class MachineStoreTest : public vmtest::VMTest {};

// The call fails with a file-system error of that kind (its errno).
void expectFileError(const std::function<void()>& call, std::errc kind) {
    // The order of the handlers matters: std::system_error derives from std::exception, so the
    // general handler has to come second. std::filesystem::filesystem_error derives from
    // std::system_error and is accepted here too. Comparing the code with a std::errc matches by
    // meaning, so a system errno value and its generic counterpart are equal.
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code() == kind) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a file-system error: " << e.what();
    }
}

// Space really taken on disk, as opposed to the file's length; st_blocks counts units of 512 bytes
// whatever the block size of the file system. A failed stat gives the largest value, so the "less
// than" checks that use this fail instead of passing on a missing file.
uint64_t allocatedBytes(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

TEST_F(MachineStoreTest, NameRule) {
    // Two characters are the minimum. Letters and digits may stand anywhere, while a hyphen or
    // underscore is accepted just between them.
    for (const char* name : {"ab", "a-b", "a_b", "A9", "vm-01_x", "00"}) EXPECT_TRUE(VMUtil::isValidVMName(name)) << name;
    // Dots and slashes are refused, which keeps a name from meaning another directory once it is
    // joined to a path. The last entry has letters outside ASCII.
    for (const char* name : {"a", "", "-ab", "ab-", "_ab", "ab_", "a b", "a.b", "..", "../x", "a/b", "caf\xc3\xa9"})
        EXPECT_FALSE(VMUtil::isValidVMName(name)) << name;
}

TEST_F(MachineStoreTest, ExistenceAndCompleteness) {
    // A plain file at a machine's name does not count as a machine.
    writeText(vmtest::dataDir() / "plain", "");
    EXPECT_FALSE(store().exists("plain"));
    fs::path dir = vmtest::makeFixtureBundle("full");
    EXPECT_TRUE(store().exists("full"));
    // The parent directory does exist on disk, so this answer has to come from the name and not
    // from a look at the file system.
    EXPECT_FALSE(store().exists(".."));
    EXPECT_TRUE(VMUtil::isValidVMDataDir(dir));
    fs::remove(dir / "metadata.json");
    EXPECT_TRUE(VMUtil::isValidVMDataDir(dir));  // the three files are enough
    // Takes away one required file at a time from a fresh bundle, so each is shown to be needed by
    // itself. The bundle is removed after each round because the next one uses the same name.
    for (const char* file : {"disk.img", "disk-aux.img", "config.json"}) {
        fs::path other = vmtest::makeFixtureBundle("part");
        fs::remove(other / file);
        EXPECT_FALSE(VMUtil::isValidVMDataDir(other)) << file;
        fs::remove_all(other);
    }
}

// A link at a machine's name is refused by the one way from a name to its
// bundle, and so by every operation that reaches one; Delete removes the
// link and nothing it leads to.
TEST_F(MachineStoreTest, ALinkedMachineDirectoryIsRefusedByEveryOperationAndDeletedAlone) {
    const fs::path target = vmtest::makeFixtureBundle("target");
    // Gives removeDisk something to delete in the target, so following the link would show up as a
    // changed directory.
    writeText(target / "extra.aimg", "x");
    fs::create_directory_symlink(target, vmtest::dataDir() / "linked");
    const std::string refusal = "VM linked is not a valid VM: its directory " +
                                (vmtest::dataDir() / "linked").string() + " is a symbolic link";
    // Joins the names and bytes of the target's files into one text, so that an added, missing or
    // rewritten file makes it differ from the text taken at the start.
    auto contents = [&] {
        std::string all;
        for (const auto& entry : fs::directory_iterator(target))
            all += entry.path().filename().string() + "=" + readText(entry.path()) + ";";
        return all;
    };
    const std::string before = contents();
    const MachineStore machines(test::engineLayout());
    struct Row {
        const char* what;
        std::function<void()> call;
    };
    // Apart from the link, the arguments are ones the operations could act on: a free clone name,
    // a new disk and an existing extra disk. The refusal can then be blamed on the link alone.
    const std::vector<Row> rows = {
        {"locate", [&] { machines.locate("linked"); }},
        {"vmDataDirURL", [&] { machines.vmDataDirURL("linked"); }},
        {"openBundle", [&] { machines.openBundle("linked"); }},
        {"edit", [&] { machines.edit("linked", UserVMProperties{}); }},
        {"addDisk", [&] { machines.addDisk("linked", "data", 1); }},
        {"removeDisk", [&] { machines.removeDisk("linked", "extra"); }},
        {"getAttachedDisks", [&] { machines.getAttachedDisks("linked"); }},
        {"clone", [&] { machines.clone("linked", "copied", false); }},
    };
    for (const auto& row : rows) {
        try {
            row.call();
            ADD_FAILURE() << row.what << ": no error";
        } catch (const MachineStoreError& e) {
            EXPECT_EQ(e.kind(), MachineStoreError::Kind::linkedBundle) << row.what;
            EXPECT_EQ(e.errorMessage(), refusal) << row.what;
        }
        // Compared after each call and not once at the end, so a failure names the operation that
        // changed the target.
        EXPECT_EQ(contents(), before) << row.what;
    }
    // The clone has to be refused before its destination is made. symlink_status looks at the name
    // itself, so even a dangling link left there would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(vmtest::dataDir() / "copied")));
    // The queries that never fail say what a link is: there, not running,
    // nothing to wait for, no older socket (not even the target's).
    writeText(target / "run.sock", "");
    EXPECT_TRUE(machines.exists("linked"));
    EXPECT_FALSE(machines.isRunning("linked", nullptr));
    // With a timeout of zero the call cannot sit out a wait, so true means that the machine
    // already counts as stopped.
    EXPECT_TRUE(machines.waitForStop(std::string("linked"), std::chrono::milliseconds(0)));
    EXPECT_THROW(machines.getExistingSocketPath("linked"), VMUtilError);
    // The socket file was added after the first snapshot, so it has to go before the last
    // comparison with it.
    fs::remove(target / "run.sock");

    machines.deleteVM("linked");
    EXPECT_FALSE(fs::exists(fs::symlink_status(vmtest::dataDir() / "linked")));
    EXPECT_EQ(contents(), before);
}

TEST_F(MachineStoreTest, SocketAndLogPaths) {
    const fs::path run = test::engineLayout().runDirURL;
    // The socket's file name is 16 hex digits worked out from the machine name, while the log file
    // keeps the name readable. Spelling the result out catches a change in the derivation, which
    // comparing two calls with each other would miss.
    EXPECT_EQ(store().getSocketPath("abc"), (run / "ba7816bf8f01cfea.sock").string());
    EXPECT_EQ(store().getSocketPath("abc"), store().getSocketPath("abc"));
    EXPECT_EQ(store().getLogFilePath("m1"), (test::engineLayout().vmLogDirURL / "m1.log").string());

    fs::path dir = vmtest::makeFixtureBundle("sock");
    // The lookup is taken through its three outcomes in order: no socket in either place is an
    // error, a run.sock in the bundle is used when it is the sole one, and the socket in the run
    // directory wins once both are there.
    EXPECT_THROW(store().getExistingSocketPath("sock"), VMUtilError);
    writeText(dir / "run.sock", "");
    EXPECT_EQ(store().getExistingSocketPath("sock"), (dir / "run.sock").string());
    writeText(store().getSocketPath("sock"), "");
    EXPECT_EQ(store().getExistingSocketPath("sock"), store().getSocketPath("sock"));
}

// One record names each place of a machine: the files a bundle holds, its
// extra disks, and its socket and log outside the bundle.
TEST_F(MachineStoreTest, LocateNamesEveryPlaceOfAMachine) {
    const fs::path bundle = vmtest::makeFixtureBundle("placed");
    const MachineStore machines(test::engineLayout());
    const auto where = machines.locate("placed");
    EXPECT_EQ(where.bundle, bundle);
    // These four must exist in the bundle. The socket and extra disk paths below are just names:
    // locate and attachedDisk give them without a file being there.
    for (const auto& file : {where.config, where.metadata, where.disk, where.diskAux}) {
        EXPECT_EQ(file.parent_path(), bundle) << file;
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
    EXPECT_EQ(where.bundleSocket, bundle / "run.sock");
    EXPECT_EQ(where.socket, machines.getSocketPath("placed"));
    EXPECT_EQ(where.logFile, machines.getLogFilePath("placed"));
    EXPECT_EQ(where.attachedDisk("data"), bundle / "data.aimg");
    // The disk name becomes part of a path in the bundle, so empty names, dot names and names with
    // a slash are refused before a path is handed out.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_THROW(where.attachedDisk(bad), VMUtilError) << bad;
}

TEST_F(MachineStoreTest, MACAddressNormalForm) {
    // The text is split at colons, parts that are not a hex number of one byte are dropped, and
    // exactly six must remain. "aa:bb:100:cc:dd:ee:ff" has seven parts, but 100 is 256 in hex and
    // falls away, leaving six. Seven good parts are refused, and so are five. Leading zeros do no
    // harm, while a part too long for a 64-bit number is dropped like other bad parts and must not
    // wrap round to a small value. This is far looser than MachineLimits::isValidMacAddress, which
    // wants two digits per part.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
        {"aa:bb:cc:dd:ee", std::nullopt},
        {"aa:bb:zz:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"aa:bb:100:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"aa::bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"", std::nullopt},
        {"0000000000000000000001:2:3:4:5:6", "01:02:03:04:05:06"},
        {"ffffffffffffffff1:2:3:4:5:6", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(VMUtil::normalizeMACAddress(text), expected) << text;
}

TEST_F(MachineStoreTest, NewIdentifiers) {
    fs::path empty = vmtest::dataDir() / "empty";
    fs::create_directories(empty);
    try {
        VMUtil::updateVMUID(empty);
        ADD_FAILURE();
    } catch (const VMUtilError& e) {
        EXPECT_EQ(e.kind(), VMUtilError::Kind::noConfigFileFound);
    }
    EXPECT_THROW(VMUtil::updateVMMachineIdentifier(empty), VMUtilError);
    // Both failed updates must leave the directory as it was, with no new config or metadata file
    // in it.
    EXPECT_TRUE(fs::is_empty(empty));

    fs::path dir = vmtest::makeFixtureBundle("ids");
    json before = json::parse(readText(dir / "config.json"));
    VMUtil::updateVMUID(dir);
    json after = json::parse(readText(dir / "config.json"));
    EXPECT_NE(after["UID"], before["UID"]);
    // Puts the old UID back so that the whole documents can be compared, which shows that the
    // update changed no other key.
    after["UID"] = before["UID"];
    EXPECT_EQ(after, before);

    auto oldMeta = ImageMetadata::read(dir / "metadata.json");
    VMUtil::updateVMMachineIdentifier(dir);
    auto newMeta = ImageMetadata::read(dir / "metadata.json");
    // The hardware model describes the kind of machine and stays; just the identifier that tells
    // one machine from another is replaced.
    EXPECT_EQ(newMeta.hardwareModel, oldMeta.hardwareModel);
    EXPECT_NE(newMeta.machineIdentifier, oldMeta.machineIdentifier);
}

TEST_F(MachineStoreTest, ListSortsSkipsAndReports) {
    // The entries are made out of order, and each later one has its own reason to be kept or left
    // out: a hidden name is still listed, while a plain file, a bundle without disk-aux.img and a
    // bundle with unreadable settings are not.
    vmtest::makeFixtureBundle("beta");
    vmtest::makeFixtureBundle("Alpha");
    vmtest::makeFixtureBundle(".hidden");
    writeText(vmtest::dataDir() / "notes", "");
    fs::remove(vmtest::makeFixtureBundle("gamma") / "disk-aux.img");
    vmtest::makeBundle("broken", "{");

    testing::internal::CaptureStdout();
    vmtest::RecordingLogger log;
    auto machines = store().list(log.logger);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> names;
    for (const auto& m : machines) {
        names.push_back(m.name);
        EXPECT_FALSE(m.ip);
        EXPECT_EQ(m.state, "stopped");
        EXPECT_EQ(m.memoryText(), "8192M");
    }
    // The order is by byte value: the dot comes before capitals, and capitals before small
    // letters.
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Alpha", "beta"}));
    // Searching backwards from position 0 can match at the start alone, so this is a test for the
    // prefix. The rest of the line is the parser's wording and is left open.
    EXPECT_EQ(out.rfind("Error reading config for VM 'broken': ", 0), 0u) << out;
    // A single line means that just the broken bundle is reported. The plain file and the
    // incomplete bundle are passed over silently.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(MachineStoreTest, CloneCopiesSparselyWithNewIdentity) {
    fs::path source = vmtest::makeFixtureBundle("src1");
    // createVMDisk refuses to replace a file, so the fixture's disk has to go first. The 40 is in
    // GB and sets the length, without taking that much space.
    fs::remove(source / "disk.img");
    VMUtil::createVMDisk(source / "disk.img", 40);
    {
        // A little data at the start and in the middle of the disk.
        int fd = ::open((source / "disk.img").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string block(1 << 20, 'x');
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
        // The second block lies 20 GiB in, past what a 32-bit offset can hold, and the ll suffix
        // keeps the shift itself from overflowing an int.
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 20ll << 30), static_cast<ssize_t>(block.size()));
        ::close(fd);
    }
    // An extra disk in the source, to show below that a clone leaves it behind.
    writeText(source / "extra.aimg", "");

    store().clone("src1", "dst1", false);
    fs::path dest = vmtest::dataDir() / "dst1";
    EXPECT_EQ(fs::file_size(dest / "disk.img"), 40ull << 30);
    // The source holds 2 MiB of data in a 40 GiB file. A limit of 64 MiB allows for the file
    // system's own rounding, yet fails if the holes were written out as zeros.
    EXPECT_LT(allocatedBytes(dest / "disk.img"), 64ull << 20);
    {
        int fd = ::open((dest / "disk.img").c_str(), O_RDONLY);
        char c = 0;
        // Reads a byte inside the middle block, because a copy that kept the length but lost data
        // after the first hole would pass the size checks.
        ASSERT_EQ(::pread(fd, &c, 1, (20ll << 30) + 5), 1);
        EXPECT_EQ(c, 'x');
        ::close(fd);
    }
    EXPECT_FALSE(fs::exists(dest / "extra.aimg"));
    auto srcConfig = VMRuntimeConfiguration::read(source / "config.json");
    auto dstConfig = VMRuntimeConfiguration::read(dest / "config.json");
    // A clone is a machine of its own: the UID in config.json, the identifier in metadata.json and
    // the stored name must all differ from the source's.
    EXPECT_NE(srcConfig.UID, dstConfig.UID);
    EXPECT_EQ(dstConfig.name, "dst1");
    EXPECT_NE(ImageMetadata::read(dest / "metadata.json").machineIdentifier,
              ImageMetadata::read(source / "metadata.json").machineIdentifier);

    // With true as the last argument the identity is kept, down to the bytes of metadata.json.
    store().clone("src1", "dst2", true);
    EXPECT_EQ(readText(vmtest::dataDir() / "dst2" / "metadata.json"), readText(source / "metadata.json"));

    // Into an existing directory: fails before anything is copied.
    fs::create_directories(vmtest::dataDir() / "taken");
    // Even an empty directory counts as taken, so a clone cannot mix its files with what is
    // already there.
    expectFileError([&] { store().clone("src1", "taken", false); }, std::errc::file_exists);
    EXPECT_TRUE(fs::is_empty(vmtest::dataDir() / "taken"));
}

TEST_F(MachineStoreTest, CloneOfOlderBundleAndFailedClones) {
    // The source has its settings and identity together in one older config.json. The clone must
    // come out in the current form, with a metadata.json of its own and a new UID.
    vmtest::makeBundle("old", readText(fixture("legacy-machine-config.json")));
    store().clone("old", "new", false);
    fs::path dest = vmtest::dataDir() / "new";
    auto config = VMRuntimeConfiguration::read(dest / "config.json");
    EXPECT_NE(config.UID, "0B7A4C3E-91D2-4F6A-8E5B-2C1D0E9F8A7B");
    EXPECT_TRUE(fs::exists(dest / "metadata.json"));

    // A source missing its disk: the half-made clone is removed.
    fs::path source = vmtest::makeFixtureBundle("nodisk");
    fs::remove(source / "disk-aux.img");
    expectFileError([&] { store().clone("nodisk", "half", false); }, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(vmtest::dataDir() / "half"));

    // A source whose identity cannot be copied fails rather than losing it.
    fs::path unreadable = vmtest::makeFixtureBundle("noid");
    fs::remove(unreadable / "metadata.json");
    // A dangling link looks absent to a check that follows links, and the clone could then go on
    // without the identity. The expected error is the one a system open gives when told not to
    // follow a link, so the link itself must be noticed.
    fs::create_directory_symlink("/nonexistent-target", unreadable / "metadata.json");
    expectFileError([&] { store().clone("noid", "noid2", false); }, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(fs::exists(vmtest::dataDir() / "noid2"));

    // Both names are checked, the destination in the first call and the source in the second, with
    // the other one valid each time.
    EXPECT_THROW(store().clone("old", "../escape", false), VMUtilError);
    EXPECT_THROW(store().clone("..", "fresh", false), VMUtilError);
}

TEST_F(MachineStoreTest, DeleteRefusesNamesOutsideTheDataDirectory) {
    vmtest::makeFixtureBundle("doomed");
    store().deleteVM("doomed");
    EXPECT_FALSE(fs::exists(vmtest::dataDir() / "doomed"));

    vmtest::makeFixtureBundle("keep");
    // Joined to the data directory, the empty name, "." and "keep/.." mean that directory itself,
    // and the other two lead out of it. Deletion is recursive, so accepting one of them would take
    // far more than a machine.
    for (const char* name : {"", ".", "..", "../image", "keep/.."}) {
        EXPECT_THROW(store().deleteVM(name), VMUtilError) << name;
    }
    EXPECT_TRUE(fs::exists(vmtest::dataDir() / "keep"));
    EXPECT_TRUE(fs::exists(test::engineLayout().imageDirURL));
}

TEST_F(MachineStoreTest, EditSavesMergedPersistentSettings) {
    fs::path dir = vmtest::makeBundle("ed", readText(fixture("legacy-machine-config.json")));
    UserVMProperties user;
    user.cpu = 7;
    user.memory = 2048;
    // Recovery mode and the VNC port apply to a single run. They are set here to show that edit
    // does not write them to the file.
    user.recovery = true;
    user.vncPort = 5999;
    store().edit("ed", user);
    json config = json::parse(readText(dir / "config.json"));
    EXPECT_EQ(config["cpu"], 7);
    // The user gives memory in MB and the file holds bytes, so 2048 becomes 2147483648.
    EXPECT_EQ(config["memorySize"], 2048ull << 20);
    EXPECT_EQ(config.size(), 14u);  // run-only settings are not stored
    // The bundle began in the older form, so this file shows that edit converts a bundle before
    // saving to it.
    EXPECT_TRUE(fs::exists(dir / "metadata.json"));

    // A well-formed name with no bundle is a file-system error, while a malformed one is refused
    // as a name.
    expectFileError([&] { store().edit("missing", user); }, std::errc::no_such_file_or_directory);
    EXPECT_THROW(store().edit("../ed", user), VMUtilError);
}

TEST_F(MachineStoreTest, ExtraDisks) {
    fs::path dir = vmtest::makeFixtureBundle("m1");
    // Four calls print three lines: adding a disk that exists says so and does not resize it, and
    // removing one that is gone prints nothing. The text is compared whole, so its exact wording
    // is part of what is kept.
    testing::internal::CaptureStdout();
    store().addDisk("m1", "data", 40);
    store().addDisk("m1", "data", 10);
    store().removeDisk("m1", "data");
    store().removeDisk("m1", "data");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Disk data 40GB added to VM [m1]\n"
              "Disk data alredy exists in VM [m1]\n"
              "Disk data deleted from VM [m1]\n");

    testing::internal::CaptureStdout();
    store().addDisk("m1", "x", 2);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(dir / "x.aimg"), 2ull << 30);
    EXPECT_LT(allocatedBytes(dir / "x.aimg"), 1ull << 20);
    // The suffix match minds case, so this file is not listed as an extra disk; neither is the
    // machine's own disk.img.
    writeText(dir / "y.AIMG", "");
    EXPECT_EQ(store().getAttachedDisks("m1"), std::vector<fs::path>{dir / "x.aimg"});

    // A disk that cannot be made is an error, never reported as added.
    testing::internal::CaptureStdout();
    expectFileError([&] { store().addDisk("nosuchvm", "d", 1); }, std::errc::no_such_file_or_directory);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (const char* bad : {"", ".", "..", "../../escape", "a/b"}) {
        EXPECT_THROW(store().addDisk("m1", bad, 1), VMUtilError) << bad;
        EXPECT_THROW(store().removeDisk("m1", bad), VMUtilError) << bad;
    }
    EXPECT_THROW(VMUtil::createVMDisk(dir / "x.aimg", 1), std::system_error);  // never replaces a file
    // A machine that is not there gives an error, so callers can tell it from a machine with no
    // extra disks.
    EXPECT_THROW(store().getAttachedDisks("nosuchvm"), fs::filesystem_error);
}

}  // namespace
}  // namespace tesk
