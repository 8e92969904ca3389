/*
 * Turns a gRPC status into readable error text. The constructor composes the text once from the
 * code's name and the server's message, and description returns copies of it.
 */
#include "TeskEngine/Util/CLIErrors.hpp"

namespace tesk::cli {

// The body must read status_, since the parameter has already been moved from.
RPCStatusError::RPCStatusError(grpc::Status status) : status_(std::move(status)) {
    description_ = codeName(status_.error_code());
    // NOT_FOUND with the message "no image" reads "NOT_FOUND: no image"; without a message the
    // name stands alone, with no colon.
    if (!status_.error_message().empty()) description_ += ": " + status_.error_message();
}

std::string RPCStatusError::description() const { return description_; }

const char* RPCStatusError::codeName(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK: return "OK";
        case grpc::StatusCode::CANCELLED: return "CANCELLED";
        case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
        case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
        case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
        case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
        case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
        case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
        case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
        case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
        case grpc::StatusCode::ABORTED: return "ABORTED";
        case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
        case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
        case grpc::StatusCode::INTERNAL: return "INTERNAL";
        case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
        case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
        case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
        // Catches numbers outside the listed codes, so the result is never null and can go
        // straight into a string.
        default: return "UNKNOWN";
    }
}

}  // namespace tesk::cli
