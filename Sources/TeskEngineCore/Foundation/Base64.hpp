#pragma once

// Standard Base64 (the "+/" alphabet, "=" padding, no line breaks): the Data
// fields of the machine records, the machine metadata and the registry's
// Basic credential.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

std::string base64Encode(const std::vector<uint8_t>& bytes);
std::string base64Encode(std::string_view bytes);

// Strict: whole groups of four characters of the alphabet, "=" only as the
// last one or two characters, nothing else (no white space); nullopt
// otherwise. The empty text is the empty value.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
bool isBase64(std::string_view text);

}  // namespace tesk
