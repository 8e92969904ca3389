/*
 * Turns the image records into JSON and back, computes and checks their digests, and words the
 * record errors. One table of media-type strings serves both directions: records write through
 * rawValue() and read through from_json(). Reading runs inside decodeRecord(), so failures of the
 * strict readers come out as the JSON library's exceptions. Writing builds a JSON tree that the
 * encoder dumps to fixed bytes; any change to that output changes the digest of the same manifest.
 */
#include "TeskEngineCore/Image/OCI/OCI.hpp"

#include <array>
#include <limits>
#include <stdexcept>

namespace tesk {

namespace OCI {

namespace {

struct MediaTypeEntry {
    MediaType type;
    std::string raw;
};

// The unknown entry has to stay last, because rawValue() falls back to back() when nothing
// matches. A new media type needs a row here and a larger array size. The static table lives until
// program exit, so the references rawValue() returns stay valid.
const std::array<MediaTypeEntry, 8>& mediaTypeTable() {
    static const std::array<MediaTypeEntry, 8> table{{
        {MediaType::manifest, "application/vnd.oci.image.manifest.v1+json"},
        {MediaType::configJSONLegacy, "application/vnd.brenlow.tesk-si.image.config.v1+json"},
        {MediaType::imageArchiveLayer, "application/vnd.brenlow.tesk-si.image.layer.v1.aar+lz4"},
        {MediaType::configJSON, "application/vnd.brenlow.tesk-engine.image.config.v1+json"},
        {MediaType::diskLayer, "application/vnd.brenlow.tesk-engine.disk.layer.v1+lz4"},
        {MediaType::diskAux, "application/vnd.brenlow.tesk-engine.disk-aux.v1+img"},
        {MediaType::metadataJSON, "application/vnd.brenlow.tesk-engine.metadata.v1+json"},
        {MediaType::unknown, "unknown"},
    }};
    return table;
}

namespace R = JSONReader;

// OCI sizes and versions are integers: 1.0 is not taken for 1.
int64_t requiredInteger(const nlohmann::json& j, const char* key) {
    return R::requireInt64(j, key, R::Floats::rejected);
}

}  // namespace

const std::string& rawValue(MediaType type) {
    for (const auto& e : mediaTypeTable()) {
        if (e.type == type) return e.raw;
    }
    return mediaTypeTable().back().raw;
}

std::optional<MediaType> mediaTypeFromRawValue(std::string_view raw) {
    for (const auto& e : mediaTypeTable()) {
        if (e.raw == raw) return e.type;
    }
    return std::nullopt;
}

// A string without a row becomes unknown instead of an error, so a manifest with an unfamiliar
// layer type still reads. The original string is not kept: writing the record again yields
// "unknown", hence other bytes and another digest.
MediaType mediaTypeFromJSONString(std::string_view raw) {
    auto type = mediaTypeFromRawValue(raw);
    return type.value_or(MediaType::unknown);
}

void to_json(nlohmann::json& j, MediaType type) { j = rawValue(type); }

void from_json(const nlohmann::json& j, MediaType& type) {
    if (!j.is_string()) {
        throw nlohmann::json::type_error::create(302, std::string("media type must be a string, but is ") + j.type_name(), &j);
    }
    type = mediaTypeFromJSONString(j.get_ref<const std::string&>());
}

nlohmann::json Descriptor::toJSON() const {
    nlohmann::json j = nlohmann::json::object();
    j["digest"] = digest;
    j["mediaType"] = rawValue(mediaType);
    j["size"] = size;
    // The key is left out when annotations are absent, while a present but empty map writes {}.
    // operator== tells the two apart as well.
    if (annotations) {
        j["annotations"] = nlohmann::json::object();
        for (const auto& [k, v] : *annotations) j["annotations"][k] = v;
    }
    return j;
}

Descriptor Descriptor::fromJSON(const nlohmann::json& j) {
    return decodeRecord([&] {
        Descriptor d;
        d.digest = R::requireString(j, "digest");
        // from_json() throws the JSON library's type_error itself; decodeRecord() catches only
        // JSONDecodingError and lets it pass.
        from_json(R::require(j, "mediaType"), d.mediaType);
        d.size = requiredInteger(j, "size");
        if (const auto* annotations = R::optionalValue(j, "annotations"))
            d.annotations = R::stringMapValue(*annotations, "annotations");
        return d;
    });
}

nlohmann::json Manifest::toJSON() const {
    nlohmann::json j = nlohmann::json::object();
    j["schemaVersion"] = schemaVersion;
    j["mediaType"] = rawValue(mediaType);
    j["config"] = config.toJSON();
    j["layers"] = nlohmann::json::array();
    for (const auto& l : layers) j["layers"].push_back(l.toJSON());
    // Written even when empty, because fromJSON() requires the key, unlike the optional
    // annotations of a descriptor.
    j["annotations"] = nlohmann::json::object();
    for (const auto& [k, v] : annotations) j["annotations"][k] = v;
    return j;
}

Manifest Manifest::fromJSON(const nlohmann::json& j) {
    return decodeRecord([&] {
        Manifest m;
        m.schemaVersion = requiredInteger(j, "schemaVersion");
        from_json(R::require(j, "mediaType"), m.mediaType);
        m.config = Descriptor::fromJSON(R::require(j, "config"));
        // One bad layer fails the whole manifest. Its error was already converted by the inner
        // decodeRecord(), so the outer one passes it on unchanged.
        for (const auto& l : R::arrayValue(R::require(j, "layers"), "layers")) m.layers.push_back(Descriptor::fromJSON(l));
        m.annotations = R::stringMapValue(R::require(j, "annotations"), "annotations");
        return m;
    });
}

Manifest Manifest::fromBytes(const std::vector<uint8_t>& bytes) {
    return fromJSON(nlohmann::json::parse(bytes.begin(), bytes.end()));
}

int64_t Manifest::layersTotalSize() const {
    int64_t total = 0;
    for (const auto& l : layers) {
        if (l.mediaType != MediaType::imageArchiveLayer) continue;
        // The builtin stores the wrapped sum in total even when it reports overflow, so the branch
        // must overwrite it. Only operands of the same sign can overflow, so the sign of l.size
        // gives the direction: a total 10 below the maximum plus a size of 20 becomes the maximum.
        // Later layers are still added to the clamped value.
        if (__builtin_add_overflow(total, l.size, &total)) {
            total = l.size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
    }
    return total;
}

nlohmann::json LegacyImageConfig::toJSON() const { return {{"architecture", architecture}, {"os", os}}; }

LegacyImageConfig LegacyImageConfig::fromJSON(const nlohmann::json& j) {
    return decodeRecord([&] { return LegacyImageConfig{R::requireString(j, "architecture"), R::requireString(j, "os")}; });
}

Digest Digest::forBytes(const uint8_t* data, size_t size) {
    DigestBuilder b;
    b.update(data, size);
    return b.finish();
}

bool Digest::isValid(std::string_view value) {
    // 71 is the 7 characters of the prefix plus 64 digits. With the length settled first, the hex
    // check gets exactly 64 characters.
    if (value.size() != 71 || value.substr(0, 7) != "sha256:") return false;
    return isLowercaseHex(value.substr(7));
}

// dump() throws the library's type_error on a string that is not valid UTF-8, so encoding can fail
// on text taken from elsewhere.
std::string Encoder::encodeJSON(const nlohmann::json& value) const {
    // nlohmann's objects are sorted maps, so dump() sorts keys already.
    std::string compact = value.dump();
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    // A "/" in the dump can only appear inside a string: escape them all.
    for (char c : compact) {
        // "v1/disk" comes out as "v1\/disk". A JSON reader decodes both to the same text, so only
        // the bytes, and with them the digest, depend on this step.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::vector<uint8_t> Encoder::encode(const Manifest& manifest) const {
    auto s = encodeJSON(manifest.toJSON());
    return {s.begin(), s.end()};
}

const Encoder& encoder() {
    static const Encoder shared;
    return shared;
}

}  // namespace OCI

std::string OCIError::errorMessage() const {
    // With no default label, a compiler can warn about a kind that has no text; the empty string
    // below serves only such a value.
    switch (kind_) {
    case Kind::missingAnnotation: return "Missing annotation: " + annotation_;
    case Kind::unknownMediaType: return "Unknown media type";
    case Kind::configTypeNotSupported:
        return "The provided OCI image is not supported with the current version. Consider upgrading to a newer version";
    }
    return {};
}

}  // namespace tesk
