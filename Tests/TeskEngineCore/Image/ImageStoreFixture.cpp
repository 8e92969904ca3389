/*
 * Builds image bundles, tag links and machine directories as real files for the store tests. Image
 * files go through writeText, which makes missing parents and replaces old content, while a
 * machine goes through writeBundle.
 */
#include "ImageStoreFixture.hpp"

#include <fstream>
#include <sstream>

#include "Support/BundleFiles.hpp"
#include "TeskEngineCore/VM/ImageConfiguration.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

void ImageStoreTest::writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ImageStoreTest::readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ImageStoreTest::makeBundle(const fs::path& dir, const std::string& tagText, const std::string& skip) {
    fs::create_directories(dir);
    for (const char* name : {"config.json", "disk.img", "disk-aux.img", "metadata.json"}) {
        if (skip == name) continue;
        // Only config.json is a real encoded record. The others hold the tag text and their own
        // name, such as "x:disk.img", so a test can tell whose file it reads.
        writeText(dir / name, std::string(name) == "config.json" ? ImageConfiguration().encoded() : tagText + ":" + name);
    }
}

fs::path ImageStoreTest::makeTagged(const std::string& repo, const std::string& digest,
                                    const std::vector<std::string>& tags) {
    fs::path repository = imageDir() / repo;
    fs::path content = repository / digest;
    makeBundle(content, digest);
    for (const auto& tag : tags) {
        // Creating a link over an existing name would throw, so an old tag goes first. Removal
        // takes the link, not the content behind it, and does nothing if absent.
        fs::remove(repository / tag);
        fs::create_directory_symlink(content, repository / tag);
    }
    return content;
}

fs::path ImageStoreTest::makeMachine(const std::string& name) {
    const fs::path dir = dataDir() / name;
    BundleFiles files;
    files.config = VMRuntimeConfiguration(name, dir).encoded();
    files.metadata = "{\"hardwareModel\":\"\",\"machineIdentifier\":\"\"}";
    files.disk = std::nullopt;
    files.diskAux = "aux";
    return writeBundle(dir, files);
}

}  // namespace tesk::test
