#pragma once

// Texts carried as gRPC metadata values, which allow printable ASCII only:
// every byte outside 0x20-0x7E, and "%" itself, becomes %XX (upper-case
// hex), so a plain ASCII text stays as it is and any text, paths in other
// scripts included, comes back byte for byte.

#include <string>
#include <string_view>

namespace tesk {

std::string percentEncodedMetadataValue(std::string_view text);
// The inverse; a "%" not followed by two hex digits stays as it is.
std::string percentDecodedMetadataValue(std::string_view text);

}  // namespace tesk
