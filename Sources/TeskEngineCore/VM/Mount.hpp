#pragma once

// One host directory shared with the guest.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class MountError : public TeskEngineError {
public:
    enum class Kind { invalidFormat };
    explicit MountError(Kind kind = Kind::invalidFormat) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string errorMessage() const override { return "Invalid mount format. Use <src>:<dst>"; }
    bool operator==(const MountError& other) const { return kind_ == other.kind_; }

private:
    Kind kind_;
};

struct Mount {
    std::string src;
    std::string dest;
    std::optional<std::string> tag;

    Mount(std::string src, std::string dest, std::optional<std::string> tag = std::nullopt)
        : src(std::move(src)), dest(std::move(dest)), tag(std::move(tag)) {}

    // Each text is "<src>:<dst>"; empty pieces between colons are dropped and
    // exactly two must remain. Nothing else is done to the pieces.
    static std::vector<Mount> parse(const std::vector<std::string>& mounts);

    nlohmann::json toJSON() const;
    static Mount fromJSON(const nlohmann::json& object);

    bool operator==(const Mount&) const = default;
};

}  // namespace tesk
