#pragma once

// The interceptors of the image service's calls: tracing of each call's
// request and outcome (never its credentials). They raise nothing; a call's
// status is its provider's.

#include "TeskEngineAPI/ImageServiceProvider.hpp"

namespace tesk::server {

// Every image call gets one new tracing interceptor of its own.
class ImageProviderInterceptorFactory final : public ImageServiceServerInterceptorFactoryProtocol {
public:
    ServerInterceptors<ImagePullRequest, ImagePullResponse> makePullInterceptors() override;
    ServerInterceptors<ImageDeleteRequest, google::protobuf::Empty> makeDeleteInterceptors() override;
    ServerInterceptors<ImageCopyRequest, google::protobuf::Empty> makeCopyInterceptors() override;
    ServerInterceptors<google::protobuf::Empty, ImageListResponse> makeListInterceptors() override;
    ServerInterceptors<ImagePushRequest, ImagePushResponse> makePushInterceptors() override;
    ServerInterceptors<google::protobuf::Empty, ImageDownloadLatestIPSWResponse>
    makeDownloadLatestIPSWInterceptors() override;
};

}  // namespace tesk::server
