#include "TeskEngineServer/Providers/ImageProvider.hpp"

#include "TeskEngineServer/Generated/GRPCStatus.hpp"

namespace tesk {

void ImageProvider::pull(const ImagePullRequest&, ResponseStreamWriter<ImagePullResponse>&, ServerCallContext&) {
    throw GRPCStatus(grpc::StatusCode::UNIMPLEMENTED, "pull is not available yet");
}

void ImageProvider::push(const ImagePushRequest&, ResponseStreamWriter<ImagePushResponse>&, ServerCallContext&) {
    throw GRPCStatus(grpc::StatusCode::UNIMPLEMENTED, "push is not available yet");
}

void ImageProvider::downloadLatestIPSW(const google::protobuf::Empty&,
                                       ResponseStreamWriter<ImageDownloadLatestIPSWResponse>&, ServerCallContext&) {
    throw GRPCStatus(grpc::StatusCode::UNIMPLEMENTED, "download is not available yet");
}

}  // namespace tesk
