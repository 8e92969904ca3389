// A root server with a machine user, against the user swapping a directory
// it owns in the store for a link to a decoy of root's while the engine
// works, or making first (as links into the decoy) what a call is about to
// make: every root operation that touches a directory the user can write,
// many times over. The decoy never changes, nothing is made outside the
// store, a pull lists only what the registry sent, no call hangs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "RootServerFixture.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/SwapLoop.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

namespace tesk::test {
namespace {

using StoreSwapTest = AsRootTest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr Timed timed{30};

json deleteCall(const std::string& name) {
    return timed(call("/ImageService/Delete", "ImageDeleteRequest", "google.protobuf.Empty", {{"imageName", name}}));
}

json pullCall(const std::string& name) {
    return timed(call("/ImageService/Pull", "ImagePullRequest", "ImagePullResponse",
                      {{"name", name}, {"insecure", true}}, true));
}

json cleaningPullCall(const std::string& name) {
    return timed(call("/ImageService/Pull", "ImagePullRequest", "ImagePullResponse",
                      {{"name", name}, {"insecure", true}, {"cleanCache", true}}, true));
}

// Puts a copy of the manifest of repository:from under the tag `to`, its
// disk usage annotation claiming `usage` bytes: a pull of it must make room.
void tagClaimingUsage(const std::string& hostPort, const std::string& repository, const std::string& from,
                      const std::string& to, uint64_t usage) {
    const std::string script = R"(
import json, sys, urllib.request
base, repo, src, dst, key, usage = sys.argv[1:]
types = "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json"
with urllib.request.urlopen(urllib.request.Request(f"{base}/v2/{repo}/manifests/{src}", headers={"Accept": types})) as r:
    kind = r.headers["Content-Type"]
    manifest = json.loads(r.read())
manifest.setdefault("annotations", {})[key] = usage
body = json.dumps(manifest).encode()
put = urllib.request.Request(f"{base}/v2/{repo}/manifests/{dst}", data=body, method="PUT", headers={"Content-Type": kind})
urllib.request.urlopen(put).read()
)";
    auto r = runProcess({kPython3, "-c", script, "http://" + hostPort, repository, from, to,
                         "com.brenlow.tesk-engine.disk-size.usage", std::to_string(usage)});
    ASSERT_EQ(r.status, 0) << r.err;
}

json pushCall(const std::string& local, const std::string& remote, bool archive = false) {
    return timed(call("/ImageService/Push", "ImagePushRequest", "ImagePushResponse",
                      {{"localName", local}, {"remoteName", remote}, {"insecure", true}, {"archive", archive}}, true));
}

json copyCall(const std::string& from, const std::string& to) {
    return timed(call("/ImageService/Copy", "ImageCopyRequest", "google.protobuf.Empty",
                      {{"sourceImage", from}, {"destinationImage", to}}));
}

// Both files hold the same bytes (a mismatch is not printed: disks are long).
bool sameBytes(const fs::path& a, const fs::path& b) { return readFile(a) == readFile(b); }

bool isLink(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Every status of the run in time; the codes seen.
std::map<std::string, int> statuses(const ClientRun& run) {
    std::map<std::string, int> codes;
    for (const auto& e : run.events) {
        if (e.value("event", "") != "status") continue;
        EXPECT_NE(e["code"], "DEADLINE_EXCEEDED") << e.dump();
        std::string details = e.value("details", "");
        ++codes[e["code"].get<std::string>() + (details.empty() ? "" : " (" + details.substr(0, 60) + ")")];
    }
    return codes;
}

std::string printed(const std::map<std::string, int>& codes) {
    std::string text;
    for (const auto& [code, n] : codes) text += "\n  " + std::to_string(n) + " x " + code;
    return text;
}

TEST_F(StoreSwapTest, AsRootNoOperationReachesThroughASwappedDirectory) {
    RegistryHarness registry;
    RootServerWithUser root("tesk-swap", "teskswap");
    ASSERT_TRUE(root.start());
    auto& [dir, user, h, images, tmp, base] = root;
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";

    // The decoy: root's files, shaped like a repository and like a machine
    // bundle so that a path looked up again finds something to act on.
    const fs::path outside = dir / "outside";
    Decoy decoy(outside / "decoy");
    const std::string marker = "cm9vdC1vbmx5LW1hcmtlcg==";
    const int kTags = 40;
    auto digestName = [](int i) {
        char buffer[80];
        std::snprintf(buffer, sizeof buffer, "sha256:%064d", i);
        return std::string(buffer);
    };
    for (int i = 0; i < kTags; ++i) {
        const fs::path content = decoy.path() / digestName(i);
        fs::create_directories(content);
        for (const char* file : {"config.json", "metadata.json", "disk.img", "disk-aux.img"}) {
            fs::copy_file(base / file, content / file);
        }
        fs::create_directory_symlink(content, decoy.path() / ("t" + std::to_string(i)));
    }
    {
        json secret = json::parse(readFile(fixtures / "config.json"));
        secret["vmMetadata"] = marker;
        writeFile(decoy.path() / "config.json", secret.dump());
        writeFile(decoy.path() / "disk.img", marker + std::string(4096, 's'));
        writeFile(decoy.path() / "disk-aux.img", marker);
        writeFile(decoy.path() / "metadata.json", readFile(fixtures / "metadata.json"));
        for (const char* file : {"config.json", "disk.img", "disk-aux.img", "metadata.json"}) {
            ::chmod((decoy.path() / file).c_str(), 0600);
        }
    }
    const std::string before = treeFingerprint(outside);

    // The machine that Save saves, and the image the pulls fetch.
    auto setup = h.client({timed(vmCall("Create", {{"name", "swapvm"}, {"image", "Base_Image"}}))});
    ASSERT_EQ(setup.status()["code"], "OK") << setup.status().dump();
    const std::string repository = registry.hostPort() + "/tesk/swap";
    const int kPulls = 20;
    std::vector<json> pushes;
    for (int i = 0; i < kPulls; ++i) pushes.push_back(pushCall("Base_Image", repository + ":v" + std::to_string(i)));
    const std::string firstRepository = registry.hostPort() + "/tesk/first";
    pushes.push_back(pushCall("Base_Image", firstRepository + ":v1"));
    auto pushed = h.client(pushes);
    EXPECT_EQ(statuses(pushed), (std::map<std::string, int>{{"OK", kPulls + 1}})) << h.log();
    auto firstPull = h.client({pullCall(repository + ":v0")});
    ASSERT_EQ(firstPull.status()["code"], "OK") << firstPull.status().dump();
    const std::string digest = fs::read_symlink(images / registry.hostPort() / "tesk/swap/v0").filename().string();
    // The image the pushes send, saved from the machine; its push cache
    // holds a file of the user's, so that no push removes it.
    const fs::path pushImage = images / "pushimage";
    ASSERT_EQ(h.client({timed(vmCall("Save", {{"vmName", "swapvm"}, {"imageName", "pushimage"}}))}).status()["code"], "OK")
        << h.log();
    runAs(user, "mkdir -p \"$1/.cache\" && touch \"$1/.cache/keep\"", {pushImage.string()});
    // The pushes' images pulled back: the registry holds the pushed image's
    // disk and nothing of root's.
    int pulledBack = 0;
    auto pushedWhole = [&](const ClientRun& run, const std::string& remote, int index) {
        if (outcome(run, index).first != "OK") return;
        const std::string back = "pushed-back" + std::to_string(pulledBack++);
        auto pulled = h.client({timed(call("/ImageService/Pull", "ImagePullRequest", "ImagePullResponse",
                                           {{"name", remote}, {"localName", back}, {"insecure", true}}, true))});
        ASSERT_EQ(pulled.status()["code"], "OK") << remote << pulled.status().dump();
        const std::string tag = remote.substr(remote.rfind(':') + 1);
        EXPECT_TRUE(sameBytes(images / back / tag / "disk.img", pushImage / "disk.img")) << remote;
    };
    const fs::path exported = dir / "exported";
    const EnvChanges cliEnv = h.server().environment();
    auto exportRun = runProcess({appBundle().cli.string(), "image", "export", repository + ":v0", exported.string()}, cliEnv);
    ASSERT_EQ(exportRun.status, 0) << exportRun.err;

    // The repository of tagged images the user stored itself.
    const std::string deleteHost = "127.0.0.1:1";
    {
        std::string script = "mkdir -p \"$1/" + deleteHost + "/del\"; cd \"$1/" + deleteHost + "/del\"; ";
        for (int i = 0; i < kTags; ++i) {
            const std::string content = digestName(i);
            script += "mkdir '" + content + "'; cp \"$1/Base_Image/\"* '" + content + "'; ln -s \"$PWD/" + content +
                      "\" t" + std::to_string(i) + "; ";
        }
        runAs(user, script, {images.string()});
    }

    struct Row {
        std::string name;
        // Swapped while the round runs; empty: the round plants first itself.
        fs::path planted;
        // One round of the operation, many calls; the loop runs meanwhile.
        std::function<void(const PlantedSwap&)> round;
    };
    const fs::path importLock = ImageArchive::importLockFile(tmp, images / "imported");
    const std::vector<Row> rows = {
        {"image Delete", images / deleteHost / "del",
         [&](const PlantedSwap&) {
             std::vector<json> calls;
             for (int i = 0; i < kTags; ++i) calls.push_back(deleteCall(deleteHost + "/del:t" + std::to_string(i)));
             auto run = h.client(calls);
             std::cout << "image Delete: " << printed(statuses(run)) << std::endl;
         }},
        {"Save", h.bundleDir("swapvm"),
         [&](const PlantedSwap&) {
             std::vector<json> calls;
             for (int i = 0; i < 30; ++i) {
                 calls.push_back(timed(vmCall("Save", {{"vmName", "swapvm"}, {"imageName", "saved" + std::to_string(i)}})));
             }
             auto run = h.client(calls);
             std::cout << "Save: " << printed(statuses(run)) << std::endl;
         }},
        {"pull hand-over", images / registry.hostPort() / "tesk",
         [&](const PlantedSwap&) {
             std::vector<json> calls;
             for (int i = 1; i < kPulls; ++i) calls.push_back(pullCall(repository + ":v" + std::to_string(i)));
             auto run = h.client(calls);
             std::cout << "pull hand-over: " << printed(statuses(run)) << std::endl;
         }},
        {"Copy", images / "127.0.0.1:3" / "copy",
         [&](const PlantedSwap&) {
             std::vector<json> calls;
             for (int i = 0; i < 12; ++i) {
                 calls.push_back(copyCall(repository + ":v0", "127.0.0.1:3/copy:c" + std::to_string(i)));
             }
             auto run = h.client(calls);
             std::cout << "Copy: " << printed(statuses(run)) << std::endl;
         }},
        {"Copy, the destination made first by the machine user", {},
         [&](const PlantedSwap&) {
             // The content's name in the repository, and the repository
             // itself, as links to root's decoy.
             runAs(user, "mkdir -p \"$1/first\" && ln -s \"$2\" \"$1/first/$3\" && ln -s \"$2\" \"$1/link\"",
                   {(images / "127.0.0.1:4").string(), decoy.path().string(), digest});
             auto run = h.client({copyCall(repository + ":v0", "127.0.0.1:4/first:c"),
                                  copyCall(repository + ":v0", "127.0.0.1:4/link:c")});
             std::cout << "Copy made first: " << printed(statuses(run)) << std::endl;
             EXPECT_EQ(outcome(run, 0), Expect("OK", ""));
             const fs::path copied = images / "127.0.0.1:4/first" / digest;
             EXPECT_FALSE(isLink(copied));
             EXPECT_TRUE(sameBytes(copied / "disk.img", base / "disk.img"));
             EXPECT_NE(outcome(run, 1).first, "OK") << "a copy went through a link";
             EXPECT_TRUE(isLink(images / "127.0.0.1:4/link"));
         }},
        {"Save, the destination made first by the machine user", {},
         [&](const PlantedSwap&) {
             runAs(user, "mkdir \"$1\" && ln -s \"$3/disk.img\" \"$1/disk.img\" && ln -s \"$3\" \"$2\"",
                   {(images / "savedfirst").string(), (images / "savedlink").string(), decoy.path().string()});
             auto run = h.client({timed(vmCall("Save", {{"vmName", "swapvm"}, {"imageName", "savedfirst"}})),
                                  timed(vmCall("Save", {{"vmName", "swapvm"}, {"imageName", "savedlink"}}))});
             EXPECT_EQ(outcome(run, 0), Expect("ALREADY_EXISTS", "Image savedfirst already exists "));
             EXPECT_EQ(outcome(run, 1), Expect("ALREADY_EXISTS", "Image savedlink already exists "));
             EXPECT_TRUE(isLink(images / "savedfirst/disk.img"));
             EXPECT_TRUE(isLink(images / "savedlink"));
         }},
        {"push", pushImage / ".cache",
         [&](const PlantedSwap&) {
             std::vector<json> calls;
             for (int i = 0; i < 10; ++i) {
                 calls.push_back(pushCall("pushimage", registry.hostPort() + "/tesk/pushed:p" + std::to_string(i), i % 2));
             }
             auto run = h.client(calls);
             std::cout << "push: " << printed(statuses(run)) << std::endl;
             for (int i = 0; i < 2; ++i) pushedWhole(run, registry.hostPort() + "/tesk/pushed:p" + std::to_string(i), i);
         }},
        {"push, the cache made first by the machine user", {},
         [&](const PlantedSwap&) {
             // Directories of dead pushes as a push sweeps them: a link to
             // the decoy, links into it, a FIFO; then the cache itself a link.
             const fs::path cache = pushImage / ".cache";
             runAs(user,
                   "cd \"$1\" && mkdir -p push-1-1 push-2-2 && ln -s \"$2\" push-1-1/chunks && "
                   "ln -s \"$2/disk.img\" push-2-2/disk.img.0 && ln -s \"$2\" push-3-3 && mkfifo push-4-4",
                   {cache.string(), decoy.path().string()});
             std::vector<json> calls;
             for (int i = 0; i < 2; ++i) {
                 calls.push_back(pushCall("pushimage", registry.hostPort() + "/tesk/first-push:p" + std::to_string(i), i % 2));
             }
             auto run = h.client(calls);
             std::cout << "push made first: " << printed(statuses(run)) << std::endl;
             for (int i = 0; i < 2; ++i) {
                 EXPECT_EQ(outcome(run, i), Expect("OK", "")) << i;
                 pushedWhole(run, registry.hostPort() + "/tesk/first-push:p" + std::to_string(i), i);
             }
             runAs(user, "mv \"$1\" \"$1.aside\" && ln -s \"$2\" \"$1\"", {cache.string(), decoy.path().string()});
             auto linked = h.client({pushCall("pushimage", registry.hostPort() + "/tesk/first-push:p2"),
                                     pushCall("pushimage", registry.hostPort() + "/tesk/first-push:p3", true)});
             std::cout << "push through a cache link: " << printed(statuses(linked)) << std::endl;
             for (int i = 0; i < 2; ++i) {
                 pushedWhole(linked, registry.hostPort() + "/tesk/first-push:p" + std::to_string(i + 2), i);
             }
             EXPECT_TRUE(isLink(cache));
             runAs(user, "rm \"$1\" && mv \"$1.aside\" \"$1\"", {cache.string()});
         }},
        {"image Delete, the tags made first by the machine user", {},
         [&](const PlantedSwap&) {
             // Tags and content names of the user's leading straight into
             // the decoy, which looks like a repository.
             std::string script = "mkdir -p \"$1\" && cd \"$1\"";
             for (int i = 0; i < 6; ++i) {
                 script += " && ln -s \"$2/t" + std::to_string(i) + "\" t" + std::to_string(i) + " && ln -s \"$2/" +
                           digestName(i) + "\" '" + digestName(i) + "'";
             }
             runAs(user, script, {(images / "127.0.0.1:5" / "delfirst").string(), decoy.path().string()});
             std::vector<json> calls;
             for (int i = 0; i < 6; ++i) calls.push_back(deleteCall("127.0.0.1:5/delfirst:t" + std::to_string(i)));
             auto run = h.client(calls);
             std::cout << "image Delete made first: " << printed(statuses(run)) << std::endl;
         }},
        {"pull hand-over, the content and the tag made first by the machine user", {},
         [&](const PlantedSwap&) {
             // The content directory the pull is about to fill as a link to
             // the decoy, which looks like whole content.
             const fs::path at = images / registry.hostPort() / "tesk/first";
             runAs(user, "mkdir -p \"$1\" && ln -s \"$2\" \"$1/$3\"", {at.string(), decoy.path().string(), digest});
             auto run = h.client({pullCall(firstRepository + ":v1")});
             std::cout << "pull made first: " << printed(statuses(run)) << std::endl;
             if (outcome(run, 0).first == "OK") {
                 EXPECT_FALSE(isLink(at / digest)) << "a pull tagged what the user linked in";
                 EXPECT_TRUE(sameBytes(at / "v1" / "disk.img", base / "disk.img"));
             }
             // The tag it is about to set made first: the pull replaces it.
             runAs(user, "rm -rf \"$1/v1\" \"$1/$3\"; ln -s \"$2\" \"$1/v1\"", {at.string(), decoy.path().string(), digest});
             auto again = h.client({pullCall(firstRepository + ":v1")});
             EXPECT_EQ(outcome(again, 0), Expect("OK", ""));
             EXPECT_TRUE(sameBytes(at / "v1" / "disk.img", base / "disk.img"));
         }},
        {"root's image import", importLock,
         [&](const PlantedSwap& planted) {
             for (int i = 0; i < 15; ++i) {
                 // An import sweeps the unlocked directory it meets: planted
                 // again for the next.
                 replantSwap(planted, decoy.path());
                 std::error_code ec;
                 fs::remove_all(images / "imported", ec);
                 ProcessOptions options;
                 options.env = cliEnv;
                 options.timeout = 60s;
                 auto r = runProcess({appBundle().cli.string(), "image", "import", exported.string(), "imported"},
                                     options);
                 EXPECT_FALSE(r.timedOut);
             }
         }},
    };

    // Eviction: a pull whose image claims more than is free, with cleaning
    // asked for, walks the temporary and image directories and removes what
    // it finds there, while the user swaps a repository or a staging root.
    struct statvfs volume {};
    ASSERT_EQ(::statvfs(h.server().dataHome().c_str(), &volume), 0);
    const uint64_t available = uint64_t(volume.f_bavail) * volume.f_frsize;
    const uint64_t total = uint64_t(volume.f_blocks) * volume.f_frsize;
    ASSERT_LT(available + (64ull << 20), total) << "the volume must be partly used";
    tagClaimingUsage(registry.hostPort(), "tesk/swap", "v0", "big", available + (total - available) / 2);
    const std::string evictHost = "127.0.0.1:2";
    auto evictionRound = [&](const std::string& populate, const fs::path& at) {
        return [&, populate, at](const PlantedSwap&) {
            std::map<std::string, int> codes;
            for (int round = 0; round < 8; ++round) {
                // Written wherever the planted directory is at the moment;
                // the decoy refuses the user's writes.
                runAs(user, "cd \"$1\" 2>/dev/null && { " + populate + " } || true", {at.string(), base.string()});
                for (const auto& [code, n] : statuses(h.client({cleaningPullCall(repository + ":big")}))) {
                    codes[code] += n;
                }
            }
            std::cout << "eviction: " << printed(codes) << std::endl;
        };
    };
    std::string bundles, stagings;
    for (int i = 0; i < 6; ++i) {
        const std::string content = digestName(i);
        bundles += "mkdir -p '" + content + "'; cp \"$2\"/* '" + content + "' 2>/dev/null; ln -sfn \"$PWD/" +
                   content + "\" t" + std::to_string(i) + " 2>/dev/null; ";
        stagings += "mkdir -p '" + content + "'; cp \"$2/disk.img\" '" + content + "' 2>/dev/null; ";
    }
    bundles += "true;";
    stagings += "true;";
    runAs(user, "mkdir -p \"$1\" \"$2\"", {(images / evictHost / "evict").string(), (tmp / evictHost / "evict").string()});
    std::vector<Row> allRows = rows;
    allRows.push_back({"eviction through image/", images / evictHost / "evict",
                       evictionRound(bundles, images / evictHost / "evict")});
    allRows.push_back({"eviction through tmp/", tmp / evictHost / "evict",
                       evictionRound(stagings, tmp / evictHost / "evict")});

    for (const auto& row : allRows) {
        SCOPED_TRACE(row.name);
        if (row.planted.empty()) {
            // Made first: the round plants what it needs, nothing is swapped.
            row.round(PlantedSwap{});
            EXPECT_EQ(treeFingerprint(outside), before) << "the decoy changed";
            continue;
        }
        runAs(user, "mkdir -p \"$1\"; ln -sfn \"$2\" \"$(dirname \"$1\")/.$(basename \"$1\").swap\"",
              {row.planted.string(), decoy.path().string()});
        PlantedSwap planted{row.planted, row.planted.parent_path() / ("." + row.planted.filename().string() + ".swap")};
        SwapLoop loop(planted.directory, planted.link, {user.uid(), user.gid()});
        ASSERT_TRUE(loop.waitForMoreSwaps(10, 10s));
        row.round(planted);
        EXPECT_GT(loop.stop(), 10u);
        EXPECT_EQ(treeFingerprint(outside), before) << "the decoy changed";
        replantSwap(planted, decoy.path());
    }

    // Nothing of the decoy's reached the store either.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(images, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            EXPECT_EQ(readFile(it->path()).find(marker), std::string::npos) << it->path();
        }
    }
    EXPECT_EQ(h.server().stop().status, 0);
}


// The digest of the manifest under repository:tag and the name of every
// marker a pull of it could trust: "<digest>@<offset>" of each disk chunk,
// and the digest (and "<digest>.<index>") of each layer.
std::pair<std::string, std::vector<std::string>> pullMarkers(const std::string& hostPort, const std::string& repository,
                                                             const std::string& tag) {
    const std::string script = R"(
import hashlib, json, sys, urllib.request
base, repo, tag = sys.argv[1:]
types = "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json"
with urllib.request.urlopen(urllib.request.Request(f"{base}/v2/{repo}/manifests/{tag}", headers={"Accept": types})) as r:
    body = r.read()
print("sha256:" + hashlib.sha256(body).hexdigest())
for index, layer in enumerate(json.loads(body)["layers"]):
    print(layer["digest"])
    print(layer["digest"] + "." + str(index))
    for key, value in (layer.get("annotations") or {}).items():
        if key.endswith("offset"):
            print(layer["digest"] + "@" + value)
)";
    auto r = runProcess({kPython3, "-c", script, "http://" + hostPort, repository, tag});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) return {};
    return {lines.front(), std::vector<std::string>(lines.begin() + 1, lines.end())};
}

// The machine user makes a pull's staging before root does, with a disk or
// archive of its own and a marker for every chunk and layer, or puts a link
// to root's decoy where the staging goes: the pull fetches every byte from
// the registry, the decoy never changes and nothing of it is stored.
TEST_F(StoreSwapTest, AsRootAPullTrustsNoStagingTheMachineUserMadeOrSwapped) {
    RegistryHarness registry;
    RootServerWithUser root("tesk-stage", "teskstag");
    ASSERT_TRUE(root.start());
    auto& [dir, user, h, images, tmp, base] = root;
    const std::string planted = "planted-by-the-machine-user";

    const fs::path outside = dir / "outside";
    Decoy decoy(outside / "decoy");
    for (const char* file : {"disk.img", "image.aar", "config.json", "metadata.json", "disk-aux.img"}) {
        writeFile(decoy.path() / file, planted + std::string(8192, 'r'));
        ::chmod((decoy.path() / file).c_str(), 0600);
    }
    const std::string before = treeFingerprint(outside);

    // A resumed pull goes through the proxy, which fails its last layer
    // the first time: the server's staging is left with markers of its own.
    FaultProxy proxy(registry.hostPort());
    struct Row {
        const char* name;
        bool archive;
        bool link;
        bool resumed;
    };
    const Row rows[] = {
        {"chunked pull, staging made first by the machine user", false, false, false},
        {"chunked pull, staging swapped for a link", false, true, false},
        {"archived pull, staging made first by the machine user", true, false, false},
        {"archived pull, staging swapped for a link", true, true, false},
        {"resumed chunked pull, staging and content made first by the machine user", false, false, true},
        {"resumed chunked pull, staging and content swapped for links", false, true, true},
        {"resumed archived pull, staging and content made first by the machine user", true, false, true},
        {"resumed archived pull, staging and content swapped for links", true, true, true},
    };
    int index = 0, cancelled = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "stage" + std::to_string(index++);
        const std::string host = row.resumed ? proxy.hostPort() : registry.hostPort();
        const std::string remote = host + "/tesk/" + name + ":v1";
        json push = pushCall("Base_Image", registry.hostPort() + "/tesk/" + name + ":v1");
        push["request"]["archive"] = row.archive;
        ASSERT_EQ(h.client({push}).status()["code"], "OK") << h.log();
        auto [digest, markers] = pullMarkers(registry.hostPort(), "tesk/" + name, "v1");
        ASSERT_FALSE(digest.empty());
        const fs::path staging = tmp / host / "tesk" / name / digest;
        const fs::path content = images / host / "tesk" / name / digest;
        if (row.resumed) {
            const std::string lastLayer = markers.back();
            const std::string layerDigest = lastLayer.substr(0, lastLayer.find_first_of("@."));
            // Held until the caller gives up: the other layers are in.
            const fs::path release = dir / ("release-" + name);
            proxy.setRules(json::array({{{"method", "GET"},
                                         {"path", "/blobs/" + layerDigest},
                                         {"action", {{"hold_until", release.string()}}}}}));
            json cutCall = pullCall(remote);
            cutCall["cancel_after_seconds"] = 3.0;
            auto cut = h.client({cutCall});
            proxy.clearRules();
            writeFile(release, "");
            ASSERT_TRUE(cut.status().is_null()) << cut.status().dump();
            ASSERT_TRUE(std::any_of(cut.events.begin(), cut.events.end(),
                                    [](const json& e) { return e.value("event", "") == "cancelled"; }))
                << cut.process.out;
            ++cancelled;
            ASSERT_TRUE(eventually(
                [&] {
                    const std::string log = h.log();
                    int seen = 0;
                    for (size_t at = log.find("cancelled by client"); at != std::string::npos;
                         at = log.find("cancelled by client", at + 1)) {
                        ++seen;
                    }
                    return seen >= cancelled;
                },
                20s))
                << "the cut pull ended";
            ASSERT_TRUE(fs::is_directory(fs::symlink_status(staging))) << "the server's staging is left";
            // The server's chain in tmp/ is root's, but tmp/ is the user's
            // group's: the user moves it aside and plants its own.
            runAs(user, "mv \"$1\" \"$2\"", {(tmp / host).string(), (tmp / (".aside-" + name)).string()});
            ASSERT_FALSE(fs::exists(fs::symlink_status(tmp / host)));
            // The content's name is in the user's repository: it puts its
            // own there.
            if (row.link) {
                // The failed pull took its empty repository with it.
                runAs(user, "mkdir -p \"$(dirname \"$1\")\" && rm -rf \"$1\" && ln -s \"$2\" \"$1\"",
                      {content.string(), decoy.path().string()});
            } else {
                runAs(user, "mkdir -p \"$1\" && cd \"$1\" && printf '%s' \"$3\" > disk.img && ln -s \"$2/config.json\" config.json",
                      {content.string(), decoy.path().string(), planted});
            }
        } else {
            // The user plants before the server has made any of the chain,
            // as it could for any host the server has not pulled from yet.
            fs::remove_all(tmp / host);
        }
        if (row.link) {
            runAs(user, "mkdir -p \"$(dirname \"$1\")\" && ln -s \"$2\" \"$1\"", {staging.string(), decoy.path().string()});
        } else {
            std::string script = "mkdir -p \"$1\" && cd \"$1\" && cp \"$2/disk.img\" disk.img && "
                                 "printf '%s' \"$3\" | dd of=disk.img conv=notrunc status=none && "
                                 "printf '%s' \"$3\" > image.aar && printf '%s' \"$3\" > config.json && "
                                 "cp \"$2/metadata.json\" \"$2/disk-aux.img\" . && touch";
            for (const auto& marker : markers) script += " '" + marker + "'";
            runAs(user, script, {staging.string(), base.string(), planted});
        }
        ASSERT_TRUE(fs::exists(fs::symlink_status(staging)));

        auto pulled = h.client({pullCall(remote)});
        const fs::path tag = images / host / "tesk" / name / "v1";
        // A link the user put at the content's name is swapped out, not followed.
        EXPECT_EQ(pulled.status()["code"], "OK") << pulled.status().dump() << h.log();
        EXPECT_FALSE(isLink(content));
        EXPECT_TRUE(sameBytes(tag / "disk.img", base / "disk.img"));
        for (const char* file : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            EXPECT_EQ(readFile(tag / file).find(planted), std::string::npos) << file;
        }
        EXPECT_EQ(treeFingerprint(outside), before) << "the decoy changed";
    }
    EXPECT_EQ(h.server().stop().status, 0);
}

// Puts the manifest of repository:from, byte for byte, under the tag `to`:
// one more tag of the same digest.
void retag(const std::string& hostPort, const std::string& repository, const std::string& from,
           const std::string& to) {
    const std::string script = R"(
import sys, urllib.request
base, repo, src, dst = sys.argv[1:]
types = "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json"
with urllib.request.urlopen(urllib.request.Request(f"{base}/v2/{repo}/manifests/{src}", headers={"Accept": types})) as r:
    kind = r.headers["Content-Type"]
    body = r.read()
put = urllib.request.Request(f"{base}/v2/{repo}/manifests/{dst}", data=body, method="PUT", headers={"Content-Type": kind})
urllib.request.urlopen(put).read()
)";
    auto r = runProcess({kPython3, "-c", script, "http://" + hostPort, repository, from, to});
    ASSERT_EQ(r.status, 0) << r.err;
}

ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The machine user makes a digest's content whole before root pulls it,
// with bytes of its own, or moves content root fetched to another digest's
// name: the pull fetches it again. Content a root pull fetched itself is
// taken as it is by the next pull of its digest.
TEST_F(StoreSwapTest, AsRootAPullTakesAsWholeOnlyContentItFetchedItself) {
    RegistryHarness registry;
    RootServerWithUser root("tesk-whole", "tesktake");
    ASSERT_TRUE(root.start());
    auto& [dir, user, h, images, tmp, base] = root;
    const std::string planted = "planted-by-the-machine-user";
    const std::string host = registry.hostPort();
    ASSERT_EQ(h.client({pushCall("Base_Image", host + "/tesk/whole:v1")}).status()["code"], "OK") << h.log();
    retag(host, "tesk/whole", "v1", "again");
    // The same layers under another digest.
    tagClaimingUsage(host, "tesk/whole", "v1", "other", 4096);
    const std::string digest = pullMarkers(host, "tesk/whole", "v1").first;
    const std::string otherDigest = pullMarkers(host, "tesk/whole", "other").first;
    ASSERT_EQ(pullMarkers(host, "tesk/whole", "again").first, digest);
    ASSERT_NE(otherDigest, digest);
    const fs::path repository = images / host / "tesk" / "whole";

    auto pullsTheRegistrysBytes = [&](const std::string& reference) {
        auto pulled = h.client({pullCall(host + "/tesk/whole:" + reference)});
        EXPECT_EQ(pulled.status()["code"], "OK") << pulled.status().dump() << h.log();
        const fs::path tag = repository / reference;
        EXPECT_TRUE(sameBytes(tag / "disk.img", base / "disk.img"));
        for (const char* file : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            EXPECT_EQ(readFile(tag / file).find(planted), std::string::npos) << file;
        }
    };

    {
        SCOPED_TRACE("whole content made first by the machine user");
        runAs(user,
              "mkdir -p \"$1\" && cd \"$1\" && cp \"$2/config.json\" \"$2/metadata.json\" \"$2/disk-aux.img\" . && "
              "cp \"$2/disk.img\" disk.img && printf '%s' \"$3\" | dd of=disk.img conv=notrunc status=none",
              {(repository / digest).string(), base.string(), planted});
        const ino_t made = inodeOf(repository / digest);
        ASSERT_NE(made, 0u);
        pullsTheRegistrysBytes("v1");
        EXPECT_NE(inodeOf(repository / digest), made);
    }
    const ino_t fetched = inodeOf(repository / digest);
    {
        SCOPED_TRACE("content root's own pull fetched");
        pullsTheRegistrysBytes("again");
        EXPECT_EQ(inodeOf(repository / digest), fetched) << "fetched again";
    }
    {
        SCOPED_TRACE("fetched content moved by the machine user to another digest's name");
        runAs(user, "mv \"$1\" \"$2\"", {(repository / digest).string(), (repository / otherDigest).string()});
        ASSERT_EQ(inodeOf(repository / otherDigest), fetched);
        pullsTheRegistrysBytes("other");
        EXPECT_NE(inodeOf(repository / otherDigest), fetched);
    }
    // Nothing a replaced or a filled content left stays beside them.
    for (const auto& entry : fs::directory_iterator(repository)) {
        EXPECT_EQ(entry.path().filename().string().find(".pull-"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(h.server().stop().status, 0);
}

}  // namespace
}  // namespace tesk::test
