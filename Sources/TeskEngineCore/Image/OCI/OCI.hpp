#pragma once

// OCI image records exchanged with registries: media types, descriptors,
// manifests, the legacy config, the disk layouts and the SHA-256 digest form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/SHA256.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

namespace OCI {

enum class MediaType {
    manifest,
    configJSONLegacy,
    imageArchiveLayer,
    configJSON,
    diskLayer,
    diskAux,
    metadataJSON,
    unknown,
};

// The raw media-type string of a case ("unknown" for unknown).
const std::string& rawValue(MediaType type);
// Exact, case-sensitive match of one of the eight raw values (including
// "unknown"); nullopt for any other string.
std::optional<MediaType> mediaTypeFromRawValue(std::string_view raw);
// The JSON reading rule: one of the seven real values, else unknown.
MediaType mediaTypeFromJSONString(std::string_view raw);

void to_json(nlohmann::json& j, MediaType type);
// Throws nlohmann::json::type_error when the value is not a string.
void from_json(const nlohmann::json& j, MediaType& type);

struct Descriptor {
    std::string digest;
    MediaType mediaType = MediaType::unknown;
    int64_t size = 0;
    std::optional<std::map<std::string, std::string>> annotations;

    bool operator==(const Descriptor&) const = default;
    nlohmann::json toJSON() const;
    static Descriptor fromJSON(const nlohmann::json& j);
};

struct Manifest {
    int64_t schemaVersion = 2;
    MediaType mediaType = MediaType::manifest;
    Descriptor config;
    std::vector<Descriptor> layers;
    std::map<std::string, std::string> annotations;

    bool operator==(const Manifest&) const = default;
    nlohmann::json toJSON() const;
    static Manifest fromJSON(const nlohmann::json& j);
    // Reads the bytes as JSON first; throws nlohmann's errors unchanged.
    static Manifest fromBytes(const std::vector<uint8_t>& bytes);

    // Sum of the sizes of the imageArchiveLayer layers; saturates instead of
    // overflowing on sizes a registry reports falsely.
    int64_t layersTotalSize() const;
};

struct LegacyImageConfig {
    std::string architecture;
    std::string os;

    bool operator==(const LegacyImageConfig&) const = default;
    nlohmann::json toJSON() const;
    static LegacyImageConfig fromJSON(const nlohmann::json& j);
};

enum class DiskFormat { archived, compressed };

namespace Reference {
inline constexpr const char* latest = "latest";
}

struct Digest {
    std::string value;  // "sha256:" + 64 lowercase hex digits

    static Digest forBytes(const uint8_t* data, size_t size);
    static Digest forBytes(const std::vector<uint8_t>& data) { return forBytes(data.data(), data.size()); }
    static Digest forBytes(std::string_view data) {
        return forBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    }
    // "sha256:" + 64 lowercase hex digits, nothing else.
    static bool isValid(std::string_view value);
};

// Incremental form of Digest::forBytes for streamed data.
class DigestBuilder {
public:
    void update(const uint8_t* data, size_t size) { hasher_.update(data, size); }
    // Ends the digest; the builder can be used again afterwards.
    Digest finish() { return Digest{"sha256:" + hasher_.finalizeHex()}; }

private:
    SHA256Hasher hasher_;
};

// Runs a record reader built on the shared strict readers; their error
// becomes the JSON library's own (out_of_range for a missing key, else
// type_error), the one kind of reading failure the OCI records report.
template <typename Read>
auto decodeRecord(Read&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const JSONDecodingError& e) {
        const nlohmann::json* none = nullptr;
        if (e.kind() == JSONDecodingError::Kind::keyNotFound) throw nlohmann::json::out_of_range::create(403, e.description(), none);
        throw nlohmann::json::type_error::create(302, e.description(), none);
    }
}

// The manifest writer: compact, keys sorted, every "/" escaped as "\/".
// Always the same bytes for the same manifest; these are the bytes pushed
// and digested.
struct Encoder {
    std::vector<uint8_t> encode(const Manifest& manifest) const;
    std::string encodeJSON(const nlohmann::json& value) const;
};
const Encoder& encoder();

}  // namespace OCI

// Manifest and layer annotations of the two disk layouts. The chunked
// layout's keys, then the archived layout's (the older name prefix).
namespace ImageAnnotation {
inline constexpr const char* diskLayerOffset = "com.brenlow.tesk-engine.disk.layer.offset";
inline constexpr const char* diskSizeFull = "com.brenlow.tesk-engine.disk-size.full";
inline constexpr const char* diskSizeUsage = "com.brenlow.tesk-engine.disk-size.usage";
inline constexpr const char* diskSizeCompressed = "com.brenlow.tesk-engine.disk-size.compressed";
inline constexpr const char* legacyDiskSizeFull = "com.brenlow.tesk-si.disk-size.full";
inline constexpr const char* legacyDiskSizeUsage = "com.brenlow.tesk-si.disk-size.usage";
inline constexpr const char* legacyDiskSizeArchived = "com.brenlow.tesk-si.disk-size.archived";
}  // namespace ImageAnnotation

class OCIError : public TeskEngineError {
public:
    enum class Kind { missingAnnotation, unknownMediaType, configTypeNotSupported };

    static OCIError missingAnnotation(std::string annotation) {
        return OCIError(Kind::missingAnnotation, std::move(annotation));
    }
    static OCIError unknownMediaType() { return OCIError(Kind::unknownMediaType, {}); }
    static OCIError configTypeNotSupported() { return OCIError(Kind::configTypeNotSupported, {}); }

    Kind kind() const { return kind_; }
    const std::string& annotation() const { return annotation_; }
    std::string errorMessage() const override;

private:
    OCIError(Kind kind, std::string annotation) : kind_(kind), annotation_(std::move(annotation)) {}
    Kind kind_;
    std::string annotation_;
};

}  // namespace tesk
