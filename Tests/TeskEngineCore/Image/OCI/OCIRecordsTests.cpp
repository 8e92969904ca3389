// OCI records: media types, descriptors, manifests, the manifest writer and
// the digest form.

#include <gtest/gtest.h>

#include "TeskEngineCore/Image/OCI/OCI.hpp"

namespace tesk {
namespace {

using nlohmann::json;

// Each pair in the table is checked in four directions: enum to string, string to enum, JSON to
// enum and enum to JSON. A spelling changed on one side only therefore fails under its own trace.
TEST(OCIMediaType, RawValuesAndReading) {
    const std::vector<std::pair<OCI::MediaType, std::string>> table = {
        {OCI::MediaType::manifest, "application/vnd.oci.image.manifest.v1+json"},
        {OCI::MediaType::configJSONLegacy, "application/vnd.brenlow.tesk-si.image.config.v1+json"},
        {OCI::MediaType::imageArchiveLayer, "application/vnd.brenlow.tesk-si.image.layer.v1.aar+lz4"},
        {OCI::MediaType::configJSON, "application/vnd.brenlow.tesk-engine.image.config.v1+json"},
        {OCI::MediaType::diskLayer, "application/vnd.brenlow.tesk-engine.disk.layer.v1+lz4"},
        {OCI::MediaType::diskAux, "application/vnd.brenlow.tesk-engine.disk-aux.v1+img"},
        {OCI::MediaType::metadataJSON, "application/vnd.brenlow.tesk-engine.metadata.v1+json"},
        {OCI::MediaType::unknown, "unknown"},
    };
    for (const auto& [type, raw] : table) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(OCI::rawValue(type), raw);
        EXPECT_EQ(OCI::mediaTypeFromRawValue(raw), type);
        EXPECT_EQ(json(raw).get<OCI::MediaType>(), type);
        EXPECT_EQ(json(type), json(raw));
    }
    // The direct lookup reports a miss as nullopt and is case sensitive, so `OCI` in capitals does
    // not match `oci`.
    EXPECT_EQ(OCI::mediaTypeFromRawValue(""), std::nullopt);
    EXPECT_EQ(OCI::mediaTypeFromRawValue("application/vnd.OCI.image.manifest.v1+json"), std::nullopt);
    // Reading from JSON is more lenient than the lookup: a string outside the table becomes
    // `unknown`, so a manifest with a foreign layer type can still be read.
    for (const std::string other : {"", "application/vnd.OCI.image.manifest.v1+json",
                                    "application/vnd.oci.image.layer.v1.tar+gzip"}) {
        EXPECT_EQ(json(other).get<OCI::MediaType>(), OCI::MediaType::unknown);
    }
    // The leniency covers strings; a value of another JSON type still throws.
    EXPECT_THROW(json(5).get<OCI::MediaType>(), json::exception);
}

// The three layers differ on purpose: sizes 100, 7 and 50, a type outside the enum in the middle,
// and annotations that are empty, absent and filled. The tests below rely on these differences.
const char* kManifest = R"({
  "schemaVersion": 2,
  "mediaType": "application/vnd.oci.image.manifest.v1+json",
  "config": {"digest": "sha256:aa", "mediaType": "application/vnd.brenlow.tesk-si.image.config.v1+json", "size": 10},
  "layers": [
    {"digest": "sha256:bb", "mediaType": "application/vnd.brenlow.tesk-si.image.layer.v1.aar+lz4", "size": 100,
     "annotations": {}},
    {"digest": "sha256:cc", "mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "size": 7},
    {"digest": "sha256:dd", "mediaType": "application/vnd.brenlow.tesk-si.image.layer.v1.aar+lz4", "size": 50,
     "annotations": {"k": "v"}, "extra": true}
  ],
  "annotations": {"org.example": "x"},
  "unknownKey": 1
})";

TEST(OCIManifest, ReadsAndWritesBack) {
    auto m = OCI::Manifest::fromJSON(json::parse(kManifest));
    EXPECT_EQ(m.layers.size(), 3u);
    EXPECT_EQ(m.layers[1].mediaType, OCI::MediaType::unknown);
    // 150 is 100 + 50. The gzip layer of 7 bytes reads as `unknown` and is left out of the sum.
    EXPECT_EQ(m.layersTotalSize(), 150);
    auto out = m.toJSON();
    // Absent annotations stay absent, empty ones stay empty objects.
    EXPECT_FALSE(out["config"].contains("annotations"));
    EXPECT_EQ(out["layers"][0]["annotations"], json::object());
    EXPECT_FALSE(out["layers"][1].contains("annotations"));
    // The foreign type's own string is not kept, so writing a manifest that was read does not
    // reproduce the source text for such a layer.
    EXPECT_EQ(out["layers"][1]["mediaType"], "unknown");
    EXPECT_FALSE(out.contains("unknownKey"));
    // The records still compare equal, because the written "unknown" reads back as `unknown`.
    EXPECT_EQ(OCI::Manifest::fromJSON(out), m);

    OCI::Manifest chunked;
    // A disk layer adds nothing to the total: one of 1000 bytes gives 0.
    chunked.layers = {{"sha256:ee", OCI::MediaType::diskLayer, 1000, std::map<std::string, std::string>{}}};
    EXPECT_EQ(chunked.layersTotalSize(), 0);
    OCI::Manifest absurd;
    absurd.layers = {{"a", OCI::MediaType::imageArchiveLayer, INT64_MAX, std::nullopt},
                     {"b", OCI::MediaType::imageArchiveLayer, INT64_MAX, std::nullopt}};
    // Adding two INT64_MAX sizes would overflow a signed integer, which is undefined behaviour in
    // C++. The total stops at the maximum instead.
    EXPECT_EQ(absurd.layersTotalSize(), INT64_MAX);
}

TEST(OCIManifest, ReadingFailures) {
    // Each case copies the valid document and breaks one thing, so a throw can be traced to that
    // change.
    auto base = json::parse(kManifest);
    std::vector<std::pair<std::string, json>> cases;
    // Annotations are optional on a descriptor but required on the manifest itself, where an empty
    // object is enough, as the check after the loop shows.
    auto without = base;
    without.erase("annotations");
    cases.emplace_back("no annotations", without);
    // A fraction must be refused; a plain numeric conversion would quietly turn 1.5 into 1.
    auto fractional = base;
    fractional["layers"][0]["size"] = 1.5;
    cases.emplace_back("fractional size", fractional);
    auto numericDigest = base;
    numericDigest["config"]["digest"] = 5;
    cases.emplace_back("numeric digest", numericDigest);
    auto noMediaType = base;
    noMediaType["config"].erase("mediaType");
    cases.emplace_back("descriptor without media type", noMediaType);
    auto layersObject = base;
    layersObject["layers"] = json::object();
    cases.emplace_back("layers not a list", layersObject);
    // UINT64_MAX does not fit int64_t, and an unchecked conversion would wrap it to -1, so the
    // reader has to test the range.
    auto hugeSize = base;
    hugeSize["config"]["size"] = UINT64_MAX;
    cases.emplace_back("size beyond 64-bit signed", hugeSize);
    for (const auto& [what, j] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(OCI::Manifest::fromJSON(j), json::exception);
    }
    auto empty = base;
    empty["annotations"] = json::object();
    EXPECT_TRUE(OCI::Manifest::fromJSON(empty).annotations.empty());
    // Broken syntax raises the same exception family as a wrong shape, so a caller can handle both
    // with one catch.
    EXPECT_THROW(OCI::Manifest::fromBytes({'{'}), json::exception);
}

// The exact bytes matter because a registry identifies a manifest by the digest of its bytes;
// another key order or spacing would give another digest.
TEST(OCIManifest, EncoderIsCompactSortedAndEscapesSlashes) {
    OCI::Manifest m;
    m.config = {"sha256:aa", OCI::MediaType::configJSON, 2, std::nullopt};
    m.layers = {{"sha256:bb", OCI::MediaType::diskLayer, 3, std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}}};
    auto bytes = OCI::encoder().encode(m);
    std::string s(bytes.begin(), bytes.end());
    // The config's nullopt annotations leave no key, while the manifest's empty map is written as
    // `{}`. The backslashes sit in raw strings, so they are really part of the output.
    EXPECT_EQ(s,
              R"({"annotations":{},"config":{"digest":"sha256:aa","mediaType":"application\/vnd.brenlow.tesk-engine.image.config.v1+json","size":2},)"
              R"("layers":[{"annotations":{"a":"2","z":"1"},"digest":"sha256:bb","mediaType":"application\/vnd.brenlow.tesk-engine.disk.layer.v1+lz4","size":3}],)"
              R"("mediaType":"application\/vnd.oci.image.manifest.v1+json","schemaVersion":2})");
    EXPECT_EQ(OCI::encoder().encode(m), bytes);
    // `\/` is a legal JSON escape for `/`, so the media types read back unchanged.
    EXPECT_EQ(OCI::Manifest::fromBytes(bytes), m);
}

TEST(OCIRecords, LegacyConfigAndDigests) {
    // The extra key `x` is dropped on reading, while a missing `architecture` is an error.
    auto legacy = OCI::LegacyImageConfig::fromJSON(json::parse(R"({"architecture":"arm64","os":"darwin","x":1})"));
    EXPECT_EQ(legacy.toJSON(), json::parse(R"({"architecture":"arm64","os":"darwin"})"));
    EXPECT_THROW(OCI::LegacyImageConfig::fromJSON(json::parse(R"({"os":"darwin"})")), json::exception);

    // Empty input is valid and has a digest of its own: the prefix `sha256:` and 64 lowercase hex
    // digits.
    EXPECT_EQ(OCI::Digest::forBytes(std::string()).value,
              "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(OCI::Digest::forBytes(std::string("abc")).value,
              "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The split into updates must not affect the result: "a" followed by "bc" hashes like "abc".
    OCI::DigestBuilder b;
    b.update(reinterpret_cast<const uint8_t*>("a"), 1);
    b.update(reinterpret_cast<const uint8_t*>("bc"), 2);
    EXPECT_EQ(b.finish().value, OCI::Digest::forBytes(std::string("abc")).value);
    EXPECT_TRUE(OCI::Digest::isValid(OCI::Digest::forBytes(std::string("x")).value));
    // This is the digest of empty input in capitals. Prefix and length are right, so the letter
    // case alone makes it invalid.
    EXPECT_FALSE(OCI::Digest::isValid("sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));

    EXPECT_EQ(OCIError::missingAnnotation("k").errorMessage(), "Missing annotation: k");
    EXPECT_EQ(OCIError::unknownMediaType().errorMessage(), "Unknown media type");
    EXPECT_STREQ(OCIError::configTypeNotSupported().what(),
                 "The provided OCI image is not supported with the current version. Consider upgrading to a newer version");
}

}  // namespace
}  // namespace tesk
