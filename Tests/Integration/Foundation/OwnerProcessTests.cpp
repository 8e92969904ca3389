/*
 * Tests the probe's owner and bundle-owner commands, which switch a process to a named user and
 * hand a machine's directory to one. The fixture creates real system users and groups, so the
 * tests are skipped without root. Files are laid out as root and the probe runs as a child, so the
 * test process itself stays root and can then check the reported outcomes and the owners and modes
 * left on disk.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Users and groups made for the test and removed after it:
//   alpha: primary group g, also member of s
//   gamma: primary group g
//   beta:  primary group h
class MachineUsers : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        // Part of the pid goes into the names, which keeps them short and sets them apart from
        // ordinary accounts: pid 1234567 gives tk34567 and the group tk34567g.
        const std::string tag = "tk" + std::to_string(getpid() % 100000);
        g = tag + "g", s = tag + "s", h = tag + "h";
        alpha = tag + "alpha", beta = tag + "beta", gamma = tag + "gamma";
        // Groups first: useradd refuses a group that does not exist.
        for (const auto& group : {g, s, h}) run({"groupadd", group});
        // -N stops useradd from making a group named after the user, so the group given with -g is
        // the primary one; -M leaves out a home directory.
        run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g", g, "-G", s, alpha});
        run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g", g, gamma});
        run({"useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-g", h, beta});
        alphaIds = ids(alpha);
        env = freshHomes(dir.path());
    }

    // Runs after a skipped or failed SetUp too, so it works from the lists of what was really
    // made. Users go before groups, as groupdel will not remove a group that is still some user's
    // primary one.
    void TearDown() override {
        for (const auto& user : made_users) accountTool({"userdel", user});
        for (const auto& group : made_groups) accountTool({"groupdel", group});
    }

    // The account's name must be the last argument, as that is what is recorded for TearDown. Only
    // a command that succeeded is recorded, and the ASSERT ends just this helper, so SetUp goes on
    // to its next line.
    void run(const std::vector<std::string>& argv) {
        auto r = accountTool(argv);
        ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
        (argv[0] == "groupadd" ? made_groups : made_users).push_back(argv.back());
    }

    static std::pair<uid_t, gid_t> ids(const std::string& user) {
        struct passwd* p = getpwnam(user.c_str());
        return p ? std::make_pair(p->pw_uid, p->pw_gid) : std::make_pair(uid_t(-1), gid_t(-1));
    }
    static gid_t groupId(const std::string& group) {
        struct group* gr = getgrnam(group.c_str());
        return gr ? gr->gr_gid : gid_t(-1);
    }
    // lstat, so that a link's own owner is reported and not that of its target.
    static struct stat lstatOf(const fs::path& p) {
        struct stat st {};
        lstat(p.c_str(), &st);
        return st;
    }
    // One JSON line per user switch.
    static std::vector<json> outcomes(const ProcessResult& r) {
        std::vector<json> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    std::string g, s, h, alpha, beta, gamma;
    std::pair<uid_t, gid_t> alphaIds;
    std::vector<std::string> made_users, made_groups;
    TempDir dir;
    EnvChanges env;
};

TEST_F(MachineUsers, RootSwitchesToTheUserWithItsGroupsAndHandsOverTheLog) {
    const fs::path log = dir / "runner.log";
    writeFile(log, "written as root\n");
    env["TESK_ENGINE_LOG_FILE"] = log.string();
    auto r = runProbe({"owner", alpha}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto id = outcomes(r).at(0).at("identity");
    EXPECT_EQ(id.at("uid"), alphaIds.first);
    EXPECT_EQ(id.at("euid"), alphaIds.first);
    EXPECT_EQ(id.at("gid"), alphaIds.second);
    auto groups = id.at("groups").get<std::vector<gid_t>>();
    // The order of a process's groups carries no meaning, so both lists are sorted before
    // comparing.
    std::sort(groups.begin(), groups.end());
    std::vector<gid_t> expected{groupId(g), groupId(s)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(groups, expected);  // root's own groups are gone
    EXPECT_EQ(lstatOf(log).st_uid, alphaIds.first);
    EXPECT_EQ(lstatOf(log).st_gid, alphaIds.second);
}

TEST_F(MachineUsers, MissingOrUnsetLogFileIsSkipped) {
    // The first value removes the variable, the second names a file that does not exist; neither
    // may stop the switch, and the missing file must not be created.
    for (std::optional<std::string> log : {std::optional<std::string>(), std::optional<std::string>((dir / "none.log").string())}) {
        auto e = env;
        e["TESK_ENGINE_LOG_FILE"] = log;
        auto r = runProbe({"owner", alpha}, e);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(outcomes(r).at(0).at("identity").at("uid"), alphaIds.first);
        if (log) { EXPECT_FALSE(fs::exists(*log)); }
    }
}

TEST_F(MachineUsers, LogFileThatIsNotAPlainFileIsRefusedAndProcessKeepsRoot) {
    const fs::path target = dir / "root-only";
    writeFile(target, "secret");
    fs::create_symlink(target, dir / "link.log");
    ASSERT_EQ(mkfifo((dir / "fifo.log").c_str(), 0600), 0);
    fs::create_directory(dir / "dir.log");
    for (const char* name : {"link.log", "fifo.log", "dir.log"}) {
        SCOPED_TRACE(name);
        auto e = env;
        e["TESK_ENGINE_LOG_FILE"] = (dir / name).string();
        auto r = runProbe({"owner", alpha}, e);
        EXPECT_EQ(r.status, 1);
        auto outcome = outcomes(r).at(0);
        EXPECT_EQ(outcome.at("error"), "Failed to set ownership for runvz process: " + (dir / name).string());
        // The refusal has to leave the ids as they were: the process is still uid 0 and gid 0
        // afterwards.
        EXPECT_EQ(outcome.at("identity").at("uid"), 0);
        EXPECT_EQ(outcome.at("identity").at("gid"), 0);
        EXPECT_EQ(lstatOf(dir / name).st_uid, 0u);
    }
    // The link's target is checked as well, since a chown that followed link.log would have given
    // it away.
    EXPECT_EQ(lstatOf(target).st_uid, 0u);
}

// The probe switches twice: root first becomes alpha, then alpha, without privileges, asks for the
// second user. The gid is set before the uid, so beta fails at the gid, while gamma shares alpha's
// primary group, gets past that step and fails at the uid.
TEST_F(MachineUsers, UnprivilegedCallerCanOnlyStayWhoItIs) {
    struct Case {
        std::string second;
        std::optional<std::string> error;
    } cases[] = {
        {beta, "Failed to setup runvz process: cannot set gid"},   // other primary group
        {gamma, "Failed to setup runvz process: cannot set uid"},  // same primary group
        {alpha, std::nullopt},                                     // itself: nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        auto r = runProbe({"owner", alpha, c.second}, env);
        auto results = outcomes(r);
        ASSERT_EQ(results.size(), 2u) << r.out << r.err;
        EXPECT_TRUE(results[0].at("ok").get<bool>());
        EXPECT_EQ(results[1].at("ok").get<bool>(), !c.error);
        if (c.error) { EXPECT_EQ(results[1].at("error"), *c.error); }
        EXPECT_EQ(results[1].at("identity").at("uid"), alphaIds.first);
        EXPECT_EQ(results[1].at("identity").at("gid"), alphaIds.second);
    }
}

class BundleHandOver : public MachineUsers {
protected:
    void SetUp() override {
        MachineUsers::SetUp();
        // A skip in the base SetUp returns only from that function, so this one has to stop by
        // itself; env is still empty then and has no data home to read.
        if (IsSkipped()) return;
        dataDir = fs::path(*env["XDG_DATA_HOME"]) / "tesk/data";
        fs::create_directories(dataDir);
    }
    fs::path dataDir;
};

TEST_F(BundleHandOver, EverythingBelowBelongsToTheUserAndLinksAreNotFollowed) {
    const fs::path bundle = dataDir / "vm-1";
    fs::create_directories(bundle / "sub/deeper");
    writeFile(bundle / "config.json", "{}");
    writeFile(bundle / ".hidden", "");
    writeFile(bundle / "sub/deeper/disk.img", "");
    // Modes other than 0700 below the top show that only the bundle directory itself is set to
    // 0700 and that these entries keep theirs.
    chmod((bundle / "config.json").c_str(), 0640);
    chmod((bundle / "sub/deeper").c_str(), 0750);
    chmod(bundle.c_str(), 0755);
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "precious", "");
    fs::create_symlink(outside / "precious", bundle / "file-link");
    fs::create_symlink(outside, bundle / "sub/dir-link");

    auto r = runProbe({"bundle-owner", alpha, "vm-1"}, env);
    ASSERT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(r.status, 0);

    auto top = lstatOf(bundle);
    EXPECT_EQ(top.st_uid, alphaIds.first);
    EXPECT_EQ(top.st_gid, alphaIds.second);
    EXPECT_EQ(top.st_mode & 07777, 0700u);
    // This iterator does not enter linked directories by default, so sub/dir-link is checked as a
    // link and nothing in outside is visited.
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        auto st = lstatOf(it->path());
        EXPECT_EQ(st.st_uid, alphaIds.first) << it->path();
        EXPECT_EQ(st.st_gid, alphaIds.second) << it->path();
    }
    EXPECT_EQ(lstatOf(bundle / "config.json").st_mode & 07777, 0640u);
    EXPECT_EQ(lstatOf(bundle / "sub/deeper").st_mode & 07777, 0750u);
    EXPECT_EQ(lstatOf(outside).st_uid, 0u);
    EXPECT_EQ(lstatOf(outside / "precious").st_uid, 0u);
}

TEST_F(BundleHandOver, BundleThatIsALinkIsNotEntered) {
    const fs::path outside = dir / "elsewhere";
    fs::create_directories(outside);
    writeFile(outside / "inside", "");
    fs::create_symlink(outside, dataDir / "vm-link");
    const auto modeBefore = lstatOf(outside).st_mode;
    auto r = runProbe({"bundle-owner", alpha, "vm-link"}, env);
    // The link itself changes owner; a link has no mode of its own to set here.
    EXPECT_EQ(r.status, 1);
    // The ownership step has already passed by changing the link itself, so the error comes from
    // the later permissions step.
    EXPECT_EQ(r.out, "Failed to set permissions for runvz process: " + (dataDir / "vm-link").string() + "\n");
    EXPECT_EQ(lstatOf(dataDir / "vm-link").st_uid, alphaIds.first);
    EXPECT_EQ(lstatOf(outside).st_uid, 0u);
    EXPECT_EQ(lstatOf(outside / "inside").st_uid, 0u);
    EXPECT_EQ(lstatOf(outside).st_mode, modeBefore);
}

TEST_F(BundleHandOver, AFileAtTheNameIsNotHandedOver) {
    // Another name of root's file, as a hard link the machine user may make
    // to a file its group can write.
    const fs::path rootsFile = dir / "roots-file";
    writeFile(rootsFile, "");
    // Both names now lead to one inode, so a change of owner or mode through vm-hard would show on
    // roots-file.
    ASSERT_EQ(::link(rootsFile.c_str(), (dataDir / "vm-hard").c_str()), 0);
    const auto modeBefore = lstatOf(rootsFile).st_mode;
    auto r = runProbe({"bundle-owner", alpha, "vm-hard"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failed to set ownership for runvz process: " + (dataDir / "vm-hard").string() + "\n");
    EXPECT_EQ(lstatOf(rootsFile).st_uid, 0u);
    EXPECT_EQ(lstatOf(rootsFile).st_mode, modeBefore);
}

TEST_F(BundleHandOver, FailuresNameThePathOrTheStep) {
    struct Case {
        std::string vmName, message;
    } cases[] = {
        {"missing-vm", "Failed to set ownership for runvz process: " + (dataDir / "missing-vm").string()},
        {"../escape", "Failed to setup runvz process: invalid vm name '../escape'"},
        {"a/b", "Failed to setup runvz process: invalid vm name 'a/b'"},
        {"-x", "Failed to setup runvz process: invalid vm name '-x'"},
    };
    // From tesk/data, ../escape leads to this directory. With it in place, a name accepted by
    // mistake would find something to hand over, and the last check would see the new owner.
    fs::create_directories(dataDir.parent_path() / "escape");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vmName);
        auto r = runProbe({"bundle-owner", alpha, c.vmName}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message + "\n");
    }
    EXPECT_EQ(lstatOf(dataDir.parent_path() / "escape").st_uid, 0u);
}

}  // namespace
}  // namespace tesk::test
