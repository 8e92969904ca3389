/*
 * Runs the probe's config command as a separate process under chosen environments and compares the
 * directories and socket path it prints as JSON with paths worked out here from the same
 * variables. One test covers the combinations that succeed and also looks on disk for the
 * directories the run had to make. The other puts a regular file where a parent directory is
 * needed and checks the error and what was left behind.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Integration/Foundation/ProbeSupport.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

// Every combination of the data home, the state home and the socket variable.
TEST(ConfigLayout, EnvironmentTableAcrossProcesses) {
    const std::optional<std::string> unset;
    struct Value {
        std::optional<std::string> raw;  // as set; "@" stands for the temporary root
        std::string name;
    };
    // Four data homes, two state homes and three sockets give 24 runs. Empty is kept apart from
    // unset because the expected paths differ.
    const std::vector<Value> dataHomes = {{unset, "unset"}, {"@/d", "absolute"}, {"", "empty"}, {"rel/d", "relative"}};
    const std::vector<Value> stateHomes = {{unset, "unset"}, {"@/s", "absolute"}};
    const std::vector<Value> sockets = {{unset, "unset"}, {"@/x.sock", "absolute"}, {"", "empty"}};

    for (const auto& data : dataHomes) {
        for (const auto& state : stateHomes) {
            for (const auto& sock : sockets) {
                SCOPED_TRACE("data " + data.name + ", state " + state.name + ", socket " + sock.name);
                // A new root for each run keeps directories made by an earlier combination from
                // satisfying the checks of a later one.
                TempDir root;
                const fs::path home = root / "home", cwd = root / "cwd";
                fs::create_directories(home);
                fs::create_directories(cwd);
                auto resolve = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
                    if (!v) return v;
                    return replaceAll(*v, "@", root.path().string());
                };
                EnvChanges env{{"HOME", home.string()}};
                if (data.raw) env["XDG_DATA_HOME"] = resolve(data.raw);
                if (state.raw) env["XDG_STATE_HOME"] = resolve(state.raw);
                if (sock.raw) env["TESK_ENGINE_SOCK"] = resolve(sock.raw);

                // An empty data home counts as the working directory and a relative one is taken
                // below it: "" gives cwd/tesk and "rel/d" gives cwd/rel/d/tesk. Only an unset one
                // falls back to HOME.
                fs::path dataHome = !data.raw ? home / ".local/share"
                                    : data.raw->empty() ? cwd
                                    : fs::path(*resolve(data.raw)).is_absolute() ? fs::path(*resolve(data.raw))
                                                                                  : cwd / *data.raw;
                fs::path stateHome = state.raw ? fs::path(*resolve(state.raw)) : home / ".local/state";
                // A socket variable that is set but empty is still taken as given, so socketPath
                // is expected to be an empty string, not the default below the data home.
                std::string socket = sock.raw ? *resolve(sock.raw) : (dataHome / "tesk/run/engine.sock").string();

                auto r = runProbe({"config"}, env, cwd);
                ASSERT_EQ(r.status, 0) << r.err;
                auto c = nlohmann::json::parse(r.out);
                // Whole objects are compared, so a missing or an extra key fails as well as a
                // wrong path.
                const nlohmann::json expected = {
                    {"teskDirURL", (dataHome / "tesk").string()},
                    {"dataDirURL", (dataHome / "tesk/data").string()},
                    {"imageDirURL", (dataHome / "tesk/image").string()},
                    {"ipswDirURL", (dataHome / "tesk/ipsw").string()},
                    {"tmpDirURL", (dataHome / "tesk/tmp").string()},
                    {"runDirURL", (dataHome / "tesk/run").string()},
                    {"logDirURL", (stateHome / "tesk/logs").string()},
                    {"vmLogDirURL", (stateHome / "tesk/logs/vm").string()},
                    {"socketPath", socket},
                };
                EXPECT_EQ(c, expected);
                for (const auto& [key, value] : c.items()) {
                    if (key != "socketPath") { EXPECT_TRUE(fs::is_directory(value.get<std::string>())) << key; }
                }
                // The socket's own folder is not made when it lies elsewhere.
                if (sock.raw && !sock.raw->empty()) { EXPECT_FALSE(fs::exists(*resolve(sock.raw))); }
            }
        }
    }
}

// A directory cannot be made below a regular file even by root, so both cases fail whoever runs
// the tests.
TEST(ConfigLayout, UncreatableDirectoryStopsTheProcess) {
    TempDir root;
    writeFile(root / "file", "not a folder");
    struct Case {
        std::string name;
        EnvChanges env;
        std::vector<std::string> mustExist, mustNotExist;
    } cases[] = {
        {"data home below a file",
         {{"XDG_DATA_HOME", (root / "file/d").string()}, {"XDG_STATE_HOME", (root / "s1").string()}},
         {},
         {(root / "s1").string()}},
        // The data folders come first; the failure at the logs leaves them.
        {"state home below a file",
         {{"XDG_DATA_HOME", (root / "d2").string()}, {"XDG_STATE_HOME", (root / "file/s").string()}},
         {(root / "d2/tesk/data").string(), (root / "d2/tesk/run").string()},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env["HOME"] = root.path().string();
        auto r = runProbe({"config"}, env);
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.out, "");
        // rfind from position 0 can match only at the start, which makes this a prefix test; the
        // count below then holds the message to one line.
        EXPECT_EQ(r.err.rfind("error creating data directories: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const auto& p : c.mustExist) EXPECT_TRUE(fs::is_directory(p)) << p;
        for (const auto& p : c.mustNotExist) EXPECT_FALSE(fs::exists(p)) << p;
    }
}

}  // namespace
}  // namespace tesk::test
