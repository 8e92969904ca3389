#pragma once

// The call templates of the dispatch layer: one unary and one server-streaming
// path from a decoded request through the call's interceptors to its provider
// operation and back, every failure leaving through the error-to-status table.
// Identity: at the entry; the call identity (ActingAs) covers the whole call.

#include <exception>
#include <functional>
#include <optional>

#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/ResponseStreamWriter.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

// How one decoded call reaches its provider operation: interceptors first,
// then the operation, then the status mapping. With a call identity, all of
// it runs under that file-system identity (a root server's machine user), so
// no operation reaches a file that user could not. gRPC has already answered
// unknown paths (UNIMPLEMENTED) and undecodable requests before this runs.
namespace tesk::detail {

// Logs, through the core logger, an error that reaches the client only as
// INTERNAL, so that its text is not lost.
void logUnknownError(const std::string& path, std::exception_ptr error);

template <class Request, class Response>
void receiveRequest(ServerCallContext& call, const Request& request,
                    const ServerInterceptors<Request, Response>& interceptors) {
    for (const auto& interceptor : interceptors) {
        interceptor->receiveRequestHeaders(call);
    }
    for (const auto& interceptor : interceptors) {
        interceptor->receiveRequestMessage(call, request);
    }
    for (const auto& interceptor : interceptors) {
        interceptor->receiveRequestEnd(call);
    }
}

// Makes the call's interceptors, kept in `interceptors` so that they also see
// the end of a call whose request they refuse, and hands them the request.
template <class Request, class Response>
void beginCall(ServerCallContext& call, const Request& request,
               const std::function<ServerInterceptors<Request, Response>()>& makeInterceptors,
               ServerInterceptors<Request, Response>& interceptors) {
    if (makeInterceptors) {
        interceptors = makeInterceptors();
    }
    receiveRequest(call, request, interceptors);
}

template <class Request, class Response>
grpc::Status finish(ServerCallContext& call, std::exception_ptr error,
                    const ServerInterceptors<Request, Response>& interceptors) {
    grpc::Status status = grpc::Status::OK;
    if (error) {
        status = statusForError(error);
        if (status.error_code() == grpc::StatusCode::INTERNAL &&
            status.error_message() == unknownErrorMessage) {
            logUnknownError(call.path(), error);
        }
    }
    for (const auto& interceptor : interceptors) {
        try {
            interceptor->sendResponseEnd(call, status);
        } catch (...) {
            // The call's outcome is already decided.
        }
    }
    return status;
}

template <class Request, class Response>
grpc::Status runUnary(grpc::ServerContext* context, const char* path, const Request* request,
                      Response* response,
                      const std::function<ServerInterceptors<Request, Response>()>& makeInterceptors,
                      const std::function<Response(const Request&, ServerCallContext&)>& operation,
                      const std::optional<FileSystemIdentity>& identity) {
    ServerCallContext call(*context, path);
    ServerInterceptors<Request, Response> interceptors;
    std::exception_ptr error;
    try {
        ActingAs actingAs(identity);
        beginCall(call, *request, makeInterceptors, interceptors);
        *response = operation(*request, call);
        for (const auto& interceptor : interceptors) {
            interceptor->sendResponseHeaders(call);
        }
        for (const auto& interceptor : interceptors) {
            interceptor->sendResponseMessage(call, *response, false, true);
        }
    } catch (...) {
        error = std::current_exception();
        response->Clear();
    }
    return finish(call, error, interceptors);
}

template <class Request, class Response>
grpc::Status runServerStreaming(
    grpc::ServerContext* context, const char* path, const Request* request,
    grpc::ServerWriter<Response>* writer,
    const std::function<ServerInterceptors<Request, Response>()>& makeInterceptors,
    const std::function<void(const Request&, ResponseStreamWriter<Response>&, ServerCallContext&)>& operation,
    const std::optional<FileSystemIdentity>& identity) {
    ServerCallContext call(*context, path);
    ServerInterceptors<Request, Response> interceptors;
    std::exception_ptr error;
    try {
        ActingAs actingAs(identity);
        beginCall(call, *request, makeInterceptors, interceptors);
        InterceptedStreamWriter<Request, Response> stream(*writer, call, interceptors);
        operation(*request, stream, call);
    } catch (...) {
        error = std::current_exception();
    }
    return finish(call, error, interceptors);
}

}  // namespace tesk::detail
