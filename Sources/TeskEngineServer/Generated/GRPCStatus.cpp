/*
 * Carries gRPC failures through the server as exceptions and turns whatever an operation threw
 * back into the status that closes its call. GRPCStatus keeps a code and message, with the text
 * for what() built once in its constructor. Metadata lookup lower-cases both sides of each
 * comparison.
 */
#include "TeskEngineServer/Generated/GRPCStatus.hpp"

#include <algorithm>
#include <cctype>

#include "TeskEngineCore/Image/OCI/CancellationToken.hpp"

namespace tesk {

// what_ is built here because what() is noexcept and returns a pointer into it. Code 5 with "no
// image" gives "gRPC status 5: no image"; an empty message leaves out the colon.
GRPCStatus::GRPCStatus(grpc::StatusCode code, std::string message)
    : code_(code), message_(std::move(message)) {
    what_ = "gRPC status " + std::to_string(static_cast<int>(code_));
    if (!message_.empty()) {
        what_ += ": " + message_;
    }
}

// Takes only the code and message; a status's binary error details are not carried over.
GRPCStatus::GRPCStatus(const grpc::Status& status)
    : GRPCStatus(status.error_code(), status.error_message()) {}

// error must hold an exception, since rethrowing a null pointer is undefined.
grpc::Status statusForError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const GRPCStatus& status) {
        return status.status();
    } catch (const grpc::Status& status) {
        return status;
    } catch (const TaskCancellationError&) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "");
    } catch (const CancellationError&) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "");
    } catch (...) {
        return grpc::Status(grpc::StatusCode::INTERNAL, unknownErrorMessage);
    }
}

std::string lowercaseMetadataKey(const std::string& key) {
    std::string lower = key;
    // tolower is undefined for negative values, so each byte is taken as unsigned char.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::optional<std::string> findMetadata(const std::multimap<std::string, std::string>& metadata,
                                        const std::string& key) {
    const std::string wanted = lowercaseMetadataKey(key);
    // The map's own lookup is case-sensitive, hence the scan. With both "Key" and "key" stored,
    // "Key" sorts first and its value wins.
    for (const auto& [k, v] : metadata) {
        if (lowercaseMetadataKey(k) == wanted) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace tesk
