/*
 * Gives the machine-model tests their directories, text helpers and bundle builders. A static
 * object points the data and state home variables into a temporary directory before main runs, so
 * the layout behind dataDir() resolves there. The builders write bundles below dataDir(), and
 * SetUp() clears them away again before the next test.
 */
#include "Support/EngineLayout.hpp"
#include "VMTestSupport.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Support/BundleFiles.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

namespace tesk::vmtest {

namespace fs = std::filesystem;

namespace {
// Set before main, so that the first use of the configuration sees it.
struct Homes {
    // Declared as a member so that it exists before the constructor body takes paths from it, and
    // stays until the program's static objects are destroyed.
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

fs::path fixture(const std::string& name) { return test::recordFixture(name); }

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
    test::BundleFiles files;
    files.config = configText;
    // An empty text counts as no metadata: the field keeps its default instead of becoming an
    // empty file's content.
    if (!metadataText.empty()) files.metadata = metadataText;
    return test::writeBundle(dataDir() / name, files);
}

fs::path makeFixtureBundle(const std::string& name) {
    return makeBundle(name, readText(fixture("config.json")), readText(fixture("metadata.json")));
}

void VMTest::SetUp() {
    // Only the entries are removed, the two directories stay. Both must already exist, since
    // directory_iterator throws on a missing one.
    for (const auto& dir : {test::engineLayout().dataDirURL, test::engineLayout().runDirURL}) {
        for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
}

}  // namespace tesk::vmtest
