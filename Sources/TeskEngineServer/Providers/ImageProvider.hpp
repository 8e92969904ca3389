#pragma once

// The engine server's image service: pull, push, list, delete, copy and the
// download of the latest restore image, over the local image store.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineAPI/ImageServiceProvider.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineServer/Core/ServerSettings.hpp"

namespace tesk::server {

class ImageProvider final : public ImageServiceProvider {
public:
    // Over the store and restore-image directory of the configuration; a
    // root server hands pulled images to the settings' machine user.
    explicit ImageProvider(const GlobalConfig& config, ServerSettings settings);
    ImageProvider(ImageStore store, std::filesystem::path ipswDirURL, ServerSettings settings);

    std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> interceptors() const override {
        return interceptors_;
    }

    void pull(const ImagePullRequest& request, ResponseStreamWriter<ImagePullResponse>& responseStream,
              ServerCallContext& context) override;
    google::protobuf::Empty delete_(const ImageDeleteRequest& request, ServerCallContext& context) override;
    google::protobuf::Empty copy(const ImageCopyRequest& request, ServerCallContext& context) override;
    ImageListResponse list(const google::protobuf::Empty& request, ServerCallContext& context) override;
    void push(const ImagePushRequest& request, ResponseStreamWriter<ImagePushResponse>& responseStream,
              ServerCallContext& context) override;
    void downloadLatestIPSW(const google::protobuf::Empty& request,
                            ResponseStreamWriter<ImageDownloadLatestIPSWResponse>& responseStream,
                            ServerCallContext& context) override;

    // A directory path from a request, relative to the image directory (an
    // absolute path unchanged). A server running as root accepts only paths
    // inside the image directory: anything else is outsideImageDirectory().
    std::filesystem::path resolveRequestPath(const std::string& name, const std::string& path) const;
    // INVALID_ARGUMENT "Invalid image name: " and the name, saying that it
    // lies outside the image directory.
    GRPCStatus outsideImageDirectory(const std::string& name) const;
    static bool runsAsRoot();

private:
    std::shared_ptr<ImageServiceServerInterceptorFactoryProtocol> interceptors_;
    ImageStore store_;
    std::filesystem::path ipswDirURL_;
    const std::optional<std::string> machineUser_;
};

}  // namespace tesk::server
