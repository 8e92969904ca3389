// The image service of the real server against a real registry: pull and
// push with progress and credentials, list, delete, copy, the restore-image
// download, and calls running side by side.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "EngineServerFixture.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Image/OCI/OCI.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// A disk with data at both ends and a hole between.
void writeDisk(const fs::path& path, uint32_t seed) {
    // Half a MiB of pseudo-random bytes, fixed by the seed: the same seed gives the same disk,
    // another seed gives other bytes and so another content digest. Random bytes hardly compress,
    // so a pushed disk carries a real amount of data.
    std::vector<char> data(512 * 1024);
    std::mt19937 rng(seed);
    for (auto& c : data) c = char(rng());
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // The one block is written twice, at 0 and at 3 MiB. Bytes from 512 KiB up to 3 MiB are never
    // written, so a file system with sparse files keeps them as a hole that reads as zeros.
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 3 * 1024 * 1024), ssize_t(data.size()));
    // The second block ends at 3.5 MiB, so setting the size to 4 MiB adds another half MiB of
    // unwritten zeros at the tail. A copy that stopped at the last data would come out shorter and
    // fail the byte comparisons.
    ASSERT_EQ(::ftruncate(fd, 4 * 1024 * 1024), 0);
    ::close(fd);
}

// Writes the four files of a bundle, overwriting those already there, since an existing directory
// is accepted. Only disk.img depends on the seed: tests that need two images with different
// content pass different seeds, and two calls with the same seed give equal disks.
void makeLocalImage(const fs::path& dir, uint32_t seed = 1) {
    fs::create_directories(dir);
    writeFile(dir / "config.json", ImageConfiguration().encoded());
    writeDisk(dir / "disk.img", seed);
    writeFile(dir / "disk-aux.img", std::string(64 * 1024, 'a'));
    writeFile(dir / "metadata.json", ImageMetadata({1, 2, 3, 4}, ImageMetadata::newMachineIdentifier()).encoded());
}

// The pages of the file that the page cache holds.
size_t cachedPages(const fs::path& path) {
    // Opening alone reads nothing, so measuring does not fill the cache it measures. If the open
    // fails the answer is SIZE_MAX, which makes a check for zero cached pages fail instead of
    // passing for a file that is missing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SIZE_MAX;
    const size_t cached = tesk::test::cachedPagesIn(fd, 0, fs::file_size(path));
    ::close(fd);
    return cached;
}

// Whether the file system under `dir` takes direct writes.
bool takesDirectWrites(const fs::path& dir) {
    const fs::path probe = dir / "direct-probe";
    // Support shows only by trying. Some file systems refuse O_DIRECT already at the open, others
    // at the write, so the probe counts as a success only after a whole block has gone out.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    bool takes = false;
    if (fd >= 0) {
        void* block = nullptr;
        // Direct writes need an aligned buffer, offset and length. An ordinary allocation could be
        // refused for its address alone, which would be mistaken for a file system without direct
        // writes.
        if (::posix_memalign(&block, 4096, 4096) == 0) {
            std::memset(block, 1, 4096);
            takes = ::pwrite(fd, block, 4096, 0) == 4096;
            std::free(block);
        }
        ::close(fd);
    }
    // Runs whether or not the open succeeded. Removing a path that does not exist only returns
    // false, so the directory is left as it was found in both cases.
    fs::remove(probe);
    return takes;
}

// Builds the call without sending it; the tests hand it to a client run. The members of `extra`
// are merged last and win over the defaults, so {"localName", "x"} adds a field, while
// {"insecure", false} would replace the one set here.
json pullCall(const std::string& name, json extra = json::object()) {
    json request = {{"name", name}, {"insecure", true}};
    request.update(extra);
    return call("/ImageService/Pull", "ImagePullRequest", "ImagePullResponse", request, true);
}

// Same merge as in pullCall. `local` names an image in the server's store, or a path where the
// server accepts one, and `remote` is the full reference with registry host and port.
json pushCall(const std::string& local, const std::string& remote, json extra = json::object()) {
    json request = {{"localName", local}, {"remoteName", remote}, {"insecure", true}};
    request.update(extra);
    return call("/ImageService/Push", "ImagePushRequest", "ImagePushResponse", request, true);
}

json listCall() { return call("/ImageService/List", "google.protobuf.Empty", "ImageListResponse"); }
json deleteCall(const std::string& name) {
    return call("/ImageService/Delete", "ImageDeleteRequest", "google.protobuf.Empty", {{"imageName", name}});
}
json copyCall(const std::string& from, const std::string& to) {
    return call("/ImageService/Copy", "ImageCopyRequest", "google.protobuf.Empty",
                {{"sourceImage", from}, {"destinationImage", to}});
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The log phrases it is used for cannot overlap themselves, so for them it gives
// the number of log entries.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Checks one stream of progress messages: there is at least one, the values never fall, and the
// last one reaches its total. The fatal assertion on an empty stream leaves only this helper, not
// the test that called it.
void expectProgressEndsAtTotal(const std::vector<json>& messages) {
    ASSERT_FALSE(messages.empty());
    // Starting below zero lets a first message of 0 pass. Equal neighbours pass as well, so 0, 0,
    // 512, 512 is accepted and 512, 0 is not.
    int64_t last = -1;
    for (const auto& m : messages) {
        // The protobuf JSON mapping writes 64-bit integers as strings, so the value has to be
        // parsed before it can be ordered. The equality check after the loop can compare the two
        // strings as they are.
        int64_t current = std::stoll(m["current"].get<std::string>());
        EXPECT_GE(current, last);
        last = current;
    }
    EXPECT_EQ(messages.back()["current"], messages.back()["total"]);
}

class ImageServiceTest : public ::testing::Test {
protected:
    // Each test has its own directory, and every server it starts through startServer keeps its
    // data below it. A second server started in the same test therefore finds the images and
    // leftovers of the first.
    TempDir dir{"tesk-img"};

    // Runs one client process for the whole list and returns when it is done. Results are read by
    // the call's position, as in status(2) for the third one. Without `parallel` the calls go out
    // one after another, and several tests build on that order.
    ClientRun client(EngineServer& server, std::vector<json> calls, bool parallel = false) {
        return runClient(clientPlan(server.socketPath(), std::move(calls), parallel), dir.path());
    }
    // A function that returns a value cannot use the fatal assertions, so a failed start is
    // recorded and the test goes on with the server object. When the result is assigned over an
    // older server, the new one starts before the old object is destroyed, so the old process has
    // to be stopped first.
    std::unique_ptr<EngineServer> startServer(EnvChanges env = {}) {
        auto server = std::make_unique<EngineServer>(dir.path(), env);
        EXPECT_TRUE(server->start()) << server->process().stdoutText();
        return server;
    }
};

TEST_F(ImageServiceTest, PushThenPullRoundTripsTheImageWithProgress) {
    RegistryHarness registry;
    // The per-message lines counted at the end of the test are trace output; at a quieter level
    // they would be missing and the counts would not match. It also makes the check that the
    // password stays out of the log as strict as it can be.
    auto server = startServer({{"LOG_LEVEL", "trace"}});
    makeLocalImage(server->imageDir() / "local-src");
    const std::string remote = registry.hostPort() + "/tesk/round:v1";

    auto push = client(*server, {pushCall("local-src", remote)});
    ASSERT_EQ(push.status()["code"], "OK") << push.status().dump();
    expectProgressEndsAtTotal(push.messages());

    // The credentials travel with the request so that their password has a chance to reach the
    // log. The search for this exact string after the stop shows that it did not.
    auto pull = client(*server, {pullCall(remote, {{"authConfig", {{"username", "u"}, {"password", "pw-not-logged"}}}})});
    ASSERT_EQ(pull.status()["code"], "OK") << pull.status().dump();
    expectProgressEndsAtTotal(pull.messages());
    fs::path pulled = server->imageDir() / registry.hostPort() / "tesk/round/v1";
    ASSERT_TRUE(fs::exists(pulled / "disk.img"));
    // Whole files are compared, so the hole has to read back as zeros at its proper place and the
    // size has to match to the byte.
    EXPECT_EQ(readFile(pulled / "disk.img"), readFile(server->imageDir() / "local-src/disk.img"));
    EXPECT_EQ(readFile(pulled / "disk-aux.img"), readFile(server->imageDir() / "local-src/disk-aux.img"));

    // The same tag again: nothing to do, no progress.
    auto again = client(*server, {pullCall(remote)});
    EXPECT_EQ(again.status()["code"], "ALREADY_EXISTS");
    EXPECT_EQ(again.status()["details"], "Image already up to date");
    EXPECT_TRUE(again.messages().empty());

    auto list = client(*server, {listCall()});
    auto listed_messages = list.messages();
    ASSERT_EQ(listed_messages.size(), 1u);
    bool listed = false;
    for (const auto& item : listed_messages[0]["list"]) {
        if (item["image"].get<std::string>().find("tesk/round") != std::string::npos) {
            listed = true;
            EXPECT_EQ(item["tag"], "v1");
            EXPECT_FALSE(item["imageID"].get<std::string>().empty());
        }
    }
    EXPECT_TRUE(listed) << listed_messages[0].dump();

    // The log is taken from the stopped server, so that lines written after the last answer are
    // included before anything is counted.
    auto stopped = server->stop();
    const std::string& log = stopped.out;
    EXPECT_NE(log.find("image local-src pushed to " + remote), std::string::npos);
    EXPECT_NE(log.find("image " + remote + " pulled"), std::string::npos);
    EXPECT_EQ(log.find("pw-not-logged"), std::string::npos);
    // One trace line per progress message that went out.
    EXPECT_EQ(count(log, "> sending /ImageService/Pull RPC response, message: "),
              pull.messages().size() + again.messages().size());
    EXPECT_EQ(count(log, "> sending /ImageService/Push RPC response, message: "), push.messages().size());
}

// The push asks for the archive layout and the pull says nothing about it, so the pull has to tell
// the layout from what the registry holds. The same disk must come out as went in.
TEST_F(ImageServiceTest, ArchiveLayoutRoundTrip) {
    RegistryHarness registry;
    auto server = startServer();
    makeLocalImage(server->imageDir() / "local-src", 7);
    const std::string remote = registry.hostPort() + "/tesk/archived:v1";
    auto push = client(*server, {pushCall("local-src", remote, {{"archive", true}})});
    ASSERT_EQ(push.status()["code"], "OK") << push.status().dump();
    expectProgressEndsAtTotal(push.messages());
    auto pull = client(*server, {pullCall(remote)});
    ASSERT_EQ(pull.status()["code"], "OK") << pull.status().dump();
    EXPECT_EQ(readFile(server->imageDir() / registry.hostPort() / "tesk/archived/v1/disk.img"),
              readFile(server->imageDir() / "local-src/disk.img"));
}

TEST_F(ImageServiceTest, LocalNamesOfPullAndPush) {
    RegistryHarness registry;
    auto server = startServer();
    makeLocalImage(server->imageDir() / "local-src", 7);
    const std::string remote = registry.hostPort() + "/tesk/named:v1";
    ASSERT_EQ(client(*server, {pushCall("local-src", remote)}).status()["code"], "OK");

    // An unprivileged caller's absolute path is its own; a root server keeps
    // images inside its store.
    fs::path outside = dir / "outside-image";
    // The local name replaces the host and repository part of the stored path, but the tag is
    // still appended, which is why the disk is looked for under outside/v1 below.
    auto pull = client(*server, {pullCall(remote, {{"localName", outside.string()}})});
    if (::getuid() == 0) {
        // The refusals' texts are in the table of refused requests.
        EXPECT_EQ(pull.status()["code"], "INVALID_ARGUMENT");
        EXPECT_FALSE(fs::exists(outside));
        // Push is held to the same rule as Pull, both for an absolute path and for a relative name
        // that climbs out of the store with "..".
        auto pushOut = client(*server, {pushCall((dir / "elsewhere").string(), remote),
                                        pushCall("../../../../etc", remote)});
        EXPECT_EQ(pushOut.status(0)["code"], "INVALID_ARGUMENT");
        EXPECT_EQ(pushOut.status(1)["code"], "INVALID_ARGUMENT");
        // The refused pull stored nothing, so a root run pulls again under a plain name and points
        // `outside` at the place inside the store. From there on the checks are the same for both
        // kinds of user.
        pull = client(*server, {pullCall(remote, {{"localName", "named-copy"}})});
        outside = server->imageDir() / "named-copy";
    }
    ASSERT_EQ(pull.status()["code"], "OK") << pull.status().dump();
    EXPECT_EQ(readFile(outside / "v1/disk.img"), readFile(server->imageDir() / "local-src/disk.img"));
    // The staging directory is the remote reference's, whatever the local name.
    EXPECT_FALSE(fs::exists(server->tmpDir() / "named-copy"));
    // Push takes a stored image by its path too.
    auto pushBack = client(*server, {pushCall(outside.string() + "/v1", registry.hostPort() + "/tesk/named:v2")});
    EXPECT_EQ(pushBack.status()["code"], "OK") << pushBack.status().dump();
    auto log = server->stop().out;
    // The log names the image as the caller gave it, with its full path, and not by a name
    // shortened to the store.
    EXPECT_NE(log.find("image " + outside.string() + "/v1 pushed to " + registry.hostPort() + "/tesk/named:v2"),
              std::string::npos);
}

TEST_F(ImageServiceTest, RequestsThatFailBeforeAnyRegistryTraffic) {
    auto server = startServer();
    makeLocalImage(server->imageDir() / "incomplete");
    // The bundle without its metadata serves two cases: with a malformed remote name it shows that
    // names are checked first, and with a well-formed one that the bundle is checked before the
    // registry is contacted.
    fs::remove(server->imageDir() / "incomplete/metadata.json");
    const std::string nowhere = "127.0.0.1:9/tesk/img:v1";  // nothing listens: traffic would fail differently
    struct Case {
        json call;
        std::string code, details;
    };
    // Each case pairs a call with the status and text it must get. The order of the server's
    // checks is part of what they fix: an image that is missing is reported as such even though
    // its registry could not be reached either.
    std::vector<Case> cases = {
        {pullCall(""), "INVALID_ARGUMENT", "Invalid image name: "},
        {pullCall("repo:tag"), "INVALID_ARGUMENT", "Invalid image name: repo:tag"},
        {pullCall("Bad Name"), "INVALID_ARGUMENT", "Invalid image name: Bad Name"},
        {pushCall("incomplete", "norepo"), "INVALID_ARGUMENT", "Invalid image name: norepo"},
        {pushCall("missing", nowhere), "NOT_FOUND",
         "Image " + (server->imageDir() / "missing").string() + " does not exist"},
        {pushCall("incomplete", nowhere), "INTERNAL", "Invalid image bundle"},
        {deleteCall("Not Valid"), "INVALID_ARGUMENT", "Invalid image name: Not Valid"},
        {copyCall("Not Valid", "x"), "INVALID_ARGUMENT", "Invalid image name: Not Valid"},
        {copyCall("x", "Not Valid"), "INVALID_ARGUMENT", "Invalid image name: Not Valid"},
    };
    // Only a root server has this rule; another user may name paths of its own. Both cases use the
    // unreachable registry, so a refusal that came after the first connection would show a
    // different error.
    if (::getuid() == 0) {
        // A root server keeps to its image directory, whatever a caller names.
        const std::string outside = (dir / "outside-image").string();
        const std::string leaves = " lies outside the image directory " + server->imageDir().string() +
                                   ", which a server running as root does not leave";
        cases.push_back({pullCall(nowhere, {{"localName", outside}}), "INVALID_ARGUMENT",
                         "Invalid image name: " + outside + leaves});
        cases.push_back({pushCall(outside, nowhere), "INVALID_ARGUMENT", "Invalid image name: " + outside + leaves});
    }
    std::vector<json> calls;
    for (const auto& c : cases) calls.push_back(c.call);
    // The whole table goes out in one client run, so status(i) belongs to cases[i] as long as the
    // calls are pushed in table order.
    auto run = client(*server, calls);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].call.dump());
        EXPECT_EQ(run.status(int(i))["code"], cases[i].code);
        std::string details = run.status(int(i))["details"];
        // A directory path may carry a trailing slash.
        if (details.size() > cases[i].details.size() && cases[i].code == "NOT_FOUND") {
            EXPECT_EQ(details.rfind("Image ", 0), 0u) << details;
            EXPECT_NE(details.find("missing"), std::string::npos) << details;
        } else {
            EXPECT_EQ(details, cases[i].details);
        }
    }
    auto stopped = server->stop();
    EXPECT_EQ(stopped.out.find("retrying authentication"), std::string::npos);
}

TEST_F(ImageServiceTest, ListLeavesOutNamesThatAreNotUTF8) {
    auto server = startServer();
    makeLocalImage(server->imageDir() / "good");
    // Linux file names are plain bytes, while a protobuf string has to be UTF-8, where 0xFF and
    // 0xFE never occur. The entry has to be left out so that the rest of the list can still be
    // sent.
    makeLocalImage(server->imageDir() / "bad\xFF\xFE");
    auto list = client(*server, {listCall()});
    ASSERT_EQ(list.status()["code"], "OK") << list.status().dump();
    auto messages = list.messages();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0]["list"].size(), 1u) << messages[0].dump();
    EXPECT_EQ(messages[0]["list"][0]["image"], "good");
    auto log = server->stop().out;
    // The log writes the two bytes percent-encoded, so the name can be recognised there without
    // putting raw bytes into the output.
    EXPECT_NE(log.find("leaving out of the image list an entry whose name is not UTF-8: bad%FF%FE:"), std::string::npos)
        << log;
}

TEST_F(ImageServiceTest, DeleteAndCopyOfStoredImages) {
    RegistryHarness registry;
    auto server = startServer();
    makeLocalImage(server->imageDir() / "single");
    makeLocalImage(server->imageDir() / "local-src");
    const std::string remote = registry.hostPort() + "/tesk/copyme";
    ASSERT_EQ(client(*server, {pushCall("local-src", remote + ":v1")}).status()["code"], "OK");
    ASSERT_EQ(client(*server, {pullCall(remote + ":v1")}).status()["code"], "OK");
    fs::path repo = server->imageDir() / registry.hostPort() / "tesk/copyme";

    // The calls depend on running in this order: the second needs the tag made by the first, the
    // delete of v2 removes that copy again, and "single" may only be deleted after it has been
    // used as an existing destination.
    auto run = client(*server, {
                                   copyCall(remote + ":v1", remote + ":v2"),  // 0: new tag
                                   copyCall(remote + ":v1", remote + ":v2"),  // 1: tag exists
                                   copyCall("single", "single"),              // 2: untagged, directory exists
                                   copyCall("nothing-here", "fresh"),         // 3: no such source
                                   deleteCall("missing"),                     // 4
                                   deleteCall(remote + ":v9"),                // 5: repository holds tags, is no bundle
                                   deleteCall(remote + ":v2"),                // 6
                                   deleteCall("single"),                      // 7
                                   deleteCall("no/such/repository:v1"),       // 8: nothing on the way
                               });
    EXPECT_EQ(run.status(0)["code"], "OK") << run.status(0).dump();
    EXPECT_EQ(run.status(1)["code"], "ALREADY_EXISTS");
    EXPECT_EQ(run.status(1)["details"], remote + ":v2 already exists");
    EXPECT_EQ(run.status(2)["code"], "ALREADY_EXISTS");
    EXPECT_EQ(run.status(2)["details"], "single already exists");
    EXPECT_EQ(run.status(3)["code"], "INTERNAL");
    EXPECT_EQ(run.status(4)["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(run.status(4)["details"].get<std::string>().rfind("Image " + (server->imageDir() / "missing").string(), 0),
              0u)
        << run.status(4).dump();
    EXPECT_EQ(run.status(5)["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(run.status(5)["details"], "Invalid image bundle");
    EXPECT_EQ(run.status(6)["code"], "OK") << run.status(6).dump();
    EXPECT_EQ(run.status(7)["code"], "OK");
    EXPECT_EQ(run.status(8)["code"], "INVALID_ARGUMENT") << run.status(8).dump();
    // symlink_status looks at the link itself. A plain exists follows it and would also report
    // false for a tag that still stands but points at removed content.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "v2")));
    // Deleting the copy must leave its source whole: v1 is followed through its link to a disk
    // that has to be there still.
    EXPECT_TRUE(fs::exists(repo / "v1/disk.img"));
    EXPECT_FALSE(fs::exists(server->imageDir() / "single"));
    EXPECT_EQ(server->stop().status, 0);
}

// A Copy cut short by a server killed mid-copy leaves its name free: the
// next server's start removes the hidden partial (and what killed pulls
// left, but not what a live one holds), the same Copy succeeds, and an
// empty directory at a name counts as no image for Copy and Delete.
TEST_F(ImageServiceTest, ACopyKilledWithItsServerLeavesNothingThatBlocksItsName) {
    auto server = startServer();
    const fs::path images = server->imageDir();
    makeLocalImage(images / "big");
    {
        // Real data, so that the copy takes a while.
        std::string chunk(1 << 20, 'x');
        // Replaces the small sparse disk with 384 MiB of written data. A sparse disk could be
        // copied too quickly for the kill to fall into the middle of it.
        std::ofstream disk(images / "big/disk.img", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 384; ++i) disk.write(chunk.data(), std::streamsize(chunk.size()));
    }
    // Finds the hidden directory in which a copy to "kcp" is being built. It counts only once
    // disk.img is in it, so the kill comes after the copy has begun on its disk. The error codes
    // matter because the server changes the directory while it is being read.
    auto partialDisk = [&]() -> std::optional<fs::path> {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(images, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(".kcp.copy-", 0) == 0 && fs::exists(entry.path() / "disk.img", ec)) return entry.path();
        }
        return std::nullopt;
    };
    ChildProcess copying(clientArgv(clientPlan(server->socketPath(), {copyCall("big", "kcp")}), dir.path()));
    // Polls every millisecond, since the state it waits for lasts only as long as the copy does.
    ASSERT_TRUE(eventually([&] { return partialDisk().has_value(); }, 60s, 1ms));
    // SIGKILL cannot be caught, so the server gets no chance to clean up. That is the difference
    // from the tests in which only the client goes away.
    server->stop(SIGKILL);
    copying.wait(20s);
    // Looked up again after the server's death: if the copy had been completed between the poll
    // and the signal, there would be no partial left, and the rest of the test would prove
    // nothing.
    const std::optional<fs::path> partial = partialDisk();
    ASSERT_TRUE(partial) << "the copy finished before the kill";
    EXPECT_FALSE(fs::exists(fs::symlink_status(images / "kcp")));

    // What killed pulls left, and one a live pull still holds.
    const fs::path repository = images / "127.0.0.1:5000/tesk/killed";
    const fs::path deadPull = repository / ("sha256:" + std::string(64, 'a') + ".pull-0123456789abcdef");
    const fs::path livePull = repository / ("sha256:" + std::string(64, 'b') + ".pull-fedcba9876543210");
    for (const auto& d : {deadPull, livePull}) {
        fs::create_directories(d);
        writeFile(d / "disk.img", std::string(4096, 'p'));
    }
    // The shared lock on the directory plays the part of a running pull, as it conflicts with an
    // exclusive lock taken by another process. Close-on-exec keeps the descriptor out of the
    // server started next; an inherited copy would hold the lock even after the close here.
    const int held = ::open(livePull.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    // Empty directories at names, as calls cut short left them.
    for (const char* name : {"left-empty", "delete-empty"}) fs::create_directories(images / name);

    server = startServer();
    // The start sweeps once it listens, beside the calls it serves.
    EXPECT_TRUE(eventually([&] { return !fs::exists(*partial) && !fs::exists(deadPull); }, 20s))
        << "the start left the killed copy's partial or the dead pull";
    // Checked only after the other two are gone, while the lock is still held. By then the sweep
    // has dealt with the dead pull in the same repository, so the live one survived it and was not
    // merely not reached yet.
    EXPECT_TRUE(fs::exists(livePull / "disk.img"));
    ::close(held);
    fs::remove_all(images / "127.0.0.1:5000");

    // Run in order: the copy to "kcp" must succeed before the last call can delete it. The copy
    // into "left-empty" shows that an empty directory does not block a name with ALREADY_EXISTS.
    auto run = client(*server, {copyCall("big", "kcp"), copyCall("big", "left-empty"), deleteCall("delete-empty"),
                                deleteCall("kcp")});
    EXPECT_EQ(run.status(0)["code"], "OK") << run.status(0).dump();
    EXPECT_EQ(run.status(1)["code"], "OK") << run.status(1).dump();
    EXPECT_EQ(run.status(2)["code"], "INVALID_ARGUMENT");
    EXPECT_EQ(run.status(2)["details"], "Image " + (images / "delete-empty").string() + " does not exist")
        << run.status(2).dump();
    EXPECT_EQ(run.status(3)["code"], "OK") << run.status(3).dump();
    EXPECT_TRUE(fs::exists(images / "left-empty/disk.img"));
    // The Delete is answered with an error because there was no image, and yet the empty directory
    // is gone after these calls.
    EXPECT_FALSE(fs::exists(images / "delete-empty"));
    EXPECT_EQ(hiddenBelow(images), std::vector<fs::path>{});
    EXPECT_EQ(server->stop().status, 0);
}

TEST_F(ImageServiceTest, CredentialsAndTheirFallback) {
    struct Case {
        const char* name;
        RegistryHarness::Mode mode;
        bool anonymousAllowed;
    };
    // Basic authentication refuses a pull without valid credentials, while the token registry
    // hands out anonymous tokens. The same fallback therefore ends in failure in the first round
    // and in success in the second.
    for (const Case& c : {Case{"basic", RegistryHarness::Mode::basicAuth, false},
                          Case{"token", RegistryHarness::Mode::tokenAuth, true}}) {
        SCOPED_TRACE(c.name);
        RegistryHarness::Options options;
        options.mode = c.mode;
        options.allowAnonymousTokens = c.anonymousAllowed;
        RegistryHarness registry(options);
        // Each round has its own root and server, so no image from the round before can turn a
        // pull into ALREADY_EXISTS, and the retry count in the log starts from zero.
        TempDir root("tesk-img-auth");
        EngineServer server(root.path());
        ASSERT_TRUE(server.start());
        makeLocalImage(server.imageDir() / "local-src");
        const std::string remote = registry.hostPort() + "/tesk/auth:v1";
        json good = {{"authConfig", {{"username", registry.username()}, {"password", registry.password()}}}};
        json bad = {{"authConfig", {{"username", registry.username()}, {"password", "wrong-password"}}}};
        json empty = {{"authConfig", {{"username", ""}, {"password", ""}}}};

        // The wrong password is tried before the good push, and the log is read in between, so a
        // count of zero there speaks for this failed push alone.
        auto badPush = runClient(clientPlan(server.socketPath(), {pushCall("local-src", remote, bad)}), dir.path());
        EXPECT_EQ(badPush.status()["code"], "INTERNAL");
        EXPECT_TRUE(badPush.messages().empty());
        std::string log = server.process().stdoutText();
        EXPECT_EQ(count(log, "retrying authentication without credentials"), 0u) << "push never retries";

        auto push = runClient(clientPlan(server.socketPath(), {pushCall("local-src", remote, good)}), dir.path());
        ASSERT_EQ(push.status()["code"], "OK") << push.status().dump();

        auto pulls = runClient(clientPlan(server.socketPath(), {pullCall(remote), pullCall(remote, bad),
                                                                pullCall(remote, empty)}),
                               dir.path());
        log = server.process().stdoutText();
        // Three pulls but two retries: the wrong and the empty credentials can be dropped for
        // another attempt, while the pull without an authConfig has nothing to drop.
        EXPECT_EQ(count(log, "retrying authentication without credentials"), 2u) << log;
        for (int i : {0, 1, 2}) {
            if (c.anonymousAllowed) {
                // Anonymous pulls are granted: the first pulls, the others find it up to date.
                EXPECT_NE(pulls.status(i)["code"], "INTERNAL") << i << pulls.status(i).dump();
            } else {
                // Without anonymous access the retry is refused as well, so the fallback must not
                // hide the failure from the caller.
                EXPECT_EQ(pulls.status(i)["code"], "INTERNAL") << i;
            }
        }
        auto goodPull = runClient(clientPlan(server.socketPath(), {pullCall(remote, good)}), dir.path());
        // Both codes are right, depending on the round: with basic authentication nothing has been
        // stored yet and the pull does the work, with tokens an anonymous pull has already stored
        // the image.
        EXPECT_TRUE(goodPull.status()["code"] == "OK" || goodPull.status()["code"] == "ALREADY_EXISTS")
            << goodPull.status().dump();
        EXPECT_EQ(server.stop().status, 0);
    }
}

TEST_F(ImageServiceTest, AsRootAPulledImageBelongsToTheMachineUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user("teskimg");
    ASSERT_TRUE(user.ok());
    RegistryHarness registry;
    ::chmod(dir.path().c_str(), 0755);  // the machine user walks into the homes
    auto server = startServer({{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    // Images in the store are the machine user's: a root server works on
    // them under that user's identity.
    makeLocalImage(dir / "local-src");
    // The bundle is made outside and then imported, because files written straight into the store
    // by this root process would belong to root and not to the machine user.
    importImage(*server, dir / "local-src", "local-src");
    // Asked once before the loop, because the page cache checks mean something only where direct
    // writes are possible. Elsewhere those checks are left out and the ownership checks still run.
    const bool direct = takesDirectWrites(dir.path());
    // Both layouts: the chunked pull hands over its staged disk, the
    // archived one what it extracted.
    for (const bool archived : {false, true}) {
        const std::string repository = archived ? "tesk/owned-archived" : "tesk/owned";
        SCOPED_TRACE(repository);
        const std::string remote = registry.hostPort() + "/" + repository + ":v1";
        ASSERT_EQ(client(*server, {pushCall("local-src", remote, {{"archive", archived}})}).status()["code"], "OK");
        ASSERT_EQ(client(*server, {pullCall(remote)}).status()["code"], "OK");
        const fs::path root = server->imageDir() / registry.hostPort() / repository;
        size_t checked = 0;
        // The walk does not enter directory links, and lstat reports on a link itself. A tag link
        // is thus checked for its own owner, and the content is visited once through its real
        // directory.
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st {};
            ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, user.uid()) << it->path();
            EXPECT_EQ(st.st_gid, user.gid()) << it->path();
            if (it->path().filename() == "disk.img" && S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 07777, 0644u) << it->path();
            }
            ++checked;
        }
        // Guards against a walk that finds next to nothing, in which case the ownership checks
        // above would pass without having looked at an image.
        EXPECT_GE(checked, 5u);
        // The chunked pull wrote its disk direct as root's pulls do, the
        // staging reopened as the process: none of it went through the page
        // cache.
        if (!archived && direct) {
            fs::path pulled;
            // The repository holds the tag as a link beside the content directory, so skipping
            // links leaves the directory with the real disk.
            for (const auto& entry : fs::directory_iterator(root)) {
                if (!entry.is_symlink()) pulled = entry.path() / "disk.img";
            }
            // Has to come before anything reads the pulled disk, since a read would itself bring
            // pages into the cache. That is also why this test does not compare the disk's bytes
            // here.
            EXPECT_EQ(cachedPages(pulled), 0u) << pulled;
        }
    }
    // Neither layout fell back to the page cache.
    if (direct) {
        EXPECT_EQ(count(server->process().stdoutText(), "direct writes refused"), 0u);
    }
    // The pushed image was not pulled and keeps its owner.
    struct stat st {};
    ASSERT_EQ(::stat((server->imageDir() / "local-src/disk.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid());
    EXPECT_EQ(server->stop().status, 0);
}

TEST_F(ImageServiceTest, AsRootLinksPlantedByTheMachineUserAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    SystemUser user("teskln");
    ASSERT_TRUE(user.ok());
    RegistryHarness registry;
    FaultProxy proxy(registry.hostPort());
    ::chmod(dir.path().c_str(), 0755);
    auto server = startServer({{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()}});
    makeLocalImage(dir / "local-src");
    importImage(*server, dir / "local-src", "local-src");
    // The reference names the proxy, so pulls pass through its rules, and both the stored image
    // and its staging lie under the proxy's host and port. Those are the directories the cases
    // replace.
    const std::string remote = proxy.hostPort() + "/tesk/planted:v1";
    ASSERT_EQ(client(*server, {pushCall("local-src", remote)}).status()["code"], "OK");

    // Places the machine user can write to, each replaced by a link to a
    // directory of root's: before the pull, or while its download is held.
    struct Case {
        fs::path place;
        bool duringDownload;
        // Staging is the server's own: a link planted there is replaced by
        // a directory the server makes, not followed. A link swapped into
        // the image directory fails the pull.
        bool refused;
    };
    const Case cases[] = {
        {server->tmpDir() / proxy.hostPort(), false, false},
        {server->imageDir() / proxy.hostPort(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place.string());
        fs::path victim = dir / "victim";
        fs::remove_all(victim);
        fs::create_directories(victim);
        writeFile(victim / "keep", "root's");
        // Both places are cleared for each case. An image left from the case before would make the
        // pull answer that it is up to date, without writing to the places under test.
        fs::remove_all(server->imageDir() / proxy.hostPort());
        fs::remove_all(server->tmpDir() / proxy.hostPort());
        // Puts a link to root's directory where the server is about to work. Whatever is there has
        // to go first, since a link cannot be made over an existing name, and the parent may not
        // exist yet.
        auto plant = [&] {
            fs::remove_all(c.place);
            fs::create_directories(c.place.parent_path());
            fs::create_directory_symlink(victim, c.place);
        };
        // The record of earlier requests is dropped so that the wait below sees only this pull's
        // download. The rule then holds the first blob request for three seconds, which is the
        // time in which the link can be swapped in.
        proxy.clearRequests();
        proxy.setRules(json::array(
            {{{"method", "GET"}, {"path", "/blobs/sha256:"}, {"times", 1}, {"action", {{"delay", 3}}}}}));
        if (!c.duringDownload) plant();
        ChildProcess puller(clientArgv(clientPlan(server->socketPath(), {pullCall(remote)}), dir.path()));
        if (c.duringDownload) {
            // A blob request seen by the proxy means that the pull has prepared its directories
            // and is waiting for data. Planting earlier would test the other case.
            ASSERT_TRUE(eventually([&] {
                for (const auto& r : proxy.requests()) {
                    if (r["method"] == "GET" && r["path"].get<std::string>().find("/blobs/") != std::string::npos) return true;
                }
                return false;
            }, 30s));
            plant();
        }
        auto result = puller.wait(60s);
        ASSERT_TRUE(result);
        ClientRun pull{parseEvents(result->out), *result};
        if (c.refused) {
            // The pull works in the directories it opened before the swap:
            // it fails there, whatever the link now names.
            EXPECT_EQ(pull.status()["code"], "INTERNAL") << pull.status().dump();
        } else {
            EXPECT_EQ(pull.status()["code"], "OK") << pull.status().dump();
        }
        struct stat st {};
        // Had the pull followed the link to write or to hand over ownership, the directory or the
        // file in it would now belong to the machine user, or new entries would stand beside
        // "keep".
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::stat((victim / "keep").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(victim)) entries.push_back(entry.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{"keep"}) << "nothing made through the link";
        // Removes the link itself and does not follow it, so the victim stays for the next round
        // to replace.
        fs::remove_all(c.place);
    }
    EXPECT_EQ(server->stop().status, 0);
}

TEST_F(ImageServiceTest, EndlessAnswersOfARegistryFailThePullAtTheirLimit) {
    // Every answer comes from the proxy's rules: no registry behind it.
    FaultProxy proxy("127.0.0.1:1");
    auto server = startServer();
    const std::string tokenURL = "http://" + proxy.hostPort() + "/token";
    const json pingOK = {{"method", "GET"}, {"path", "^/v2/$"}, {"action", {{"status", 200}}}};
    auto manifest = [](json action) { return json{{"method", "GET"}, {"path", "/manifests/"}, {"action", action}}; };
    struct Case {
        std::string what;
        json rules;
        std::string limitText;
        std::string details = {};  // all of them, where the case fixes them
    };
    // A manifest that claims a huge blob the pull holds in memory; the
    // registry would answer it with endless bytes.
    const std::string config = ImageConfiguration().encoded();
    // The digest is computed from the very bytes the proxy will serve, so the config blob passes
    // as genuine and a case fails on its stated size or its redirect, not on a digest mismatch.
    const std::string configDigest = OCI::Digest::forBytes(std::vector<uint8_t>(config.begin(), config.end())).value;
    // Builds the rules for a manifest with freely chosen sizes. The config blob is served properly
    // once; any other blob request meets the last rule, which sends bytes without end. A pull that
    // trusted the stated sizes would run into that one.
    auto claiming = [&](int64_t configSize, int64_t auxSize) {
        const std::string fill = std::string(64, 'a');
        const json manifestBody = {
            {"schemaVersion", 2},
            {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
            {"config",
             {{"mediaType", "application/vnd.brenlow.tesk-engine.image.config.v1+json"},
              {"digest", configDigest},
              {"size", configSize}}},
            {"layers",
             {{{"mediaType", "application/vnd.brenlow.tesk-engine.disk-aux.v1+img"},
               {"digest", "sha256:" + fill},
               {"size", auxSize}}}},
            {"annotations",
             {{"com.brenlow.tesk-engine.disk-size.full", "0"},
              {"com.brenlow.tesk-engine.disk-size.compressed", "0"},
              {"com.brenlow.tesk-engine.disk-size.usage", "0"}}}};
        return json{pingOK, manifest({{"status", 200}, {"body", manifestBody.dump()}}),
                    {{"method", "GET"}, {"path", "/blobs/" + configDigest}, {"times", 1},
                     {"action", {{"status", 200}, {"body", config}}}},
                    {{"method", "GET"}, {"path", "/blobs/"}, {"action", {{"status", 200}, {"endless", true}}}}};
    };
    // The config blob's answer sends the client back to the blob itself.
    auto redirecting = [&] {
        // Position 2 is the config blob's rule in the array built by claiming, after the ping and
        // the manifest, so the two must change together. Without its "times" the rule applies to
        // every request, which is what closes the loop of redirects.
        json rules = claiming(int64_t(config.size()), 1000);
        rules[2]["action"] = {{"status", 307},
                              {"headers", {{"Location", "/v2/tesk/endless/blobs/" + configDigest}}}};
        rules[2].erase("times");
        return rules;
    };
    const std::string manifestLimit = " is larger than the limit of 4194304 bytes";
    const std::string smallLimit = " is larger than the limit of 1048576 bytes";
    // The cases with a limit text fail while an answer is being read. The others fix the whole
    // message: 3 << 29 is 1610612736 bytes against 67108864 allowed, and 8 << 30 is 8589934592
    // against 4194304. In each of these two the other size is small, so just one limit is hit.
    const Case cases[] = {
        {"manifest stating a huge length",
         {pingOK, manifest({{"status", 200}, {"endless", true}, {"content_length", "1000000000000"}})},
         manifestLimit},
        {"manifest without a length", {pingOK, manifest({{"status", 200}, {"endless", true}})}, manifestLimit},
        {"error text without a length", {pingOK, manifest({{"status", 500}, {"endless", true}})}, smallLimit},
        {"token without a length",
         {{{"method", "GET"}, {"path", "^/token"}, {"action", {{"status", 200}, {"endless", true}}}},
          {{"path", "^/v2/"},
           {"action",
            {{"status", 401},
             {"headers", {{"WWW-Authenticate", "Bearer realm=\"" + tokenURL + "\",service=\"tesk\""}}}}}}},
         smallLimit},
        {"manifest claiming a huge auxiliary storage", claiming(int64_t(config.size()), 3ll << 29), "",
         "Blob is too large: sha256:" + std::string(64, 'a') +
             " is stated to be 1610612736 bytes, more than the limit of 67108864 bytes"},
        {"manifest claiming a huge config", claiming(8ll << 30, 1000), "",
         "Blob is too large: " + configDigest + " is stated to be 8589934592 bytes, more than the limit of 4194304 bytes"},
        {"blob redirecting to itself", redirecting(), "", "There were too many redirects."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        proxy.setRules(c.rules);
        const auto began = std::chrono::steady_clock::now();
        auto pull = client(*server, {pullCall(proxy.hostPort() + "/tesk/endless:v1")});
        // An answer without end would keep an unlimited reader busy for good, so the time bound
        // tells a pull stopped by its limit from one stopped by something slower.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
        EXPECT_EQ(pull.status()["code"], "INTERNAL") << pull.status().dump();
        const std::string details = pull.status()["details"];
        if (!c.details.empty()) {
            EXPECT_EQ(details, c.details);
            continue;
        }
        // The middle of the text holds the rest of the URL, which differs between manifest and
        // token, so the start and the limit are checked separately.
        EXPECT_EQ(details.rfind("The response from http://" + proxy.hostPort() + "/", 0), 0u) << details;
        EXPECT_NE(details.find(c.limitText), std::string::npos) << details;
    }
    // The peak never falls again, so one look after the loop covers every case. It is taken while
    // the server still runs, and the list call after it shows that the server goes on serving.
    EXPECT_LT(peakResidentBytes(server->process().pid()), 300ull << 20);
    EXPECT_EQ(client(*server, {listCall()}).status()["code"], "OK");
}

TEST_F(ImageServiceTest, ChunkedPushWhoseUploadFailsReportsTheRegistryError) {
    RegistryHarness registry;
    FaultProxy proxy(registry.hostPort());
    // Built directly and not through startServer, because the chunk settings have to be in the
    // server's data directory before it starts.
    EngineServer server(dir.path());
    // Small chunks. A long hole takes a while to cut (zeros compress well),
    // so the first upload fails while the next chunk is being cut.
    fs::create_directories(server.dataHome() / "tesk-platform");
    writeFile(server.dataHome() / "tesk-platform/disk-chunks.json",
              json({{"chunkThreshold", 1 << 20}, {"readSize", 1 << 20}}).dump());
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    makeLocalImage(server.imageDir() / "local-src");
    // Growing the file keeps the first 4 MiB and adds a hole up to 2 GiB. With chunks starting at
    // 1 MiB there is still much to cut when the first upload is answered.
    fs::resize_file(server.imageDir() / "local-src/disk.img", 2ull << 30);
    proxy.setRules(json::array({{{"method", "PUT"}, {"path", "/blobs/uploads/"}, {"action", {{"status", 500}}}}}));

    auto push = client(server, {pushCall("local-src", proxy.hostPort() + "/tesk/failing:v1")});
    EXPECT_EQ(push.status()["code"], "INTERNAL") << push.status().dump();
    EXPECT_EQ(push.status()["details"], "Unexpected status code: 500");
    // A manifest names the blobs that make up the image, so it must not be sent once one of them
    // has failed to arrive.
    for (const auto& r : proxy.requests()) {
        EXPECT_FALSE(r["method"] == "PUT" && r["path"].get<std::string>().find("/manifests/") != std::string::npos)
            << r.dump();
    }
    EXPECT_FALSE(fs::exists(server.imageDir() / "local-src/.cache"));
    auto log = server.stop().out;
    // When one upload fails the remaining work has to be stopped too. That must not be taken for a
    // cancel by the client, and the caller has to see the registry's status as the cause.
    EXPECT_EQ(log.find("cancelled by client"), std::string::npos) << log;
    EXPECT_NE(log.find("pushing image local-src failed: Unexpected status code: 500"), std::string::npos) << log;
}

// The server's peak resident memory so far, from /proc.
uint64_t peakResidentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // VmHWM is the kernel's high-water mark of resident memory, given in kB. The prefix is six
        // characters long; stoull skips the blanks after it and stops before the unit, so "VmHWM:
        // 2048 kB" gives 2097152. The result is 0 if the process is gone, so callers ask while the
        // server runs.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// A bundle record far beyond any real one (a sparse file of 3 GiB) is
// refused, in either layout, without the server reading it into memory.
TEST_F(ImageServiceTest, PushOfAnOversizedBundleRecordIsRefusedWithoutReadingItWhole) {
    RegistryHarness registry;
    EngineServer server(dir.path());
    ASSERT_TRUE(server.start()) << server.process().stdoutText();
    struct Case {
        const char* what;
        const char* file;
        bool archive;
    };
    const Case cases[] = {
        {"metadata, chunked", "metadata.json", false},
        {"metadata, archived", "metadata.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = server.imageDir() / "huge-record";
        fs::remove_all(image);
        makeLocalImage(image);
        // The file keeps its real record at the front and continues in a hole of zeros up to 3
        // GiB, so it costs almost no disk space but would take 3 GiB of memory if read whole.
        fs::resize_file(image / c.file, 3ull << 30);
        json push = pushCall("huge-record", registry.hostPort() + "/tesk/huge:v1");
        // The request lies under "request" in the call, so the field can still be set after
        // pushCall has built it.
        push["request"]["archive"] = c.archive;
        auto run = client(server, {push});
        EXPECT_NE(run.status()["code"], "OK") << run.status().dump();
        // The bound is far below the record's 3 GiB, so reading even a good part of it would show.
        // As the peak only grows, the second case also covers the first.
        EXPECT_LT(peakResidentBytes(server.process().pid()), 300ull << 20);
    }
    server.stop();
}

// The content directories of a repository, by name.
std::set<std::string> contentNames(const fs::path& repository) {
    // Goes by name alone: a link called "sha256:..." is included as well as a directory, which
    // lets the test see that a planted link has been left in place. Tags do not have this prefix
    // and stay out.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(repository)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sha256:", 0) == 0) names.insert(name);
    }
    return names;
}

// A pull killed after placing its content but before its tag leaves the
// content (gigabytes) that nothing lists; one killed earlier leaves an
// empty directory. The next pull into the repository removes both, keeps
// the content its tags name and its own, and never follows a link planted
// under a content name.
TEST_F(ImageServiceTest, APullRemovesTheUntaggedContentOfAPullKilledBeforeItsTag) {
    RegistryHarness registry;
    auto server = startServer();
    makeLocalImage(server->imageDir() / "local-a", 1);
    makeLocalImage(server->imageDir() / "local-b", 2);
    const std::string repo = registry.hostPort() + "/tesk/swept";
    ASSERT_EQ(client(*server, {pushCall("local-a", repo + ":v1")}).status()["code"], "OK");
    ASSERT_EQ(client(*server, {pushCall("local-b", repo + ":v2")}).status()["code"], "OK");
    const fs::path repository = server->imageDir() / registry.hostPort() / "tesk/swept";

    // What a pull of v2 killed before its tag leaves.
    ASSERT_EQ(client(*server, {pullCall(repo + ":v2")}).status()["code"], "OK");
    // The tag's link target ends in the name of the content directory, so the name is read before
    // the tag goes. Removing the link leaves the content where it is, as after a pull that died
    // just before tagging.
    const std::string dead = fs::read_symlink(repository / "v2").filename().string();
    fs::remove(repository / "v2");
    const std::string empty = "sha256:" + std::string(64, '0');
    fs::create_directory(repository / empty);
    // A link under a content name leads outside: it is no content.
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    writeFile(outside / "kept", "kept");
    const std::string planted = "sha256:" + std::string(64, '1');
    fs::create_directory_symlink(outside, repository / planted);
    // Content whose tag was made where the store lay before it moved.
    const std::string moved = "sha256:" + std::string(64, '2');
    fs::create_directory(repository / moved);
    // This link leads nowhere, but its last component names a directory in this repository. The
    // content counts as tagged through that name; if the link had to resolve, a store that was
    // moved would lose its images.
    fs::create_directory_symlink("/store/before/it/moved/" + moved, repository / "old");

    auto pull = client(*server, {pullCall(repo + ":v1"), listCall()});
    ASSERT_EQ(pull.status(0)["code"], "OK") << pull.status(0).dump();
    const std::string live = fs::read_symlink(repository / "v1").filename().string();
    // The full set is compared: the untagged content and the empty directory are gone, while the
    // new content, the link and the content of the moved tag are left.
    EXPECT_EQ(contentNames(repository), (std::set<std::string>{live, planted, moved}));
    EXPECT_EQ(readFile(outside / "kept"), "kept");
    ASSERT_EQ(pull.status(1)["code"], "OK");
    std::vector<std::string> tags;
    const json listed = pull.messages(1).at(0)["list"];
    for (const auto& item : listed) {
        if (item["image"].get<std::string>().find("tesk/swept") != std::string::npos) tags.push_back(item["tag"]);
    }
    // Neither the tag whose link leads nowhere nor the content without a tag shows up in the list,
    // only the tag that was just pulled.
    EXPECT_EQ(tags, std::vector<std::string>{"v1"}) << listed.dump();

    // Content a later pull of the same digest finds whole is tagged again,
    // not swept by that pull.
    ASSERT_EQ(client(*server, {pullCall(repo + ":v2")}).status()["code"], "OK");
    const std::string again = fs::read_symlink(repository / "v2").filename().string();
    fs::remove(repository / "v2");
    auto repeat = client(*server, {pullCall(repo + ":v2")});
    // OK and not ALREADY_EXISTS, because the tag was missing even though the content was whole.
    // The comparison that follows shows that the new tag leads to a directory of the same name.
    ASSERT_EQ(repeat.status()["code"], "OK") << repeat.status().dump();
    EXPECT_EQ(fs::read_symlink(repository / "v2").filename().string(), again);
    EXPECT_TRUE(fs::exists(repository / again / "disk.img"));
    EXPECT_EQ(contentNames(repository), (std::set<std::string>{live, again, planted, moved}));
    auto log = server->stop().out;
    EXPECT_NE(log.find("removed untagged content " + (repository / dead).string()), std::string::npos) << log;
}

// A registry whose disk downloads stall, so that a pull stays in flight.
class SlowPullTest : public ImageServiceTest {
protected:
    // The image is pushed before any rule is set, so it goes through the proxy unhindered, and the
    // tests then set the rule they need. A fatal failure here keeps the test body from running.
    void SetUp() override {
        server = startServer();
        makeLocalImage(server->imageDir() / "local-src");
        remote = proxy.hostPort() + "/tesk/slow:v1";
        ASSERT_EQ(client(*server, {pushCall("local-src", remote)}).status()["code"], "OK");
    }
    // Each blob answer stops after its first 1024 bytes, so the pull has begun to receive data
    // when it hangs. There is no "times", so a later pull hangs as well until the rules are
    // cleared.
    void stallDownloads(double seconds) {
        proxy.clearRequests();
        proxy.setRules(json::array({{{"method", "GET"},
                                     {"path", "/blobs/sha256:"},
                                     {"action", {{"stall_after", 1024}, {"stall", seconds}}}}}));
    }
    // Only the first blob request is held back, and nothing of it is sent until the delay is over.
    // The requests after it pass freely, so the pull finishes on its own once the time is up.
    void delayDownloads(double seconds) {
        proxy.clearRequests();
        proxy.setRules(json::array(
            {{{"method", "GET"}, {"path", "/blobs/sha256:"}, {"times", 1}, {"action", {{"delay", seconds}}}}}));
    }
    // Uploads of blobs hang, so that a push stays in flight.
    void holdUploads() {
        proxy.clearRequests();
        proxy.setRules(json::array({{{"method", "PATCH"}, {"path", "/blobs/uploads/"}, {"action", {{"delay", 60}}}},
                                    {{"method", "PUT"}, {"path", "/blobs/uploads/"}, {"action", {{"delay", 60}}}}}));
    }
    // An upload may send its data with PATCH or with PUT, so either one means that the push has
    // reached the registry. The requests were cleared when the rule was set, so the push from
    // SetUp does not count.
    bool uploadStarted() {
        for (const auto& r : proxy.requests()) {
            if ((r["method"] == "PATCH" || r["method"] == "PUT") &&
                r["path"].get<std::string>().find("/blobs/uploads/") != std::string::npos)
                return true;
        }
        return false;
    }
    bool downloadStarted() {
        for (const auto& r : proxy.requests()) {
            if (r["method"] == "GET" && r["path"].get<std::string>().find("/blobs/") != std::string::npos) return true;
        }
        return false;
    }

    RegistryHarness registry;
    // Declared after the registry because its address is read here. Members are destroyed in
    // reverse order, so the server goes first, then the proxy, then the registry.
    FaultProxy proxy{registry.hostPort()};
    std::unique_ptr<EngineServer> server;
    std::string remote;
};

TEST_F(SlowPullTest, SecondPullOfTheSameImageFailsAtOnceWhileOtherCallsAreServed) {
    delayDownloads(8);
    ChildProcess first(clientArgv(clientPlan(server->socketPath(), {pullCall(remote)}), dir.path()));
    ASSERT_TRUE(eventually([&] { return downloadStarted(); }, 30s));

    auto started = std::chrono::steady_clock::now();
    // Another local name makes no difference: what counts as the same image is the remote
    // reference. The six seconds are fewer than the eight of the delay, so the second pull was
    // refused and did not wait its turn.
    auto second = client(*server, {pullCall(remote, {{"localName", "other-name"}})});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_EQ(second.status()["code"], "INTERNAL");
    EXPECT_EQ(second.status()["details"], "Image is already being pulled");

    std::vector<json> calls;
    for (int i = 0; i < 25; ++i) {
        calls.push_back(listCall());
        calls.push_back(ping());
    }
    started = std::chrono::steady_clock::now();
    // Fifty calls side by side, half lists and half pings, while the first pull may still be
    // waiting for its blob. If a pull blocked the other calls they would queue up behind it and
    // exceed the bound.
    auto busy = client(*server, calls, true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(busy.status(i)["code"], "OK") << i << busy.process.out;

    auto result = first.wait(60s);
    ASSERT_TRUE(result);
    auto events = parseEvents(result->out);
    ClientRun firstRun{events, *result};
    EXPECT_EQ(firstRun.status()["code"], "OK") << result->out;
    auto log = server->stop().out;
    EXPECT_NE(log.find("pulling image " + remote + " failed: Image is already being pulled"), std::string::npos);
}

// The content of a pull in flight has no tag yet: another pull into the
// same repository, which sweeps untagged content, leaves it to its pull.
TEST_F(SlowPullTest, APullLeavesTheContentOfAPullInFlightIntoTheSameRepository) {
    makeLocalImage(server->imageDir() / "local-other", 2);
    // This reference names the registry and not the proxy, so its pull is not touched by the delay
    // and can finish while the first one is still held.
    const std::string other = registry.hostPort() + "/tesk/other:v2";
    ASSERT_EQ(client(*server, {pushCall("local-other", other)}).status()["code"], "OK");
    delayDownloads(8);
    ChildProcess first(clientArgv(clientPlan(server->socketPath(), {pullCall(remote, {{"localName", "shared"}})}),
                                  dir.path()));
    ASSERT_TRUE(eventually([&] { return downloadStarted(); }, 30s));
    const fs::path repository = server->imageDir() / "shared";
    // The content directory exists as soon as the download is under way, before any tag. Without
    // this check the test could pass with nothing there to sweep.
    ASSERT_EQ(contentNames(repository).size(), 1u);

    auto second = client(*server, {pullCall(other, {{"localName", "shared"}})});
    EXPECT_EQ(second.status()["code"], "OK") << second.status().dump();
    // Two directories: the one the first pull is filling and the one the second has just tagged. A
    // count of one would mean that the second pull's sweep had removed the other's content.
    EXPECT_EQ(contentNames(repository).size(), 2u);

    auto result = first.wait(60s);
    ASSERT_TRUE(result);
    ClientRun firstRun{parseEvents(result->out), *result};
    EXPECT_EQ(firstRun.status()["code"], "OK") << result->out;
    for (const char* tag : {"v1", "v2"}) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(fs::exists(repository / tag / "disk.img"));
    }
    EXPECT_EQ(contentNames(repository).size(), 2u);
}

// A Delete of the repository's last tag while a pull into it is in flight
// leaves the content that pull fills: the pull tags it whole.
TEST_F(SlowPullTest, ADeleteOfTheLastTagLeavesTheContentOfAPullInFlight) {
    makeLocalImage(server->imageDir() / "local-other", 2);
    const std::string other = registry.hostPort() + "/tesk/other:v2";
    ASSERT_EQ(client(*server, {pushCall("local-other", other)}).status()["code"], "OK");
    const fs::path repository = server->imageDir() / "shared";
    ASSERT_EQ(client(*server, {pullCall(other, {{"localName", "shared"}})}).status()["code"], "OK");
    delayDownloads(8);
    ChildProcess first(clientArgv(clientPlan(server->socketPath(), {pullCall(remote, {{"localName", "shared"}})}),
                                  dir.path()));
    ASSERT_TRUE(eventually([&] { return downloadStarted(); }, 30s));
    // One directory belongs to the tag v2 and one to the pull in flight. After the Delete exactly
    // one may be left, and it has to be the one without a tag, as the first pull's success then
    // proves.
    ASSERT_EQ(contentNames(repository).size(), 2u);

    auto deleted = client(*server, {deleteCall("shared:v2")});
    EXPECT_EQ(deleted.status()["code"], "OK") << deleted.status().dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(repository / "v2")));
    EXPECT_EQ(contentNames(repository).size(), 1u) << "the content in flight went with the last tag";

    auto result = first.wait(60s);
    ASSERT_TRUE(result);
    ClientRun firstRun{parseEvents(result->out), *result};
    EXPECT_EQ(firstRun.status()["code"], "OK") << result->out;
    EXPECT_TRUE(fs::exists(repository / "v1" / "disk.img"));
}

TEST_F(SlowPullTest, CancelledPullReleasesTheLockForTheNextPull) {
    stallDownloads(60);
    auto cancelled = client(*server, {[&] {
                                auto c = pullCall(remote);
                                // The client gives up after two seconds, well within the sixty of
                                // the stall, so the cancel falls into the download. The check on
                                // the proxy's requests further down confirms that it had begun.
                                c["cancel_after_seconds"] = 2;
                                return c;
                            }()});
    ASSERT_FALSE(cancelled.events.empty());
    EXPECT_TRUE(cancelled.status().is_null()) << "the client gets no status after its cancel";
    ASSERT_TRUE(downloadStarted());
    // The server learns of the cancel on its own time, after the client has already left, so the
    // log is polled and not read once.
    ASSERT_TRUE(eventually([&] {
        return server->process().stdoutText().find("pulling image " + remote + " cancelled by client") !=
               std::string::npos;
    }, 20s)) << server->process().stdoutText();

    // The stall applies to every blob request, so the next pull would hang too if the rule stayed
    // in place.
    proxy.clearRules();
    auto next = client(*server, {pullCall(remote)});
    EXPECT_EQ(next.status()["code"], "OK") << next.status().dump();
    auto log = server->stop().out;
    EXPECT_EQ(log.find("pulling image " + remote + " failed"), std::string::npos) << log;
}

// A pull sent right after the client cancelled its pull of the same image
// is that image's pull now, not a rival of the one still winding down.
TEST_F(SlowPullTest, APullRightAfterACancelledPullOfTheSameImageIsNoRival) {
    stallDownloads(60);
    auto cancelledAfter = [&](double seconds) {
        auto c = pullCall(remote);
        c["cancel_after_seconds"] = seconds;
        return c;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One client, the second call sent as soon as the first is cancelled.
        auto run = client(*server, {cancelledAfter(1.0), cancelledAfter(1.5)});
        for (int call = 0; call < 2; ++call) {
            // Still pulling when cancelled: no status, and so no refusal.
            EXPECT_TRUE(run.status(call).is_null()) << call << ": " << run.status(call).dump();
        }
    }
    ASSERT_TRUE(downloadStarted());
    auto log = server->stop().out;
    EXPECT_EQ(log.find("already being pulled"), std::string::npos) << log;
}

TEST_F(SlowPullTest, ClientKilledMidPushLeavesNoCacheDirectory) {
    // A seed of its own gives this image a disk unlike the one pushed in SetUp, so there is new
    // data to upload and the held upload is sure to be reached.
    makeLocalImage(server->imageDir() / "to-push", 99);
    holdUploads();
    ChildProcess pusher(clientArgv(clientPlan(server->socketPath(), {pushCall("to-push", proxy.hostPort() + "/tesk/killed:v1")}),
                                   dir.path()));
    ASSERT_TRUE(eventually([&] { return uploadStarted(); }, 30s));
    pusher.signal(SIGKILL);
    pusher.wait(10s);
    // Two separate waits, because the log line and the removal of the cache need not come at the
    // same moment after the client's end.
    EXPECT_TRUE(eventually([&] {
        return server->process().stdoutText().find("pushing image to-push cancelled by client") != std::string::npos;
    }, 20s)) << server->process().stdoutText();
    EXPECT_TRUE(eventually([&] { return !fs::exists(server->imageDir() / "to-push/.cache"); }, 10s));
    EXPECT_TRUE(fs::exists(server->imageDir() / "to-push/disk.img"));
    auto stopped = server->stop();
    EXPECT_EQ(stopped.status, 0);
    // The client's going away is no failed upload to try again.
    EXPECT_EQ(stopped.out.find("retrying blob"), std::string::npos) << stopped.out;
}

// A server killed mid-push leaves the push's cache in the image: the next
// listing removes it, for either layout, and the image stays whole.
TEST_F(SlowPullTest, ServerKilledMidPushLeavesACacheThatTheNextListRemoves) {
    for (bool archived : {false, true}) {
        SCOPED_TRACE(archived ? "archived push" : "chunked push");
        const std::string name = archived ? "killed-archived" : "killed-chunked";
        makeLocalImage(server->imageDir() / name, 77);
        holdUploads();
        ChildProcess pusher(clientArgv(
            clientPlan(server->socketPath(), {pushCall(name, proxy.hostPort() + "/tesk/" + name + ":v1",
                                                       {{"archive", archived}})}),
            dir.path()));
        ASSERT_TRUE(eventually([&] { return uploadStarted(); }, 30s));
        const fs::path cache = server->imageDir() / name / ".cache";
        ASSERT_TRUE(fs::exists(cache));
        // With no chance to clean up, the server leaves the push's cache behind. The client is
        // waited for afterwards, so no old call is around when the next server starts.
        server->stop(SIGKILL);
        pusher.wait(10s);
        // Checked again after the kill, since the later check that the cache is gone says
        // something only if it was there to begin with.
        ASSERT_TRUE(fs::exists(cache)) << "the killed push left its cache";
        proxy.clearRules();

        server = startServer();
        auto list = client(*server, {listCall()});
        ASSERT_EQ(list.status()["code"], "OK") << list.process.out;
        EXPECT_FALSE(fs::exists(cache));
        EXPECT_TRUE(fs::exists(server->imageDir() / name / "disk.img"));
        // The repeated push goes straight to the registry in the same layout. Its success shows
        // that removing the cache took nothing away that the image needs.
        auto again = client(*server, {pushCall(name, registry.hostPort() + "/tesk/" + name + ":v1",
                                               {{"archive", archived}})});
        EXPECT_EQ(again.status()["code"], "OK") << again.process.out;
    }
}

}  // namespace
}  // namespace tesk::test
