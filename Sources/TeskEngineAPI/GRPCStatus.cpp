/*
 * Turns exceptions into the gRPC statuses that calls close with, and looks up metadata without
 * regard to case. An ErrorStatusMap holds rules that either return a status or pass; the first
 * status wins, so the order of adding decides. statusFor() always yields a status, while raise()
 * throws one and lets unmatched errors through unchanged.
 */
#include "TeskEngineAPI/GRPCStatus.hpp"

#include <algorithm>
#include <cctype>

#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/VM/MachineStoreError.hpp"

namespace tesk {

GRPCStatus::GRPCStatus(grpc::StatusCode code, std::string message)
    : code_(code), message_(std::move(message)) {
    // Built once and stored because what() returns a pointer into it. NOT_FOUND with "no image"
    // gives "gRPC status 5: no image"; without a message the colon is left out.
    what_ = "gRPC status " + std::to_string(static_cast<int>(code_));
    if (!message_.empty()) {
        what_ += ": " + message_;
    }
}

GRPCStatus::GRPCStatus(const grpc::Status& status)
    : GRPCStatus(status.error_code(), status.error_message()) {}

// Built on first use, which C++ makes safe across threads, and const afterwards; to extend it,
// copy it and add to the copy.
const ErrorStatusMap& ErrorStatusMap::dispatch() {
    static const ErrorStatusMap map = [] {
        ErrorStatusMap m;
        m.add([](const std::exception_ptr& error) -> std::optional<grpc::Status> {
            try {
                std::rethrow_exception(error);
            } catch (const GRPCStatus& status) {
                return status.status();
            } catch (const grpc::Status& status) {
                // grpc::Status does not derive from std::exception, so a directly thrown one needs
                // its own catch.
                return status;
            } catch (...) {
                return std::nullopt;  // not a status: the next rule's
            }
        });
        // The empty text is passed on purpose: without it the error's description would become the
        // message.
        m.on<TaskCancellationError>(grpc::StatusCode::UNAVAILABLE, std::string());
        m.on<CancellationError>(grpc::StatusCode::UNAVAILABLE, std::string());
        // The store's refusals are the caller's to read, whichever call met them.
        m.on<MachineStoreError>(grpc::StatusCode::INVALID_ARGUMENT, [](const MachineStoreError& e) {
            // This narrower rule must come before the general one for the same type below, which
            // would otherwise match linkedBundle as INTERNAL.
            return e.kind() == MachineStoreError::Kind::linkedBundle;
        });
        m.on<MachineStoreError>(grpc::StatusCode::INTERNAL);
        return m;
    }();
    return map;
}

ErrorStatusMap& ErrorStatusMap::add(Rule rule) {
    rules_.push_back(std::move(rule));
    return *this;
}

// Matches every error, so rules added after it are never reached.
ErrorStatusMap& ErrorStatusMap::otherwise(grpc::StatusCode code, std::string prefix) {
    return add([code, prefix](const std::exception_ptr& error) -> std::optional<grpc::Status> {
        return grpc::Status(code, prefix + errorDescription(error));
    });
}

ErrorStatusMap& ErrorStatusMap::when(std::function<bool()> holds, grpc::StatusCode code, std::string text) {
    return add([holds = std::move(holds), code, text = std::move(text)](
                   const std::exception_ptr&) -> std::optional<grpc::Status> {
        if (holds()) return grpc::Status(code, text);
        return std::nullopt;
    });
}

ErrorStatusMap& ErrorStatusMap::otherwise(grpc::StatusCode code,
                                          std::function<std::string(const std::string& description)> text) {
    return add([code, text = std::move(text)](const std::exception_ptr& error) -> std::optional<grpc::Status> {
        return grpc::Status(code, text(errorDescription(error)));
    });
}

std::optional<grpc::Status> ErrorStatusMap::find(const std::exception_ptr& error) const {
    for (const auto& rule : rules_) {
        if (auto status = rule(error)) return status;
    }
    return std::nullopt;
}

grpc::Status ErrorStatusMap::statusFor(const std::exception_ptr& error) const {
    // The fixed text also tells finish() that the real error must be logged.
    return find(error).value_or(grpc::Status(grpc::StatusCode::INTERNAL, unknownErrorMessage));
}

void ErrorStatusMap::raise(const std::exception_ptr& error, const FailureObserver& observe) const {
    auto status = find(error);
    if (observe) observe(status.value_or(statusFor(error)), error);
    // Rethrowing the original keeps its type and text for the dispatch layer.
    if (!status) std::rethrow_exception(error);
    throw GRPCStatus(*status);
}

grpc::Status statusForError(std::exception_ptr error) { return ErrorStatusMap::dispatch().statusFor(error); }

std::string statusTextTail(const std::string& text) {
    // The limit counts bytes, and the dots come on top: 4000 bytes pass unchanged, while 5000
    // become at most 4003.
    if (text.size() <= statusTextLimit) return text;
    return "..." + std::string(utf8Tail(text, statusTextLimit));
}

std::string lowercaseMetadataKey(const std::string& key) {
    std::string lower = key;
    // Going through unsigned char matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::optional<std::string> findMetadata(const std::multimap<std::string, std::string>& metadata,
                                        const std::string& key) {
    const std::string wanted = lowercaseMetadataKey(key);
    // The map sorts by exact case, so a find() could miss a key; hence the scan. With both "Key"
    // and "key" stored, "Key" sorts first and wins.
    for (const auto& [k, v] : metadata) {
        if (lowercaseMetadataKey(k) == wanted) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string> findMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                                        const std::string& key) {
    const std::string wanted = lowercaseMetadataKey(key);
    for (const auto& [k, v] : metadata) {
        // The references point into memory gRPC owns, so the value is copied out.
        if (lowercaseMetadataKey(std::string(k.data(), k.size())) == wanted) return std::string(v.data(), v.size());
    }
    return std::nullopt;
}

}  // namespace tesk
