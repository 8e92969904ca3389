#pragma once

// The transfers and a machine's start timed per build, condition and
// round (after a sync, after other work's writes, with every processor
// busy) and printed as medians. For main's --conditions; it drops the
// caches of the whole machine, so root only.

#include <filesystem>
#include <vector>

#include "ImageTransfer/Setup.hpp"

namespace imagebench {

// Pull, a machine run from it right after (`vm run --image` through the
// build's own server until the machine is running), another pull and an
// export right after it, export and push from a cold cache, and import, of
// each build, alternating, in each condition, with skopeo's copy
// of the same image in the same condition; medians of the rounds. Every
// step is the build's own CLI against the build's own server, started for
// the build's steps, as a user runs them. Every pulled disk is checked
// byte-identical to the pushed one and as sparse.
void conditionRounds(const std::filesystem::path& round, const std::filesystem::path& bundle,
                     const LoopbackRegistry& registry, const std::vector<Build>& builds, int rounds, bool haveSkopeo);

}  // namespace imagebench
