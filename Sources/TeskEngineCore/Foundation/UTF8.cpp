/*
 * Decodes one sequence at a time from its lead byte and then checks the decoded value. Validation
 * and repair both walk the text with this one test, so they agree on what is well formed.
 * utf8Tail() looks at continuation bits alone.
 */
#include "TeskEngineCore/Foundation/UTF8.hpp"

#include <cstdint>

namespace tesk {

namespace {

// The length of the well-formed sequence that starts at i, 0 when none does.
size_t sequenceLength(std::string_view s, size_t i) {
    const size_t n = s.size();
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07;
    } else {
        return 0;  // a continuation byte first, or 0xF8 and above
    }
    if (n - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = sequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = sequenceLength(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // One byte is skipped, not the failed sequence: E2 82 41 becomes two U+FFFD and then
            // "A".
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view utf8Tail(std::string_view s, size_t limit) {
    if (s.size() <= limit) return s;
    // The cut moves forward, never back, to stay within the limit: C3 A9 with limit 1 gives an
    // empty view.
    size_t start = s.size() - limit;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    return s.substr(start);
}

}  // namespace tesk
