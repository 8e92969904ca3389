/*
 * Builds sets of bundle files from the fixture records and writes them into a directory for the
 * tests.
 */
#include "Support/BundleFiles.hpp"

#include "Support/TestSupport.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

fs::path recordFixture(const std::string& name) { return sourceDir() / "Tests/TeskEngineCore/VM/Fixtures" / name; }

BundleFiles BundleFiles::machine() {
    BundleFiles files;
    files.config = readFile(recordFixture("config.json"));
    files.metadata = readFile(recordFixture("metadata.json"));
    return files;
}

BundleFiles BundleFiles::image() {
    BundleFiles files;
    files.config = readFile(recordFixture("image-config.json"));
    files.metadata = readFile(recordFixture("metadata.json"));
    files.disk = std::string(4096, 'd');
    files.diskAux = "aux";
    return files;
}

fs::path writeBundle(const fs::path& dir, const BundleFiles& files) {
    fs::create_directories(dir);
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"config.json", &files.config},
        {"metadata.json", &files.metadata},
        {"disk.img", &files.disk},
        {"disk-aux.img", &files.diskAux},
    };
    for (const auto& [name, text] : named) {
        // Tests whether the optional is set, not whether the text is empty: an empty string, as
        // the default disks have, makes an empty file, while nullopt writes none and leaves a file
        // already there as it was.
        if (*text) writeFile(dir / name, **text);
    }
    return dir;
}

}  // namespace tesk::test
