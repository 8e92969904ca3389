/*
 * Gives each image operation a chain holding a single tracing interceptor. The factory methods
 * differ only in the request and response types they pass to tracing(), which does the
 * construction. The factory keeps no state, so no interceptor is shared between two results.
 */
#include "TeskEngineServer/Interceptors/ImageProviderInterceptorFactory.hpp"

#include "TeskEngineServer/Interceptors/TracingServerInterceptor.hpp"

namespace tesk::server {

namespace {
// The types cannot be deduced from arguments, so callers name them, and they must match the return
// type of the calling method.
template <typename Request, typename Response>
ServerInterceptors<Request, Response> tracing() {
    // No logger is passed, so the interceptor's log falls back to the server's logger. A further
    // interceptor added to this list would apply to every image operation.
    return {std::make_shared<TracingServerInterceptor<Request, Response>>()};
}
}  // namespace

ServerInterceptors<ImagePullRequest, ImagePullResponse> ImageProviderInterceptorFactory::makePullInterceptors() {
    return tracing<ImagePullRequest, ImagePullResponse>();
}
ServerInterceptors<ImageDeleteRequest, google::protobuf::Empty>
ImageProviderInterceptorFactory::makeDeleteInterceptors() {
    return tracing<ImageDeleteRequest, google::protobuf::Empty>();
}
ServerInterceptors<ImageCopyRequest, google::protobuf::Empty> ImageProviderInterceptorFactory::makeCopyInterceptors() {
    return tracing<ImageCopyRequest, google::protobuf::Empty>();
}
ServerInterceptors<google::protobuf::Empty, ImageListResponse> ImageProviderInterceptorFactory::makeListInterceptors() {
    return tracing<google::protobuf::Empty, ImageListResponse>();
}
ServerInterceptors<ImagePushRequest, ImagePushResponse> ImageProviderInterceptorFactory::makePushInterceptors() {
    return tracing<ImagePushRequest, ImagePushResponse>();
}
ServerInterceptors<google::protobuf::Empty, ImageDownloadLatestIPSWResponse>
ImageProviderInterceptorFactory::makeDownloadLatestIPSWInterceptors() {
    return tracing<google::protobuf::Empty, ImageDownloadLatestIPSWResponse>();
}

}  // namespace tesk::server
