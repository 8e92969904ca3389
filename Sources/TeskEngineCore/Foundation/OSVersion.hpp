#pragma once

// The major number of an operating-system version text such as a guest
// reports it ("14.4.1"), for the decisions that depend on the guest's
// release.

#include <cstdint>
#include <string>

namespace tesk {

// Leading number of "14.4.1" -> 14; 0 when missing, not a number or too large.
int64_t getOSMajorVersion(const std::string& version);

}  // namespace tesk
