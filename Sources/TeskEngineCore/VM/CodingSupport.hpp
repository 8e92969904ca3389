#pragma once

// What the machine and image records share to read and write themselves:
// the strict JSON readers, Base64, UUIDs and the file writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/Base64.hpp"
#include "TeskEngineCore/Foundation/JSONReader.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"

namespace tesk::coding {

// The records' readers are the shared strict ones.
using DecodingError = JSONDecodingError;
using JSONReader::boolValue;
using JSONReader::int64Value;
using JSONReader::optionalString;
using JSONReader::optionalValue;
using JSONReader::parseObject;
using JSONReader::require;
using JSONReader::requireBool;
using JSONReader::requireInt64;
using JSONReader::requireString;
using JSONReader::requireUInt64;
using JSONReader::stringValue;
using JSONReader::uint64Value;

// A Base64 string field (Data in the records); dataCorrupted when not Base64.
std::vector<uint8_t> base64Value(const nlohmann::json& value, const std::string& key);

// The records' Base64 is the shared strict one.
using tesk::base64Decode;
using tesk::base64Encode;

// A new random UUID in its 36-character upper-case text form.
std::string newUUIDString();

// Compact dump with sorted keys.
std::string encode(const nlohmann::json& value);

// Whole-file read of a bundle or image record (never through a link, never
// blocking), refused beyond `limit` bytes (BundleRecordLimit, of the
// record's kind); failures raise std::system_error naming the path.
std::string readFile(const std::filesystem::path& path, size_t limit);
// The record decoded from a file's bytes, or nothing when they are not of
// its form (Record::fromJSON raised a decoding error). It reads nothing: a
// caller that tries one form and then another reads the file once, so that
// a failed read is raised as it is instead of being taken for another form.
template <typename Record>
std::optional<Record> decodedAs(std::string_view bytes) {
    try {
        return Record::fromJSON(parseObject(bytes));
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// Writes over the file in place, keeping its inode (locks other processes
// hold on it stay valid): creates it when missing, truncates it to the new
// length after the write. Raises on any failure.
void writeInPlace(const std::filesystem::path& path, const std::string& bytes);
// Writes a temporary file beside the target and renames it into place, so
// that readers see either the old or the new content.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tesk::coding
