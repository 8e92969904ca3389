#pragma once

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
// Text that fails is never shown or logged as it stands.

#include <string_view>

namespace tesk {

bool isValidUTF8(std::string_view text);

}  // namespace tesk
