#pragma once

// The short form of a digest that listings show: the algorithm prefix
// dropped and the first 12 hex digits kept, as image IDs are shown.

#include <string>

namespace tesk {

// Drops every "sha256:" and keeps the first 12 characters.
std::string shortenSHA(const std::string& digest);

}  // namespace tesk
