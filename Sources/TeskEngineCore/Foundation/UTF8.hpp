#pragma once

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
// Text that fails is never shown or logged as it stands.

#include <string>
#include <string_view>

namespace tesk {

bool isValidUTF8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD, for text that must go out whatever it holds.
std::string replacingInvalidUTF8(std::string_view text);
// The end of the text, at most `limit` bytes of it, cut at no continuation
// byte, so that a cut never splits a sequence of good text.
std::string_view utf8Tail(std::string_view text, size_t limit);

}  // namespace tesk
