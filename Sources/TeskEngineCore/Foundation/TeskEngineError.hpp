#pragma once

// The two bases of the system's errors and the one text every error shows.
// A TeskEngineError shows its errorMessage() as is: the CLI prints it after
// "Error: " and exits with status 1, the server's dispatch answers it with
// the status its call's error map gives (INTERNAL "unknown error processing
// request" where no map has a rule for it). A PlainError has no message of
// its own and shows its description() in the same places.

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

// The text an error shows: errorMessage() of the system's errors,
// description() of the plain ones, what() of any other exception.
inline std::string errorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TeskEngineError& e) {
        return e.errorMessage();
    } catch (const PlainError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tesk
