#pragma once

// The files of a machine's bundle or of a stored image, as the tests lay
// them down before the code under test reads them: the fixture records and
// disks of a few bytes, or what a test sets instead.

#include <filesystem>
#include <optional>
#include <string>

namespace tesk::test {

// A record the tests start from (config.json, metadata.json,
// image-config.json, the legacy forms).
std::filesystem::path recordFixture(const std::string& name);

// Each file is written when set; by default a machine's bundle of the
// fixture records and two empty disks.
struct BundleFiles {
    std::optional<std::string> config;
    std::optional<std::string> metadata;
    std::optional<std::string> disk = std::string();
    std::optional<std::string> diskAux = std::string();

    static BundleFiles machine();
    // A stored image: the image record and a disk with some bytes.
    static BundleFiles image();
};

// Creates the directory and writes the files; returns the directory.
std::filesystem::path writeBundle(const std::filesystem::path& dir, const BundleFiles& files = BundleFiles::machine());

}  // namespace tesk::test
