#pragma once

// The operations of the API's "ImageService" as a server implements them,
// with the interceptor factory of each method; makeService() turns a provider
// into the gRPC service that the dispatch layer serves.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "api.pb.h"
#include "TeskEngineAPI/ResponseStreamWriter.hpp"
#include "TeskEngineAPI/ServerCallContext.hpp"
#include "TeskEngineCore/Foundation/FileSystemIdentity.hpp"
#include "TeskEngineAPI/ServerInterceptor.hpp"

namespace tesk {

class ImageServiceServerInterceptorFactoryProtocol {
public:
    virtual ~ImageServiceServerInterceptorFactoryProtocol() = default;
    virtual ServerInterceptors<ImagePullRequest, ImagePullResponse> makePullInterceptors() = 0;
    virtual ServerInterceptors<ImageDeleteRequest, google::protobuf::Empty> makeDeleteInterceptors() = 0;
    virtual ServerInterceptors<ImageCopyRequest, google::protobuf::Empty> makeCopyInterceptors() = 0;
    virtual ServerInterceptors<google::protobuf::Empty, ImageListResponse> makeListInterceptors() = 0;
    virtual ServerInterceptors<ImagePushRequest, ImagePushResponse> makePushInterceptors() = 0;
    virtual ServerInterceptors<google::protobuf::Empty, ImageDownloadLatestIPSWResponse>
    makeDownloadLatestIPSWInterceptors() = 0;
};

// The operations of "ImageService". A thrown GRPCStatus closes the call with
// that status; any other error closes it with INTERNAL.
class ImageServiceProvider {
public:
    virtual ~ImageServiceProvider() = default;

    std::string serviceName() const { return "ImageService"; }
    virtual std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> interceptors() const { return nullptr; }

    virtual void pull(const ImagePullRequest& request, ResponseStreamWriter<ImagePullResponse>& responseStream,
                      ServerCallContext& context) = 0;
    virtual google::protobuf::Empty delete_(const ImageDeleteRequest& request, ServerCallContext& context) = 0;
    virtual google::protobuf::Empty copy(const ImageCopyRequest& request, ServerCallContext& context) = 0;
    virtual ImageListResponse list(const google::protobuf::Empty& request, ServerCallContext& context) = 0;
    virtual void push(const ImagePushRequest& request, ResponseStreamWriter<ImagePushResponse>& responseStream,
                      ServerCallContext& context) = 0;
    // Sends the downloaded file's path as trailing metadata under downloadedIPSWPathKey.
    virtual void downloadLatestIPSW(const google::protobuf::Empty& request,
                                    ResponseStreamWriter<ImageDownloadLatestIPSWResponse>& responseStream,
                                    ServerCallContext& context) = 0;
};

using ImageProviderBase = ImageServiceProvider;

// Every call of the service runs under callIdentity when one is given.
std::unique_ptr<grpc::Service> makeService(std::shared_ptr<ImageServiceProvider> provider,
                                           std::optional<FileSystemIdentity> callIdentity = std::nullopt);

}  // namespace tesk
