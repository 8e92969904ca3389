/*
 * Pulls images from a registry and pushes them to one by streaming progress from ImageService. The
 * configure functions attach the shared credential options and the positional names to a heap
 * object, and the registered action builds a request from it. Each run function then reads the
 * stream until it ends, feeding percentages to a progress printer. Errors from the service pass on
 * to the caller, except that a pull treats an image already present as success.
 */
#include <iostream>
#include <memory>

#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Formatter/ProgressPrinter.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"

namespace tesk::cli::Command {

namespace {

std::string remoteNameHelp() {
    return "Specify the remote image name and reference in the format <registry-address>/<name>:<reference>.\n"
           "The reference can be a tag or a manifest digest, with the default reference being 'latest'.\n"
           "Example: registry.example.com/tesk/macos-base:latest";
}

const char* localNameHelpLines =
    "Image bundle name on local disk. For example, teskBase\n"
    "The local name also acts as the path where the image will be stored, by default being relative to the configured base directory\n"
    "If the local name is an absolute path to a location on disk, then it will be treated as an absolute path and ignore the base directory configuration";

struct PullArguments {
    Image::ImagePushPullOptions options;
    std::string remoteName;
    // Stays empty when the user gives no local name, which the pull keeps apart from a name that
    // was typed.
    std::optional<std::string> localName;
    bool cleanCache = false;
};

struct PushArguments {
    bool archive = false;
    Image::ImagePushPullOptions options;
    std::string localName;
    std::string remoteName;
};

// Call this only when credentials are present, as both callers do. Asking a protobuf message for
// its mutable submessage already marks it as set, so an unconditional call would send an empty
// login with an anonymous request.
void setAuth(const Image::ImagePushPullOptions& options, ImageServiceAuthConfig* auth) {
    auth->set_username(options.username);
    auth->set_password(options.password);
}

void runPull(const GlobalConfig& layout, const PullArguments& args) {
    ImagePullRequest request;
    request.set_name(args.remoteName);
    if (args.localName) request.set_local_name(*args.localName);
    if (args.options.hasCredentials()) setAuth(args.options, request.mutable_auth_config());
    request.set_insecure(args.options.insecure);
    request.set_clean_cache(args.cleanCache);
    try {
        auto stream = ImageService::pull(layout, request);
        // The printer lives inside the try block, so it is destroyed before either the success
        // line or the message in the handler is printed.
        ProgressPrinter printer("Image pull");
        ImagePullResponse message;
        while (stream.next(message)) {
            // Messages that yield no percentage are skipped and leave the display as it was.
            if (auto percent = ProgressPrinter::percentage(message.current(), message.total())) printer.update(*percent);
        }
    } catch (const RPCStatusError& error) {
        // The server ends a pull of an image that is already up to date this way.
        if (error.code() == grpc::StatusCode::ALREADY_EXISTS && !error.message().empty()) {
            std::cout << error.message() << std::endl;
            return;
        }
        // The bare throw passes on the same exception object, keeping its type and status code for
        // the caller.
        throw;
    }
    std::cout << "Successfully pulled image " << args.remoteName << std::endl;
}

void runPush(const GlobalConfig& layout, const PushArguments& args) {
    ImagePushRequest request;
    request.set_local_name(args.localName);
    request.set_remote_name(args.remoteName);
    if (args.options.hasCredentials()) setAuth(args.options, request.mutable_auth_config());
    request.set_insecure(args.options.insecure);
    request.set_archive(args.archive);
    auto stream = ImageService::push(layout, request);
    ProgressPrinter printer("Image push");
    // Printed once the stream is open but before the first message is awaited, so the user sees
    // something while no progress has arrived yet.
    std::cout << "Packing ..." << std::endl;
    ImagePushResponse message;
    while (stream.next(message)) {
        auto percent = ProgressPrinter::percentage(message.current(), message.total());
        // Unlike the pull, this drops values above 100: a message that works out at 120 leaves the
        // display unchanged.
        if (percent && *percent <= 100) printer.update(*percent);
    }
    // Reached only when the stream ends without an exception. It brings the display to 100 even if
    // the last message stopped short, say at 97.
    printer.update(100);
}

}  // namespace

void Image::configurePull(CLI::App& image, Registry& registry) {
    auto args = std::make_shared<PullArguments>();
    auto* pull = image.add_subcommand("pull", "Download an image from a OCI registry");
    pull->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(pull, std::string("Download an image from a registry to the local image store.\n"
                                             "The image name must match the following regular expression: ") +
                                     ImageNameComponents::nameMatch + "\n");
    // The parse callback registered here keeps a pointer to args->options. Holding the arguments
    // in a shared object keeps that address stable after this function returns.
    args->options.add(*pull);
    // CLI11 fills positionals in the order they are added: a pull takes the remote name first and
    // an optional local one second.
    pull->add_option("remote-name", args->remoteName, remoteNameHelp())->required();
    pull->add_option("local-name", args->localName,
                     std::string(localNameHelpLines) + "\n\nIf not provided, the local name will match the remote name.");
    pull->add_flag("--clean-cache", args->cleanCache,
                   "Free disk space if needed before pulling an image by removing images from the cache.");
    registry.setAction(pull,
                       [args, &layout = registry.layout()] { runPull(layout.get(), *args); });
}

void Image::configurePush(CLI::App& image, Registry& registry) {
    auto args = std::make_shared<PushArguments>();
    auto* push = image.add_subcommand("push", "Upload an image to a registry");
    push->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(push, std::string("Upload an image to a registry from the local image store.\n"
                                             "If using a legacy Apple Archive, use the --archive flag.\n"
                                             "The image name must match the following regular expression: ") +
                                     ImageNameComponents::nameMatch + "\n");
    push->add_flag("--archive", args->archive,
                   "(Legacy) Use Apple Archive instead of standard compression. For backwards compatibility purposes only.");
    args->options.add(*push);
    // The order is the reverse of the pull's: local name first, then remote, and both are
    // required.
    push->add_option("local-name", args->localName, localNameHelpLines)->required();
    push->add_option("remote-name", args->remoteName, remoteNameHelp())->required();
    registry.setAction(push,
                       [args, &layout = registry.layout()] { runPush(layout.get(), *args); });
}

}  // namespace tesk::cli::Command
