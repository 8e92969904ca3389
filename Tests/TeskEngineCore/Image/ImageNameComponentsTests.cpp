/*
 * Checks how an image reference is split into server, name and tag, and how the pieces are joined
 * again into a base path or a store directory. One table holds texts that must parse with the
 * parts expected of them, another holds texts that the constructor must refuse by throwing. The
 * remaining tests cover very long names, a port too large for a URL, and the check of a single
 * name component.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "TeskEngineCore/Image/ImageNameComponents.hpp"

using tesk::ImageNameComponents;
using tesk::ImageNameError;

namespace {

// An empty server means the whole path belongs to the name: "my_host/img" keeps its first part
// there because of the underscore, while "org/myimage" gives up "org" as server.
struct Accepted {
    std::string text;
    std::optional<std::string> server;
    std::string name, reference, basePath;
};

TEST(ImageNameComponents, AcceptedReferencesSplitIntoTheirParts) {
    const Accepted cases[] = {
        {"myimage", std::nullopt, "myimage", "latest", "myimage"},
        {"myimage:1.0", std::nullopt, "myimage", "1.0", "myimage"},
        {"org/myimage", "org", "myimage", "latest", "org/myimage"},
        {"org/team/myimage:stable", "org", "team/myimage", "stable", "org/team/myimage"},
        {"localhost:5000/myimage", "localhost:5000", "myimage", "latest", "localhost:5000/myimage"},
        {"1.2.3.4:5000/x/y:z", "1.2.3.4:5000", "x/y", "z", "1.2.3.4:5000/x/y"},
        {"my_host/img", std::nullopt, "my_host/img", "latest", "my_host/img"},
        {"a/b/c", "a", "b/c", "latest", "a/b/c"},
        {"a__b", std::nullopt, "a__b", "latest", "a__b"},
        {"a---b", std::nullopt, "a---b", "latest", "a---b"},
        {"a.b", std::nullopt, "a.b", "latest", "a.b"},
        {"Org/img", "Org", "img", "latest", "Org/img"},
        {"my-host.example.com/a_b/c-d:_x", "my-host.example.com", "a_b/c-d", "_x",
         "my-host.example.com/a_b/c-d"},
        // The port is rendered from its number.
        {"host:005000/img", "host:005000", "img", "latest", "host:5000/img"},
        {"img:" + std::string(128, 't'), std::nullopt, "img", std::string(128, 't'), "img"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ImageNameComponents parsed(c.text);
        EXPECT_EQ(parsed.server, c.server);
        EXPECT_EQ(parsed.serverURL.has_value(), c.server.has_value());
        if (c.server) {
            EXPECT_EQ(*parsed.serverURL, "https://" + *c.server);
        }
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.reference, c.reference);
        EXPECT_EQ(parsed.basePath(), c.basePath);
    }
}

TEST(ImageNameComponents, RejectedTextsNameThemselvesInTheError) {
    // Tag length is tested on both sides of its limit: 129 characters fail here, 128 pass above.
    const std::string rejected[] = {
        "MyImage", "org/Img", "myimage:", "myimage@sha256:abc", "a___b", ".a", "a.", "-a/b", "a-/b",
        "host:abc/img", "a/b:c/d", "a//b", "a/b/", "/a", "img:" + std::string(129, 't'), "img:.tag",
        "img:-tag", "", "a:b:c", "a..b", "a._b", "host:/img", "ho_st:5000/img",
    };
    for (const auto& text : rejected) {
        SCOPED_TRACE(text);
        try {
            ImageNameComponents parsed(text);
            // Records the failure without leaving the loop, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "accepted, name " << parsed.name;
        } catch (const ImageNameError& error) {
            EXPECT_EQ(error.errorMessage(), "Invalid image name: " + text);
            EXPECT_STREQ(error.what(), ("Invalid image name: " + text).c_str());
        }
    }
}

TEST(ImageNameComponents, LongNamesParseWithoutRecursion) {
    // A backtracking engine recursing per character would overflow here.
    std::string name;
    // Each round ends in a dash, which needs a letter or digit after it; the "c" supplies the last
    // one, for 600001 characters in all.
    for (int i = 0; i < 200000; ++i) name += "ab-";
    name += "c";
    ImageNameComponents parsed("host/" + name + "/x:tag");
    EXPECT_EQ(parsed.name, name + "/x");

    // Only the final character is wrong, so the refusal comes after the long valid run.
    std::string bad = name + "_";
    EXPECT_THROW(ImageNameComponents{bad}, ImageNameError);
}

// Ports end at 65535. With 70000 the text still parses and the server is kept, but the base path
// loses the host as well.
TEST(ImageNameComponents, PortBeyondRangeHasNoServerURL) {
    ImageNameComponents parsed("host:70000/img");
    EXPECT_EQ(parsed.server, "host:70000");
    EXPECT_FALSE(parsed.serverURL);
    EXPECT_EQ(parsed.basePath(), "img");
}

TEST(ImageNameComponents, NameMatchIsOneComponentAndDeriveJoinsBelowTheBase) {
    EXPECT_STREQ(ImageNameComponents::nameMatch, "[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*");
    EXPECT_TRUE(ImageNameComponents::isValidNameComponent("a-b_c"));
    EXPECT_FALSE(ImageNameComponents::isValidNameComponent("a/b"));
    EXPECT_EQ(ImageNameComponents::deriveImageURL("localhost:5000/org/img", "/data/images"),
              std::filesystem::path("/data/images/localhost:5000/org/img"));
}

}  // namespace
