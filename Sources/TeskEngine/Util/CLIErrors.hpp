#pragma once

// Errors of the command-line program's own making.

#include <string>

#include <grpcpp/support/status.h>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk::cli {

// A value the user typed that the command cannot use. Reported like a
// command line that does not parse: message, usage and the help pointer on
// standard error, exit status 64.
class CLIValidationError : public TeskEngineError {
public:
    explicit CLIValidationError(std::string message) : message_(std::move(message)) {}
    std::string errorMessage() const override { return message_; }

private:
    std::string message_;
};

// Ends the command with the status alone; the command has already said why.
class ExitStatus : public std::exception {
public:
    explicit ExitStatus(int status) : status_(status) {}
    int status() const { return status_; }
    const char* what() const noexcept override { return "exit"; }

private:
    int status_;
};

// A failed call as the RPC framework reports it: the server's status code
// and message, unchanged.
class RPCStatusError : public std::exception {
public:
    explicit RPCStatusError(grpc::Status status);
    const grpc::Status& status() const { return status_; }
    grpc::StatusCode code() const { return status_.error_code(); }
    std::string message() const { return status_.error_message(); }
    // "<CODE>: <message>", or the code alone without a message.
    std::string description() const;
    const char* what() const noexcept override { return description_.c_str(); }

    static const char* codeName(grpc::StatusCode code);

private:
    grpc::Status status_;
    std::string description_;
};

}  // namespace tesk::cli
