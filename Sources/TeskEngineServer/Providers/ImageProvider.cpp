/*
 * Answers the list, delete and copy calls of the image service and holds the rule that keeps a
 * root server inside its image directory. Delete and copy first parse the request's names, then
 * have the store locate them, clear an empty directory at the place concerned, and only then check
 * and change anything. Each step runs under an error map that picks the status the client sees, so
 * the same kind of error can give a different code depending on the step that raised it.
 */
#include "TeskEngineServer/Providers/ImageProvider.hpp"

#include <unistd.h>

#include <system_error>

#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageUtil.hpp"
#include "TeskEngineCore/Foundation/PosixIO.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"
#include "TeskEngineCore/Foundation/UTF8.hpp"
#include "TeskEngineCore/Foundation/MetadataValueEncoding.hpp"
#include "TeskEngineServer/Core/TeskEngineServer.hpp"
#include "TeskEngineAPI/GRPCStatus.hpp"
#include "TeskEngineServer/Interceptors/ImageProviderInterceptorFactory.hpp"

namespace tesk::server {

namespace fs = std::filesystem;

// Both arguments copy from settings, since their evaluation order is unspecified: moving settings
// into the second could empty machineUser before the first reads it.
ImageProvider::ImageProvider(const GlobalConfig& config, ServerSettings settings)
    : ImageProvider(ImageStore(StoreDirectories::of(config), settings.machineUser), config.ipswDirURL, settings) {}

ImageProvider::ImageProvider(ImageStore store, fs::path ipswDirURL, ServerSettings settings)
    : interceptors_(std::make_shared<ImageProviderInterceptorFactory>()),
      store_(std::move(store)),
      ipswDirURL_(std::move(ipswDirURL)),
      machineUser_(std::move(settings.machineUser)) {}

// Goes by the real user ID, not the effective one.
bool ImageProvider::runsAsRoot() { return ::getuid() == 0; }

// The path is what gets resolved and tested; the name serves only the error text, so a caller can
// report the name the client wrote.
fs::path ImageProvider::resolveRequestPath(const std::string& name, const std::string& path) const {
    fs::path resolved = store_.directory(path);
    if (runsAsRoot() && !ImageUtil::isInside(resolved, store_.imageDirURL())) throw outsideImageDirectory(name);
    return resolved;
}

GRPCStatus ImageProvider::outsideImageDirectory(const std::string& name) const {
    return GRPCStatus(grpc::StatusCode::INVALID_ARGUMENT,
                      ImageNameError(name).errorMessage() + " lies outside the image directory " +
                          store_.imageDirURL().string() + ", which a server running as root does not leave");
}

ImageListResponse ImageProvider::list(const google::protobuf::Empty&, ServerCallContext&) {
    ImageListResponse response;
    // A failure here is not translated: the dispatch answers it as an
    // unknown error.
    for (const auto& details : store_.list()) {
        // Protobuf refuses to send text that is not UTF-8, which would fail
        // the whole answer.
        if (!isValidUTF8(details.image) || !isValidUTF8(details.tag) || !isValidUTF8(details.imageID)) {
            // Percent-encoded because the raw bytes are not valid text for the log either.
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
    // With no case of its own, the map sends every error to the fallback code.
    ErrorStatusMap map;
    map.otherwise(code);
    return map;
}

const ErrorStatusMap& invalidErrors() {
    // Built on the first call and then shared; C++ makes this initialisation safe when several
    // calls arrive at once.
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

// A copy the disk had no room for says so: the error's own text names the
// file it was reading.
ErrorStatusMap copyErrors(const std::string& source, const std::string& destination) {
    // Built anew for each copy, because the text holds that call's names; the lambda captures them
    // by value, so the map does not depend on the arguments' lifetime. With a full disk, copying a
    // to b reads "Image a could not be copied to b: " followed by diskFullText. A system error
    // that isDiskFull rejects falls to the fallback, also INTERNAL, but with its own description.
    ErrorStatusMap map;
    map.on<std::system_error>(
           grpc::StatusCode::INTERNAL,
           [=](const std::system_error&) {
               return "Image " + source + " could not be copied to " + destination + ": " + diskFullText;
           },
           isDiskFull)
        .otherwise(grpc::StatusCode::INTERNAL);
    return map;
}

ImageNameComponents parseOrInvalid(const std::string& text) {
    return nameErrors().run([&] { return ImageNameComponents(text); });
}

}  // namespace

// A name that does not parse and a bundle that fails validation both give INVALID_ARGUMENT, while
// a failure of the removal itself gives INTERNAL. Validation comes first, so a directory that is
// no valid bundle is refused and left in place.
google::protobuf::Empty ImageProvider::delete_(const ImageDeleteRequest& request, ServerCallContext&) {
    ImageNameComponents components = parseOrInvalid(request.image_name());
    ImageBundle bundle = store_.entry(store_.locate(components));
    // An empty directory there is no image: the name is absent.
    store_.releaseEmptyName(bundle.baseURL);

    invalidErrors().run([&] { bundle.validateBundle(); });
    internalErrors().run([&] { store_.remove(bundle.baseURL); });
    return {};
}

google::protobuf::Empty ImageProvider::copy(const ImageCopyRequest& request, ServerCallContext&) {
    const ImageStore::Location source = store_.locateAsWritten(parseOrInvalid(request.source_image()));
    const ImageStore::Location destination = store_.locateAsWritten(parseOrInvalid(request.destination_image()));

    // The store works out the target from both locations, so the existence check below must use
    // this path and not the destination's own.
    const fs::path target = store_.copyTarget(source, destination);
    // An empty directory there is what a Copy cut short left: no image.
    store_.releaseEmptyName(target);
    std::error_code ec;
    // The status of the link itself is read, so a dangling symbolic link also counts as existing.
    // If the status cannot be read, exists() is false and the copy goes ahead to meet the problem
    // itself.
    if (fs::exists(fs::symlink_status(target, ec))) {
        throw GRPCStatus(grpc::StatusCode::ALREADY_EXISTS, request.destination_image() + " already exists");
    }
    copyErrors(request.source_image(), request.destination_image()).run([&] { store_.copy(source, destination); });
    return {};
}

}  // namespace tesk::server
