/*
 * Formats the parts of a call as text and writes them to a logger at trace level. TracingLog takes
 * the path and metadata from the call context and leaves the formatting to TracingFormat. Messages
 * pass through messageText, which clears passwords on a private copy before any text is made.
 * Lines starting with "<" concern the request and those with ">" the response.
 */
#include "TeskEngineServer/Interceptors/TracingServerInterceptor.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "TeskEngineServer/Core/TeskEngineServer.hpp"

namespace tesk::server {

namespace {

// redact() compares these with descriptor names at run time. Renaming the message or the field in
// the protocol definition compiles without an error here, but the password would then appear in
// the log.
constexpr const char* credentialsMessage = "ImageServiceAuthConfig";
constexpr const char* passwordField = "password";

// Clears the password of every registry credential inside the message.
void redact(google::protobuf::Message& message) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    // The full name includes the package, if there is one, so this matches a message declared
    // outside any package.
    if (descriptor->full_name() == credentialsMessage) {
        if (const auto* field = descriptor->FindFieldByName(passwordField)) reflection->ClearField(&message, field);
        // The credential's other fields are kept, and nothing nested inside it is visited.
        return;
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        // Only message fields can contain a credential further down; scalars, strings and enums
        // end the walk.
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
        if (field->is_repeated()) {
            // Repeated fields have no presence flag, so the size decides: an empty list is skipped
            // and every element is cleaned.
            for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
                redact(*reflection->MutableRepeatedMessage(&message, field, j));
            }
        } else if (reflection->HasField(message, field)) {
            // Reached only for a field that is set. MutableMessage would create an absent one,
            // adding an empty object to the log and recursing without end on a self-referencing
            // type.
            redact(*reflection->MutableMessage(&message, field));
        }
    }
}

const char* codeName(grpc::StatusCode code) {
    switch (code) {
        case grpc::OK: return "OK";
        case grpc::CANCELLED: return "CANCELLED";
        case grpc::UNKNOWN: return "UNKNOWN";
        case grpc::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
        case grpc::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
        case grpc::NOT_FOUND: return "NOT_FOUND";
        case grpc::ALREADY_EXISTS: return "ALREADY_EXISTS";
        case grpc::PERMISSION_DENIED: return "PERMISSION_DENIED";
        case grpc::UNAUTHENTICATED: return "UNAUTHENTICATED";
        case grpc::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
        case grpc::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
        case grpc::ABORTED: return "ABORTED";
        case grpc::OUT_OF_RANGE: return "OUT_OF_RANGE";
        case grpc::UNIMPLEMENTED: return "UNIMPLEMENTED";
        case grpc::INTERNAL: return "INTERNAL";
        case grpc::UNAVAILABLE: return "UNAVAILABLE";
        case grpc::DATA_LOSS: return "DATA_LOSS";
        // Covers values without a name of their own. status() also prints the number, which tells
        // them apart: value 42 reads "UNKNOWN (42)", the real code "UNKNOWN (2)".
        default: return "UNKNOWN";
    }
}

}  // namespace

std::string TracingFormat::messageText(const google::protobuf::Message& message) {
    // New() creates an empty message of the same concrete type, owned here. Redacting a copy
    // leaves the password in the message that the call itself uses.
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    redact(*copy);
    std::string json;
    if (google::protobuf::util::MessageToJsonString(*copy, &json).ok()) return json;
    // The fallback prints the redacted copy too; printing message here would put the password back
    // into the log.
    return copy->ShortDebugString();
}

// Entries come in key order, and a repeated key appears once per value: "[a: 1, a: 2]". No entries
// give "[]".
std::string TracingFormat::headers(const std::multimap<std::string, std::string>& headers) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : headers) {
        if (!first) out += ", ";
        first = false;
        out += key + ": " + value;
    }
    return out + "]";
}

// NOT_FOUND with the message "no image" gives "NOT_FOUND (5): no image"; success without a message
// gives "OK (0)".
std::string TracingFormat::status(const grpc::Status& status) {
    std::string out = std::string(codeName(status.error_code())) + " (" +
                      std::to_string(int(status.error_code())) + ")";
    if (!status.error_message().empty()) out += ": " + status.error_message();
    return out;
}

std::string TracingFormat::messageMetadata(bool compress, bool flush) {
    return std::string("[compress: ") + (compress ? "true" : "false") + ", flush: " + (flush ? "true" : "false") + "]";
}

// A null logger selects the server's. The test comes before the move, so the pointer is still
// intact when it is checked.
TracingLog::TracingLog(std::shared_ptr<Logger> logger)
    : logger_(logger ? std::move(logger) : TeskEngineServer::logger()) {}

// Like the other line writers, this uses logger_ without a check and builds its text before the
// logger sees the level. Callers therefore ask enabled() first, as the interceptor does.
void TracingLog::requestHeaders(const ServerCallContext& call) const {
    logger_->trace("< receiving " + call.path() + " RPC request, headers: " +
                   TracingFormat::headers(call.requestHeaders()));
}

void TracingLog::requestMessage(const ServerCallContext& call, const google::protobuf::Message& message) const {
    logger_->trace("< receiving " + call.path() + " RPC request, message: " + TracingFormat::messageText(message));
}

void TracingLog::requestEnd(const ServerCallContext& call) const {
    logger_->trace("< closing " + call.path() + " RPC request");
}

void TracingLog::responseHeaders(const ServerCallContext& call) const {
    logger_->trace("> sending " + call.path() + " RPC response, headers: " +
                   TracingFormat::headers(call.responseHeaders()));
}

// compress and flush are only printed; they have no effect on how the response is sent.
void TracingLog::responseMessage(const ServerCallContext& call, const google::protobuf::Message& message,
                                 bool compress, bool flush) const {
    logger_->trace("> sending " + call.path() + " RPC response, message: " + TracingFormat::messageText(message) +
                   " and metadata: " + TracingFormat::messageMetadata(compress, flush));
}

// The trailers are read from the context at this moment, so those set later are missing from the
// line.
void TracingLog::responseEnd(const ServerCallContext& call, const grpc::Status& status) const {
    logger_->trace("> closing " + call.path() + " RPC response, status: " + TracingFormat::status(status) +
                   " and trailers: " + TracingFormat::headers(call.trailingMetadata()));
}

}  // namespace tesk::server
