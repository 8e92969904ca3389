/*
 * Strips the prefix until none is left, even one joined by an erase, then cuts the rest.
 */
#include "TeskEngineCore/Foundation/DigestText.hpp"

namespace tesk {

std::string shortenSHA(const std::string& digest) {
    static const std::string prefix = "sha256:";
    std::string s = digest;
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
    return s.substr(0, 12);
}

}  // namespace tesk
