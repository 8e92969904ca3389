/*
 * Lists, copies and deletes images by sending requests through ImageService and printing the
 * outcome. Each configure function binds its options to shared objects and registers an action
 * that resolves the configuration when it runs and then makes one service call. Success messages
 * come after that call, so an exception from it leaves them unprinted. Listing also converts the
 * service's items into ImageDetails records, which the chosen output format then renders.
 */
#include <iostream>
#include <memory>

#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Formatter/OutputFormat.hpp"
#include "TeskEngineCore/Image/ImageDetails.hpp"
#include "TeskEngineCore/Foundation/DigestText.hpp"

namespace tesk::cli::Command {

namespace {

struct ListArguments {
    std::string output = "table";
};

void runList(const GlobalConfig& layout, const ListArguments& args) {
    // The option's membership check has already refused unknown formats during parsing, so the
    // fallback to a table is only a second line of defence.
    auto format = outputFormatFromRawValue(args.output).value_or(OutputFormat::table);
    auto response = ImageService::list(layout);
    std::vector<ImageDetails> images;
    for (const auto& item : response.list()) {
        ImageDetails d;
        d.image = item.image();
        d.tag = item.tag();
        // JSON output keeps the full ID so that programs can compare it exactly; the other formats
        // get the shortened one to read.
        d.imageID = format == OutputFormat::json ? item.image_i_d() : shortenSHA(item.image_i_d());
        d.spaceUsed = item.space_used();
        d.size = item.size();
        images.push_back(std::move(d));
    }
    // With no images, JSON still prints its rendering of the empty list, so a program reading the
    // output gets a document. The other formats print nothing at all, not even a header.
    if (images.empty() && format != OutputFormat::json) return;
    std::cout << renderList(format, images) << "\n" << std::flush;
}

}  // namespace

void Image::configureList(CLI::App& image, Registry& registry) {
    auto args = std::make_shared<ListArguments>();
    auto* list = image.add_subcommand("list", "Show information for all of the images");
    list->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(list, "  If '--output' is not set, prints the information in a table format.\n");
    // The captured default makes the help text show "table", the initial value of the argument
    // object.
    list->add_option("-o,--output", args->output, "If set, changes the output format of the printed information.")
        ->check(CLI::IsMember(outputFormatRawValues()))
        ->capture_default_str();
    registry.setAction(list, [args, &layout = registry.layout()] { runList(layout.get(), *args); });
}

void Image::configureCopy(CLI::App& image, Registry& registry) {
    // CLI11 stores references to these strings and fills them during parsing, after this function
    // has returned. They are therefore on the heap, and the action's copies of the pointers keep
    // them alive.
    auto source = std::make_shared<std::string>();
    auto destination = std::make_shared<std::string>();
    auto* copy = image.add_subcommand("copy", "Copy image to new location");
    copy->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(copy, "Copy an image to a new location.\n");
    copy->add_option("source-image", *source,
                     "The URI of the image to copy.\nIf a tag has not been provided, we assume \"latest\".")
        ->required();
    copy->add_option("destination-image", *destination,
                     "The destination name of the image.\nA tag of \"latest\" will be appended if a tag is omitted.")
        ->required();
    registry.setAction(copy, [source, destination, &layout = registry.layout()] {
        ImageCopyRequest request;
        // Both names go out as typed. The "latest" default from the help text is not filled in
        // here, so the success message shows no tag the user left out.
        request.set_source_image(*source);
        request.set_destination_image(*destination);
        ImageService::copy(layout.get(), request);
        std::cout << "Source image '" << *source << "' successfully copied to '" << *destination << "'" << std::endl;
    });
}

void Image::configureDelete(CLI::App& image, Registry& registry) {
    auto name = std::make_shared<std::string>();
    auto* del = image.add_subcommand("delete", "Delete an image");
    del->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(del, "Delete an image from the local image store.\n");
    del->add_option("image-name", *name,
                    "The image bundle name as visible in the `image list` subcommand.\n"
                    "For images that have tags, we will default to the `latest` tag.\n"
                    "To specify a different tag, append the tag separated by a colon. e.g., "
                    "registry.example.com/tesk/macos-base:some-other-tag")
        ->required();
    registry.setAction(del, [name, &layout = registry.layout()] {
        ImageDeleteRequest request;
        // As with a copy, the default tag is not added on this side: deleting "base" sends and
        // prints "base".
        request.set_image_name(*name);
        ImageService::deleteImage(layout.get(), request);
        std::cout << "Deleted image " << *name << std::endl;
    });
}

}  // namespace tesk::cli::Command
