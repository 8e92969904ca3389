#pragma once

#include <exception>
#include <map>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

namespace tesk {

// A gRPC status thrown by a provider (or handed back by a client call). The
// dispatch closes the call with exactly this code and message.
class GRPCStatus : public std::exception {
public:
    GRPCStatus(grpc::StatusCode code, std::string message = {});
    explicit GRPCStatus(const grpc::Status& status);

    grpc::StatusCode code() const { return code_; }
    const std::string& message() const { return message_; }
    grpc::Status status() const { return grpc::Status(code_, message_); }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    grpc::StatusCode code_;
    std::string message_;
    std::string what_;
};

// Thrown when the task that serves a call is cancelled, for example because
// the client went away while a stream was being written.
class TaskCancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the task was cancelled"; }
};

// The status a call closes with when its operation ended with the given error:
// a gRPC status passes unchanged, a cancellation (TaskCancellationError or the
// core's CancellationError) becomes UNAVAILABLE without a message, anything else INTERNAL with a fixed text (the error's own text does
// not reach the client).
grpc::Status statusForError(std::exception_ptr error);

inline constexpr const char* unknownErrorMessage = "unknown error processing request";

// gRPC only carries lower-case metadata keys; readers compare keys
// case-insensitively, so "Downloaded-IPSW-Path" and this key are the same.
inline constexpr const char* downloadedIPSWPathKey = "downloaded-ipsw-path";

std::string lowercaseMetadataKey(const std::string& key);

// The first value stored under key, compared case-insensitively.
std::optional<std::string> findMetadata(const std::multimap<std::string, std::string>& metadata,
                                        const std::string& key);

}  // namespace tesk
