#pragma once

// The statuses calls close with: the status a provider throws, the
// cancellation of the task serving a call, the one error-to-status table of
// the engine's programs, and the metadata look-ups that every caller shares.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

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

inline constexpr const char* unknownErrorMessage = "unknown error processing request";


// The one table from error case to the status a call closes with. Rules are
// tried in the order added and the first that matches wins. The dispatch
// layer's table (dispatch()) holds the cases every call shares; a provider
// builds its own table for an operation, starting from dispatch() where the
// shared cases apply, and adds its cases to it instead of a catch ladder.
class ErrorStatusMap {
public:
    using Rule = std::function<std::optional<grpc::Status>(const std::exception_ptr&)>;

    // A gRPC status passes unchanged; a cancellation (TaskCancellationError
    // or the core's CancellationError) becomes UNAVAILABLE without a message.
    static const ErrorStatusMap& dispatch();

    ErrorStatusMap& add(Rule rule);
    // Errors of type Error (for which `when` holds, if given) become `code`
    // with the error's description, a fixed text, or a text made from it.
    template <typename Error>
    ErrorStatusMap& on(grpc::StatusCode code, std::function<bool(const Error&)> when = nullptr) {
        return onError<Error>(code, nullptr, std::move(when));
    }
    template <typename Error>
    ErrorStatusMap& on(grpc::StatusCode code, std::string text, std::function<bool(const Error&)> when = nullptr) {
        return onError<Error>(code, [text](const Error&) { return text; }, std::move(when));
    }
    template <typename Error>
    ErrorStatusMap& on(grpc::StatusCode code, std::function<std::string(const Error&)> text,
                       std::function<bool(const Error&)> when = nullptr) {
        return onError<Error>(code, std::move(text), std::move(when));
    }
    // A rule for every error, whatever its type, when `holds` says so at the
    // time of the failure (the state of the call, not the error, decides).
    ErrorStatusMap& when(std::function<bool()> holds, grpc::StatusCode code, std::string text);
    // Every error not matched so far: `code` with its description, with the
    // prefix before it, or with a text made from the description.
    ErrorStatusMap& otherwise(grpc::StatusCode code, std::string prefix = {});
    ErrorStatusMap& otherwise(grpc::StatusCode code, std::function<std::string(const std::string& description)> text);

    std::optional<grpc::Status> find(const std::exception_ptr& error) const;
    // find(), else INTERNAL with unknownErrorMessage (the error's own text
    // does not reach the client).
    grpc::Status statusFor(const std::exception_ptr& error) const;

    // Sees a failure before it leaves: the status it leaves with and the error.
    using FailureObserver = std::function<void(const grpc::Status&, const std::exception_ptr&)>;
    // The error leaves as the GRPCStatus of the first matching rule, after
    // `observe` has seen it. An error no rule matches leaves unchanged, so
    // the dispatch layer still answers it as unknown and logs its text.
    [[noreturn]] void raise(const std::exception_ptr& error, const FailureObserver& observe = nullptr) const;
    // Runs an operation's body: what it returns is returned, an error it
    // throws leaves as raise() lets it.
    template <typename Body>
    decltype(auto) run(Body&& body, const FailureObserver& observe = nullptr) const {
        try {
            return std::forward<Body>(body)();
        } catch (...) {
            raise(std::current_exception(), observe);
        }
    }

private:
    template <typename Error>
    ErrorStatusMap& onError(grpc::StatusCode code, std::function<std::string(const Error&)> text,
                            std::function<bool(const Error&)> when) {
        return add([code, text, when](const std::exception_ptr& error) -> std::optional<grpc::Status> {
            try {
                std::rethrow_exception(error);
            } catch (const Error& e) {
                if (!when || when(e)) return grpc::Status(code, text ? text(e) : errorDescription(error));
            } catch (...) {
                return std::nullopt;  // another type: the next rule's
            }
            return std::nullopt;
        });
    }

    std::vector<Rule> rules_;
};

// The status a call closes with when its operation ended with the given
// error: the dispatch table's.
grpc::Status statusForError(std::exception_ptr error);

// gRPC only carries lower-case metadata keys; readers compare keys
// case-insensitively, so "Downloaded-IPSW-Path" and this key are the same.
inline constexpr const char* downloadedIPSWPathKey = "downloaded-ipsw-path";

std::string lowercaseMetadataKey(const std::string& key);

// A status text travels in a header, and clients refuse headers beyond a
// few KiB: of a longer text only its end, after "...", cut at no UTF-8
// sequence.
inline constexpr size_t statusTextLimit = 4000;
std::string statusTextTail(const std::string& text);

// The first value stored under key, compared case-insensitively.
std::optional<std::string> findMetadata(const std::multimap<std::string, std::string>& metadata,
                                        const std::string& key);
// The same over the metadata a client call receives.
std::optional<std::string> findMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata,
                                        const std::string& key);

}  // namespace tesk
