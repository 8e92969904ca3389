#include "TeskEngineServer/Providers/ImageProvider.hpp"

#include <unistd.h>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Interceptors/ImageProviderInterceptorFactory.hpp"

namespace tesk {

namespace fs = std::filesystem;

ImageProvider::ImageProvider() : interceptors_(std::make_shared<ImageProviderInterceptorFactory>()) {}

bool ImageProvider::runsAsRoot() { return ::getuid() == 0; }

fs::path ImageProvider::resolveRequestPath(const std::string& name, const std::string& path) {
    const fs::path& imageDir = GlobalConfig::shared().imageDirURL;
    fs::path resolved = ImageNameComponents::deriveImageURL(path, imageDir);
    if (runsAsRoot() && !ImageUtil::isInside(resolved, imageDir)) {
        throw GRPCStatus(grpc::StatusCode::INVALID_ARGUMENT, ImageNameError(name).errorMessage());
    }
    return resolved;
}

ImageListResponse ImageProvider::list(const google::protobuf::Empty&, ServerCallContext&) {
    ImageListResponse response;
    // A failure here is not translated: the dispatch answers it as an
    // unknown error.
    for (const auto& details : ImageUtil::list()) {
        // Protobuf refuses to send text that is not UTF-8, which would fail
        // the whole answer.
        if (!isValidUTF8(details.image) || !isValidUTF8(details.tag) || !isValidUTF8(details.imageID)) {
            TeskEngineServer::logger()->warning("leaving out of the image list an entry whose name is not UTF-8: " +
                                                percentEncodedMetadataValue(details.image + ":" + details.tag));
            continue;
        }
        auto* item = response.add_list();
        item->set_image(details.image);
        item->set_tag(details.tag);
        item->set_image_i_d(details.imageID);
        item->set_space_used(details.spaceUsed);
        item->set_size(details.size);
    }
    return response;
}

namespace {

// Every error of a step as one code with the error's description.
ErrorStatusMap everyErrorAs(grpc::StatusCode code) {
    ErrorStatusMap map;
    map.otherwise(code);
    return map;
}

const ErrorStatusMap& invalidErrors() {
    static const ErrorStatusMap map = everyErrorAs(grpc::StatusCode::INVALID_ARGUMENT);
    return map;
}

const ErrorStatusMap& internalErrors() {
    static const ErrorStatusMap map = everyErrorAs(grpc::StatusCode::INTERNAL);
    return map;
}

// A refused name is the caller's mistake; any other error stays unknown.
const ErrorStatusMap& nameErrors() {
    static const ErrorStatusMap map = [] {
        ErrorStatusMap m;
        m.on<ImageNameError>(grpc::StatusCode::INVALID_ARGUMENT);
        return m;
    }();
    return map;
}

ImageNameComponents parseOrInvalid(const std::string& text) {
    return nameErrors().run([&] { return ImageNameComponents(text); });
}

// The repository directory of a reference: server and name, or the name.
fs::path repositoryURL(const ImageNameComponents& components) {
    std::string relative = components.server ? *components.server + "/" + components.name : components.name;
    return ImageNameComponents::deriveImageURL(relative, GlobalConfig::shared().imageDirURL);
}

}  // namespace

google::protobuf::Empty ImageProvider::delete_(const ImageDeleteRequest& request, ServerCallContext&) {
    ImageNameComponents components = parseOrInvalid(request.image_name());
    const fs::path& imageDir = GlobalConfig::shared().imageDirURL;
    fs::path imageURL = ImageNameComponents::deriveImageURL(components.basePath(), imageDir);
    ImageBundle bundle(imageURL);

    std::error_code ec;
    fs::path tagURL = bundle.baseURL / components.reference;
    if (fs::exists(tagURL, ec)) bundle = ImageBundle(imageURL / components.reference);

    invalidErrors().run([&] { bundle.validateBundle(); });
    internalErrors().run([&] { bundle.deleteImage(); });
    return {};
}

google::protobuf::Empty ImageProvider::copy(const ImageCopyRequest& request, ServerCallContext&) {
    ImageNameComponents source = parseOrInvalid(request.source_image());
    ImageBundle sourceBundle(repositoryURL(source));
    ImageNameComponents destination = parseOrInvalid(request.destination_image());
    ImageBundle destinationBundle(repositoryURL(destination));

    std::error_code ec;
    bool sourceTagged = fs::exists(sourceBundle.baseURL / source.reference, ec);
    fs::path target = sourceTagged ? destinationBundle.baseURL / destination.reference : destinationBundle.baseURL;
    if (fs::exists(fs::symlink_status(target, ec))) {
        throw GRPCStatus(grpc::StatusCode::ALREADY_EXISTS, request.destination_image() + " already exists");
    }
    internalErrors().run([&] { sourceBundle.copyImage(destinationBundle, source.reference, destination.reference); });
    return {};
}

}  // namespace tesk
