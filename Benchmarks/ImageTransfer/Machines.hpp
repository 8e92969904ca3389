#pragma once

// A machine run from a pulled image with a build's CLI, through the build's
// server, timed until the machine runs, then stopped and deleted. For the
// rounds that time a machine's start right after its image's pull.

#include <string>

#include "ImageTransfer/Setup.hpp"

namespace imagebench {

// `vm run <name> --image <reference> -d` until the machine is running, as
// its list shows it; failed when the command failed or the machine never
// ran. The machine is stopped and deleted after.
RunResult runMachine(const Build& b, const std::string& reference, const std::string& name);

}  // namespace imagebench
