/*
 * Exports, imports and converts images by working on the local image store inside this process,
 * without a call to ImageService. Each configure function binds the options to a shared argument
 * object and registers an action that resolves the configuration only when it runs. Export and
 * import go through a wrapper that turns signals into cancellation, while the split runs directly.
 * Each of the three splits a bundle's configuration: export before it archives, import after it
 * unpacks, and the split command on an image already stored.
 */
#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "TeskEngine/Command/Command.hpp"
#include "TeskEngine/Util/AsyncUtil.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/GlobalConfig.hpp"
#include "TeskEngineCore/Image/Archive/ImageArchive.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Image/ImageStore.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"

namespace fs = std::filesystem;

namespace tesk::cli::Command {

namespace {

const char* imageNameHelp =
    "Image bundle name on local disk. For example, cibaseimage\n"
    "The local name also acts as the path where the image will be stored, by default being relative to the configured base directory\n"
    "If the local name is an absolute path to a location on disk, then it will be treated as an absolute path and ignore the base directory configuration";

// The image store of the configuration the program resolved, told the
// user the action works as (Registry::storeUser).
ImageStore imageStore(const GlobalConfig& config, const Registry& registry) {
    return ImageStore(StoreDirectories::of(config), registry.storeUser());
}

fs::path filePath(const std::string& text) {
    fs::path p(text);
    // A relative path is taken from the current working directory: with /tmp as that directory,
    // "out" becomes /tmp/out. The path need not exist yet.
    return p.is_absolute() ? p : fs::absolute(p);
}

// Runs an export or import to its end: SIGINT and SIGTERM cancel it, it
// removes what it made, and the command then ends by the signal.
void runCancellable(const std::function<void(const CancellationToken&)>& work) {
    // The cancel callback holds its own reference, so the token lives as long as that callback
    // does. The work lambda borrows this frame instead and must be finished before the function
    // returns.
    auto cancellation = std::make_shared<CancellationToken>();
    const int interrupted =
        AsyncUtil::runToCompletion([cancellation] { cancellation->cancel(); }, [&] { work(*cancellation); });
    // Zero means no signal came, and the command returns normally. Ending by the signal waits
    // until this point so that the work has already cleaned up after itself.
    if (interrupted) AsyncUtil::endBySignal(interrupted);
}

struct ExportArguments {
    std::string imageName;
    // Empty when the user gave no destination; the export then uses the image name as typed.
    std::optional<std::string> destination;
};

void runExport(const ImageStore& store, const ExportArguments& args, const CancellationToken& cancel) {
    std::string destination = args.destination.value_or(args.imageName);
    ImageNameComponents components(args.imageName);
    ImageBundle image = store.entry(store.locate(components));
    // Runs before archiving so that the archive is made from the bundle in its split form. It is
    // given the stored bundle's own path, so an export can change the image in the store.
    VMMigration::splitImageConfiguration(image.baseURL);
    // Colons are replaced in a destination the user typed as well as in the default one, but
    // slashes stay. The image "registry.example.com/tesk/base:1" is thus exported by default to
    // registry.example.com/tesk/base-1 below the working directory.
    std::replace(destination.begin(), destination.end(), ':', '-');
    ImageArchive::exportBundle(image, filePath(destination), &cancel);
}

struct ImportArguments {
    std::string importLocation;
    std::optional<std::string> importName;
};

void runImport(const ImageStore& store, const ImportArguments& args, const CancellationToken& cancel) {
    fs::path source = filePath(args.importLocation);
    std::string name;
    if (args.importName) {
        name = *args.importName;
        // A name below the image directory is one component: a nested one
        // would be written where no listing or start ever finds it.
        if (!fs::path(name).is_absolute() && name.find('/') != std::string::npos) {
            throw std::runtime_error("Invalid image name " + name +
                                     ": an imported image takes a name without \"/\" (or an absolute path)");
        }
    } else {
        fs::path trimmed = source;
        // A path with a trailing slash has an empty filename, so "/tmp/image-export/" is first cut
        // to "/tmp/image-export" and yields the name "image-export". The comparison with the root
        // path ends the loop at "/", which is its own parent and would otherwise repeat forever.
        while (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed != trimmed.root_path())
            trimmed = trimmed.parent_path();
        name = trimmed.filename().string();
    }
    ImageBundle bundle = store.bundle(store.directory(name));
    ImageArchive::importBundle(bundle, source, &cancel);
    VMMigration::splitImageConfiguration(bundle.baseURL);
    // Validation comes last so that it judges the bundle as it is after the split, not as it was
    // unpacked.
    bundle.validateBundle();
}

}  // namespace

void Image::configureExport(CLI::App& image, Registry& registry) {
    auto args = std::make_shared<ExportArguments>();
    auto* command = image.add_subcommand("export", "Export image in Apple Archive format");
    // An empty group name hides the subcommand from CLI11's help listing; it can still be run.
    command->group("");
    command->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(command,
                           "The archived content is placed in a directory along with the config.json file.\n"
                           "A manifest.json file describes the image metadata, including the full image size as well as the archived image size.\n");
    command->add_option("image-name", args->imageName, imageNameHelp)->required();
    command->add_option("destination", args->destination,
                        "Export location. For example, /Users/admin/image-export\n"
                        "The default location is the image name under the current working location");
    registry.setAction(command,
                       [args, &layout = registry.layout(), &registry] {
                           // The configuration is resolved when the action runs, not while the
                           // commands are being set up. The lambda's copy of args keeps alive the
                           // object that CLI11 wrote the parsed values into.
                           const GlobalConfig& config = layout.get();
                           runCancellable([&](const CancellationToken& cancel) {
                               runExport(imageStore(config, registry), *args, cancel);
                           });
                       });
}

void Image::configureImport(CLI::App& image, Registry& registry) {
    auto args = std::make_shared<ImportArguments>();
    auto* command = image.add_subcommand("import", "Import image from bundle containing Apple Archive");
    command->group("");
    command->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(command, std::string("Import an image from a bundle containing an Apple Archive.\n"
                                                "The image name must match the following regular expression: ") +
                                        ImageNameComponents::nameMatch + "\n");
    command->add_option("import-location", args->importLocation,
                        "Location of bundle to import. For example, /Users/admin/image-export")
        ->required();
    std::string help = imageNameHelp;
    // The replaced length is that of the old opening sentence, so imageNameHelp must keep starting
    // with exactly that text. If the two drift apart, the wrong characters are overwritten.
    help.replace(0, std::string("Image bundle name on local disk.").size(), "Image bundle name on local disk after import.");
    command->add_option("import-name", args->importName,
                        help + "\n\nIf not provided, the local name will match the import name.");
    registry.setAction(command,
                       [args, &layout = registry.layout(), &registry] {
                           const GlobalConfig& config = layout.get();
                           runCancellable([&](const CancellationToken& cancel) {
                               runImport(imageStore(config, registry), *args, cancel);
                           });
                       });
}

void Image::configureSplitConfiguration(CLI::App& image, Registry& registry) {
    auto name = std::make_shared<std::string>();
    auto* command = image.add_subcommand("split-configuration", "Split configuration of existing legacy images");
    command->group("");
    command->set_help_flag("-h,--help", "Show help information.");
    registry.setDiscussion(command, "Split the configuration of an existing legacy image.\n");
    command->add_option("image-name", *name, "Name of image on disk to split configuration of.")->required();
    registry.setAction(command, [name, &layout = registry.layout(), &registry] {
        const ImageStore store = imageStore(layout.get(), registry);
        // The name is turned into a store directory directly, as in an import, and not through the
        // ImageNameComponents lookup that export uses.
        ImageBundle bundle = store.bundle(store.directory(*name));
        VMMigration::splitImageConfiguration(bundle.baseURL);
        bundle.validateBundle();
    });
}

}  // namespace tesk::cli::Command
