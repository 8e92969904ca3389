#pragma once

// CPU count and memory size of a machine, as the edit command takes them.

#include <cstdint>
#include <optional>

#include <CLI/CLI.hpp>

namespace tesk {

struct VMEditOptions {
    std::optional<int64_t> cpu;
    std::optional<uint64_t> memory;  // MB

    void addTo(CLI::App& app);
};

}  // namespace tesk
