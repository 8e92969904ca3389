#pragma once

#include <exception>
#include <string>

namespace tesk {

// Common base of the system's error areas: each shows exactly its
// errorMessage() wherever it is printed, logged or sent over RPC.
class TeskEngineError : public std::exception {
public:
    virtual std::string errorMessage() const = 0;
    const char* what() const noexcept override {
        try {
            cached_ = errorMessage();
        } catch (...) {
            cached_.clear();
        }
        return cached_.c_str();
    }

private:
    mutable std::string cached_;
};

// Base of the errors that carry no message of their own; description() is the
// generic text the platform would print for them (type and case name).
class PlainError : public std::exception {
public:
    virtual std::string description() const = 0;
    const char* what() const noexcept override {
        try {
            cached_ = description();
        } catch (...) {
            cached_.clear();
        }
        return cached_.c_str();
    }

private:
    mutable std::string cached_;
};

}  // namespace tesk
