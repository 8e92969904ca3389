// A root server with a machine user, against the user swapping a directory
// it owns in the store for a link to a decoy of root's while the engine
// works: every root operation that touches a directory the user can write,
// many times over. The decoy never changes, nothing is made outside the
// store, no call hangs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "MachineFixture.hpp"
#include "Support/BundleFiles.hpp"
#include "Support/RegistryHarness.hpp"
#include "Support/SwapLoop.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json timed(json call) {
    call["timeout"] = 30;
    return call;
}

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

json pushCall(const std::string& local, const std::string& remote) {
    return timed(call("/ImageService/Push", "ImagePushRequest", "ImagePushResponse",
                      {{"localName", local}, {"remoteName", remote}, {"insecure", true}}, true));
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

TEST(StoreSwapTest, AsRootNoOperationReachesThroughASwappedDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    TempDir dir("tesk-swap");
    ::chmod(dir.path().c_str(), 0755);
    SystemUser user("teskswap");
    ASSERT_TRUE(user.ok());
    RegistryHarness registry;
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                  {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"},
                                  {"TESK_ENGINE_STOP_TIMEOUT", "1"}});
    ASSERT_TRUE(h.start()) << h.log();
    const fs::path images = h.server().imageDir();
    const fs::path tmp = h.server().tmpDir();
    const fs::path fixtures = sourceDir() / "Tests/TeskEngineCore/VM/Fixtures";
    const fs::path base = images / "Base_Image";
    writeBundle(base, BundleFiles::image());
    // Images in the store are the machine user's, as the server makes them.
    runProcess({"chown", "-R", user.name() + ":", base.string()});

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
    auto pushed = h.client(pushes);
    EXPECT_EQ(statuses(pushed), (std::map<std::string, int>{{"OK", kPulls}})) << h.log();
    auto firstPull = h.client({pullCall(repository + ":v0")});
    ASSERT_EQ(firstPull.status()["code"], "OK") << firstPull.status().dump();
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
        fs::path planted;
        // One round of the operation, many calls; the loop runs meanwhile.
        std::function<void(const PlantedSwap&)> round;
    };
    const fs::path importLock = ImageArchive::importStagingDirectory(tmp, images / "imported");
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
TEST(StoreSwapTest, AsRootAPullTrustsNoStagingTheMachineUserMadeOrSwapped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the machine user";
    TempDir dir("tesk-stage");
    ::chmod(dir.path().c_str(), 0755);
    SystemUser user("teskstag");
    ASSERT_TRUE(user.ok());
    RegistryHarness registry;
    MachineHarness h(dir.path(), {{"TESK_ENGINE_VIRTUAL_MACHINE_USER", user.name()},
                                  {"TESK_ENGINE_VIRTUAL_MACHINE_START_TIMEOUT", "3"},
                                  {"TESK_ENGINE_STOP_TIMEOUT", "1"}});
    ASSERT_TRUE(h.start()) << h.log();
    const fs::path images = h.server().imageDir();
    const fs::path tmp = h.server().tmpDir();
    const fs::path base = images / "Base_Image";
    writeBundle(base, BundleFiles::image());
    // The store's images are the machine user's, as a root server leaves them.
    ASSERT_EQ(runProcess({"chown", "-R", std::to_string(user.uid()) + ":" + std::to_string(user.gid()), base.string()}).status, 0);
    const std::string planted = "planted-by-the-machine-user";

    const fs::path outside = dir / "outside";
    Decoy decoy(outside / "decoy");
    for (const char* file : {"disk.img", "image.aar", "config.json", "metadata.json", "disk-aux.img"}) {
        writeFile(decoy.path() / file, planted + std::string(8192, 'r'));
        ::chmod((decoy.path() / file).c_str(), 0600);
    }
    const std::string before = treeFingerprint(outside);

    struct Row {
        const char* name;
        bool archive;
        bool link;
    };
    const Row rows[] = {
        {"chunked pull, staging made first by the machine user", false, false},
        {"chunked pull, staging swapped for a link", false, true},
        {"archived pull, staging made first by the machine user", true, false},
        {"archived pull, staging swapped for a link", true, true},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "stage" + std::to_string(index++);
        const std::string remote = registry.hostPort() + "/tesk/" + name + ":v1";
        json push = pushCall("Base_Image", remote);
        push["request"]["archive"] = row.archive;
        ASSERT_EQ(h.client({push}).status()["code"], "OK") << h.log();
        auto [digest, markers] = pullMarkers(registry.hostPort(), "tesk/" + name, "v1");
        ASSERT_FALSE(digest.empty());
        const fs::path staging = tmp / registry.hostPort() / "tesk" / name / digest;
        // The user plants before the server has made any of the chain, as
        // it could for any host the server has not pulled from yet; once the
        // server made it, the user cannot write there at all.
        fs::remove_all(tmp / registry.hostPort());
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
        EXPECT_EQ(pulled.status()["code"], "OK") << pulled.status().dump() << h.log();
        const fs::path tag = images / registry.hostPort() / "tesk" / name / "v1";
        EXPECT_EQ(readFile(tag / "disk.img"), readFile(base / "disk.img"));
        for (const char* file : {"config.json", "metadata.json", "disk-aux.img", "disk.img"}) {
            EXPECT_EQ(readFile(tag / file).find(planted), std::string::npos) << file;
        }
        EXPECT_EQ(treeFingerprint(outside), before) << "the decoy changed";
    }
    EXPECT_EQ(h.server().stop().status, 0);
}

}  // namespace
}  // namespace tesk::test
