#include "TeskEngineCore/Foundation/ErrnoText.hpp"

#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/UTF8.hpp"

namespace tesk {

std::string errnoText() { return errnoText(errno); }

std::string errnoText(int errorNumber) {
    char buf[512];
    const char* text = strerror_r(errorNumber, buf, sizeof buf);
    std::string s = text ? text : "";
    if (s.empty() || !isValidUTF8(s)) return std::to_string(errorNumber);
    return s;
}

}  // namespace tesk
