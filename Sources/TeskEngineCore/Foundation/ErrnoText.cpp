/*
 * Looks up an errno's text and falls back to its digits; the overload without arguments must run
 * before another call changes errno.
 */
#include "TeskEngineCore/Foundation/ErrnoText.hpp"

#include <cerrno>

#include "Platform/Posix/SystemCalls.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk {

std::string errnoText() { return errnoText(errno); }

std::string errnoText(int errorNumber) {
    std::string s = platform::errnoText(errorNumber);
    if (!isValidUTF8(s)) return std::to_string(errorNumber);
    return s;
}

}  // namespace tesk
