#include "Support/EngineLayout.hpp"
#include "VMTestSupport.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::vmtest {

namespace fs = std::filesystem;

namespace {
// Set before main, so that the first use of the configuration sees it.
struct Homes {
    test::TempDir dir{"tesk-vm-model"};
    Homes() {
        ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
        ::unsetenv("TESK_ENGINE_SOCK");
    }
};
Homes homes;
}  // namespace

fs::path dataDir() { return test::engineLayout().dataDirURL; }

fs::path fixture(const std::string& name) { return fs::path(TESK_SOURCE_DIR) / "Tests/TeskEngineCore/VM/Fixtures" / name; }

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

fs::path makeBundle(const std::string& name, const std::string& configText, const std::string& metadataText) {
    fs::path dir = dataDir() / name;
    fs::create_directories(dir);
    writeText(dir / "config.json", configText);
    writeText(dir / "disk.img", "");
    writeText(dir / "disk-aux.img", "");
    if (!metadataText.empty()) writeText(dir / "metadata.json", metadataText);
    return dir;
}

fs::path makeFixtureBundle(const std::string& name) {
    return makeBundle(name, readText(fixture("config.json")), readText(fixture("metadata.json")));
}

void VMTest::SetUp() {
    for (const auto& dir : {test::engineLayout().dataDirURL, test::engineLayout().runDirURL}) {
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
}

}  // namespace tesk::vmtest
