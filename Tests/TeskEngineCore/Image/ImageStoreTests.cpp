// Where the store puts a reference: repository, tag link, staging, content.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ImageStoreFixture.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;

class ImageStoreLocationTest : public ImageStoreTest {};

TEST_F(ImageStoreLocationTest, ReferencesLieBelowTheImageAndTemporaryDirectories) {
    struct Case {
        const char* reference;
        const char* repository;  // below the image directory, also below tmp for staging
        const char* tag;
        const char* writtenRepository;  // the server text as written
    };
    const Case cases[] = {
        {"registry.example.com:5000/org/img:v1", "registry.example.com:5000/org/img", "v1",
         "registry.example.com:5000/org/img"},
        {"host/img", "host/img", "latest", "host/img"},
        {"saved", "saved", "latest", "saved"},
        {"saved:other", "saved", "other", "saved"},
        // The parsed port, where a copy keeps the text.
        {"host:0080/img:v2", "host:80/img", "v2", "host:0080/img"},
        // No port a URL can hold: no server for the store, but for a copy.
        {"host:99999/img", "img", "latest", "host:99999/img"},
    };
    const ImageStore store = this->store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const ImageNameComponents reference(c.reference);
        const ImageStore::Location location = store.locate(reference);
        EXPECT_EQ(location.repository, imageDir() / c.repository);
        EXPECT_EQ(location.tag, imageDir() / c.repository / c.tag);
        EXPECT_EQ(location.staging, tmpDir() / c.repository);
        EXPECT_EQ(location.content("sha256:ab"), imageDir() / c.repository / "sha256:ab");
        EXPECT_EQ(location.staged("sha256:ab"), tmpDir() / c.repository / "sha256:ab");

        const ImageStore::Location written = store.locateAsWritten(reference);
        EXPECT_EQ(written.repository, imageDir() / c.writtenRepository);
        EXPECT_EQ(written.tag, imageDir() / c.writtenRepository / c.tag);
    }
    // A pull into another local name keeps the remote image's staging.
    const fs::path local = imageDir() / "mine";
    const ImageStore::Location into = store.locate(ImageNameComponents("host/img:v3"), local);
    EXPECT_EQ(into.repository, local);
    EXPECT_EQ(into.tag, local / "v3");
    EXPECT_EQ(into.staging, tmpDir() / "host/img");
}

TEST_F(ImageStoreLocationTest, EntryIsTheTagWhenItLeadsSomewhereElseTheRepository) {
    const ImageStore store = this->store();
    makeTagged("host/img", digest('a'), {"latest"});
    EXPECT_EQ(store.entry(store.locate(ImageNameComponents("host/img"))).baseURL, imageDir() / "host/img/latest");
    EXPECT_EQ(store.entry(store.locate(ImageNameComponents("host/img:gone"))).baseURL, imageDir() / "host/img");
    fs::create_directory_symlink(imageDir() / "nowhere", imageDir() / "host/img/dangling");
    EXPECT_EQ(store.entry(store.locate(ImageNameComponents("host/img:dangling"))).baseURL, imageDir() / "host/img");
}

}  // namespace
}  // namespace tesk::test
