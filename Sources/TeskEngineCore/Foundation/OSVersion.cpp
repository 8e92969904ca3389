/*
 * Reads the text before the first dot as a signed 64-bit number. Every failure gives 0, so a
 * caller cannot tell a real 0 from bad text.
 */
#include "TeskEngineCore/Foundation/OSVersion.hpp"

#include <charconv>
#include <cstdint>

namespace tesk {

int64_t getOSMajorVersion(const std::string& version) {
    std::string part = version.substr(0, version.find('.'));
    if (part.empty()) return 0;
    const char* begin = part.data();
    const char* end = part.data() + part.size();
    bool negative = false;
    if (*begin == '+' || *begin == '-') {
        negative = *begin == '-';
        ++begin;
    }
    if (begin == end) return 0;
    // Read the magnitude unsigned so that the most negative value still fits.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(begin, end, magnitude);
    // The digits must reach the end of the part, so "14beta" gives 0, not 14.
    if (ec != std::errc() || ptr != end) return 0;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
        // The magnitude of INT64_MIN is one above INT64_MAX, so it cannot come from negating an
        // int64_t.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return 0;
    return static_cast<int64_t>(magnitude);
}

}  // namespace tesk
