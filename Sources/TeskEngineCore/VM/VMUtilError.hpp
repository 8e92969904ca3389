#pragma once

// The plain error of the bundle operations: it has no message of its own and
// shows its description() ("VMUtilError.<case>"). A call of the machine
// service answers it as its call's error map says (INTERNAL with the
// description where the map has no rule of its own).
//   noConfigFileFound  a bundle without config.json or metadata.json is read
//   noSocketFound      a machine has no runner socket in the run directory
//                      nor in its bundle (the server's runner clients take
//                      it as "not running")
//   invalidName        a machine or disk name would not stay one directory
//                      entry, refused before any path is built from it

#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

// The plain error of the bundle operations.
class VMUtilError : public PlainError {
public:
    enum class Kind {
        noConfigFileFound,
        noSocketFound,
        // A machine or disk name that would not stay one directory entry
        // inside its parent ("", ".", "..", a "/"): refused before any path
        // is built from it.
        invalidName,
    };
    explicit VMUtilError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    std::string description() const override {
        switch (kind_) {
            case Kind::noConfigFileFound: return "VMUtilError.noConfigFileFound";
            case Kind::noSocketFound: return "VMUtilError.noSocketFound";
            case Kind::invalidName: return "VMUtilError.invalidName(\"" + name_ + "\")";
        }
        return {};
    }
    bool operator==(const VMUtilError& other) const { return kind_ == other.kind_ && name_ == other.name_; }

private:
    Kind kind_;
    std::string name_;
};

}  // namespace tesk
