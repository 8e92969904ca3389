#pragma once

// A machine's bundle as install leaves it, written straight to disk so that
// a runner can start it without an install first.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tesk::test {

// Writes the bundle of the machine `name` into `dir`: its configuration
// marked installed (settings over the defaults), the simulated platform's
// identity, two sparse disks of 64 MiB and a system on the main disk. A
// failure to make a disk fails the test.
void writeInstalledMachine(const std::filesystem::path& dir, const std::string& name,
                           const nlohmann::json& settings = nlohmann::json::object());

}  // namespace tesk::test
