#pragma once

// The version that `--version` and `info` print; nothing reads it at run
// time otherwise.

namespace tesk::cli {

// The program's version, a literal kept by hand with each release.
inline constexpr const char* buildVersion = "0.9.0-5e2b7a1c";

}  // namespace tesk::cli
