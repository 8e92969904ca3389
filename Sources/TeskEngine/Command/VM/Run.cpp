/*
 * Makes a new machine from an image or a restore file and then runs it, in the foreground or
 * detached. The arguments are validated and the name checked for being free before anything is
 * fetched. Then the source is made ready, by pull or download if needed, and the service creates
 * or installs the machine. Long calls are streams that print progress and can be cancelled. If the
 * create or install call fails, the bundle it left is removed and the call's error goes on to the
 * caller.
 */
#include <cerrno>
#include <iostream>

#include "TeskEngine/Client/RequestBuilders.hpp"
#include "TeskEngine/Client/ServiceClients.hpp"
#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Command/VM/VMRunner.hpp"
#include "TeskEngine/Formatter/ProgressPrinter.hpp"
#include "TeskEngine/Util/AsyncUtil.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Image/ImageBundle.hpp"
#include "TeskEngineCore/Image/ImageNameComponents.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/VMMigration.hpp"
#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/VM/StagedBundle.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMInstaller.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"

namespace fs = std::filesystem;

namespace tesk::cli::Command::VMCommands {

// Declared outside the unnamed namespace below; inside it, the same line would declare a different
// function with internal linkage.
void startDetached(const GlobalConfig& layout, const std::string& name, const VMRuntimeConfiguration& configuration);

namespace {

const char* exampleRemoteImage = "registry.example.com/tesk/macos/sonoma:latest";

// The two sources are optional so that an option left out differs from one given with an empty
// value; validateRun relies on that.
struct RunArguments {
    std::string vmName;
    std::optional<std::string> image;
    std::optional<std::string> ipsw;
    VMRunOptions options;
    VMEditableCommonOptions editableOptions;
    VMCommonOptions commonOptions;
    bool detach = false;
    bool cleanCache = false;
    bool reuseMachineID = false;
};

void validateRun(const RunArguments& args) {
    if (!VMUtil::isValidVMName(args.vmName)) throw CLIValidationError(invalidMachineNameMessage(args.vmName));
    // Equal means both were given or neither was, and each of these is refused. Later code may
    // therefore read the image without a test whenever there is no restore file.
    if (args.image.has_value() == args.ipsw.has_value())
        throw CLIValidationError("Either '--image <image>' or '--ipsw <ipsw>' is required");
    // Opened as the server will open it: as the machine user, if any.
    if (args.ipsw && *args.ipsw != "latest") {
        // An empty value stays an empty path instead of being made absolute, so it cannot turn
        // into the current directory. The word "latest" skips the probe, since that file may still
        // have to be downloaded.
        const FileDescriptor probe =
            VMInstaller::openRestoreImage(args.ipsw->empty() ? fs::path() : fs::absolute(*args.ipsw));
        // Saved at once because building the messages below may change errno. It has a meaning
        // only when the probe failed.
        const int err = errno;
        if (!probe && (err == ENOENT || err == ENOTDIR)) throw CLIValidationError("IPSW file not found: " + *args.ipsw);
        if (!probe) throw CLIValidationError("IPSW file " + *args.ipsw + " " + VMInstaller::whyNotOpened(err));
    }
    validateVMOptions(args.options.cpu, args.options.memory, args.editableOptions.macAddress, std::nullopt);
    const auto& common = args.commonOptions;
    // The host's support is tested before the clash with the display options, so on an older
    // system that is the reason reported.
    if (common.enableDynamicResolution && !hostSupportsDynamicResolution())
        throw CLIValidationError("Dynamic Resolution requires macOS 14 or later");
    const auto& editable = args.editableOptions;
    if (common.enableDynamicResolution && (editable.displayWidth || editable.displayHeight || editable.displayDPI))
        throw CLIValidationError(
            "Mutually exclusive usage : `--enable-dynamic-resolution` together with `--display-width` or "
            "`--display-height` or `--display-dpi`");
    // Looked up only when an interface was named; leaving the option out is valid.
    if (common.netInterface && !validateBridgeInterface(*common.netInterface))
        throw CLIValidationError("Interface does not exist, please provide a known interface");
}

// Returns normally when the image was pulled and also when someone else stored it meanwhile; other
// errors go on to the caller.
void pull(const GlobalConfig& layout, const std::string& reference, bool cleanCache,
          const AsyncUtil::Cancellation& cancellation) {
    ImagePullRequest request;
    request.set_name(reference);
    request.set_insecure(false);
    request.set_clean_cache(cleanCache);
    auto stream = ImageService::pull(layout, request);
    ProgressPrinter printer("Image pull");
    try {
        // The first function runs on cancellation and the second does the work. The second reads
        // the stream to its end, and a message that yields no percentage is read but not shown.
        cancellation.withCancellationHandler(
            [&] {
                std::cout << "Image pull cancelled." << std::endl;
                stream.cancel();
            },
            [&] {
                ImagePullResponse message;
                while (stream.next(message))
                    if (auto percent = ProgressPrinter::percentage(message.current(), message.total()))
                        printer.update(*percent);
            });
    } catch (const RPCStatusError& error) {
        // Another pull stored the image after this run found it missing.
        if (error.code() != grpc::StatusCode::ALREADY_EXISTS) throw;
        // Leaves without the success line, since this run pulled nothing.
        return;
    }
    std::cout << "Image pull succeeded." << std::endl;
}

// Makes sure that the image can be used. A registry reference that is not stored is pulled;
// everything else must already be on disk and pass the bundle's validation.
void ensureImage(const GlobalConfig& layout, const std::string& reference, bool cleanCache,
                 const AsyncUtil::Cancellation& cancellation) {
    ImageNameComponents components(reference);
    const fs::path base = layout.imageDirURL / components.basePath();
    std::error_code ec;
    // Resolves the links in whatever part of the path exists, so a tag that is a link leads to the
    // directory it points at. An error here counts as not stored.
    const fs::path tag = fs::weakly_canonical(base / components.reference, ec);
    const bool stored = !ec && fs::exists(tag, ec);
    if (components.serverURL && !stored) {
        pull(layout, reference, cleanCache, cancellation);
        return;
    }
    // A local name without a stored tag is looked for directly at its base path, so "base-image"
    // may itself be the bundle's directory.
    ImageBundle bundle(stored ? tag : base);
    // Runs before the validation, so that the bundle is judged in its migrated form.
    VMMigration::splitImageConfiguration(bundle.baseURL);
    bundle.validateBundle();
}

// Returns the path of the restore file that the install request will name.
fs::path ensureIPSW(const GlobalConfig& layout, const std::string& value, const AsyncUtil::Cancellation& cancellation) {
    // Made absolute because the path travels to the service, whose working directory need not be
    // this one's.
    if (value != "latest") return fs::absolute(value);
    auto stream = ImageService::downloadLatestIPSW(layout);
    ProgressPrinter printer("Download");
    try {
        cancellation.withCancellationHandler(
            [&] {
                std::cout << "Download cancelled." << std::endl;
                stream.cancel();
            },
            [&] {
                ImageDownloadLatestIPSWResponse message;
                while (stream.next(message))
                    if (auto percent = ProgressPrinter::percentage(message.current(), message.total()))
                        printer.update(*percent);
            });
        std::cout << "Download finished." << std::endl;
    } catch (const RPCStatusError& error) {
        // The server's answer when the latest restore image is already here.
        if (error.code() != grpc::StatusCode::ALREADY_EXISTS) throw;
    }
    // Trailing metadata comes with the end of a call, so this must follow the loop. It is read
    // both after a download and after the answer that the file already exists.
    return fs::path(ImageService::downloadedPath(stream.trailingMetadata()));
}

void install(const GlobalConfig& layout, const std::string& name, const fs::path& ipsw,
             const VMRuntimeConfiguration& configuration, const AsyncUtil::Cancellation& cancellation) {
    auto stream =
        VirtualMachineService::install(layout, makeVirtualMachineInstallRequest(name, ipsw.string(), configuration));
    ProgressPrinter printer("Installation");
    cancellation.withCancellationHandler(
        [&] {
            std::cout << "Installation cancelled." << std::endl;
            stream.cancel();
        },
        [&] {
            VirtualMachineInstallResponse message;
            while (stream.next(message)) {
                // The service reports a fraction: 0.425 becomes 42.5 and is shown as 42.
                double percent = message.fractioncompleted() * 100;
                // The range test also drops NaN, which fails both comparisons; converting such a
                // value to an integer would be undefined.
                if (percent >= 0 && percent <= 100) printer.update(static_cast<int64_t>(percent));
            }
        });
    std::cout << "Installation succeeded." << std::endl;
}

// Whether a failed Create or Install left a bundle of this run's own: not
// when the server refused because the name had been taken meanwhile.
bool madeByThisRun(const RPCStatusError& error, const std::string& name) {
    // Both the code and the whole text must match, so this message has to stay identical to the
    // service's. If they drifted apart, create would take another run's machine for its own and
    // remove it.
    return !(error.code() == grpc::StatusCode::INVALID_ARGUMENT &&
             error.message() == "VM already exists with name " + name);
}

// Gets the source first and makes the machine second; only the second step is covered by the
// clean-up.
void create(const MachineStore& machines, const RunArguments& args, const VMRuntimeConfiguration& configuration,
            const AsyncUtil::Cancellation& cancellation) {
    const GlobalConfig& layout = machines.layout();
    const fs::path bundle = machines.vmDataDirURL(args.vmName);
    // Lookup, pull and download make no bundle: their failures remove nothing.
    std::optional<fs::path> ipsw;
    // From here on, a set path selects the installation and an unset one the creation from an
    // image.
    if (args.ipsw)
        ipsw = ensureIPSW(layout, *args.ipsw, cancellation);
    else
        ensureImage(layout, *args.image, args.cleanCache, cancellation);
    try {
        if (ipsw)
            install(layout, args.vmName, *ipsw, configuration, cancellation);
        else
            VirtualMachineService::create(layout, makeVirtualMachineCreateRequest(args.vmName, *args.image,
                                                                                  args.cleanCache, configuration,
                                                                                  args.reuseMachineID));
    } catch (const RPCStatusError& error) {
        if (madeByThisRun(error, args.vmName)) {
            // Through the data directory's descriptor: a link at the name is
            // removed, never followed.
            try {
                // Only the entry named after the machine is removed. Without a data directory
                // there is nothing to remove and the step is skipped.
                if (auto data = CheckedDirectory::openTopIfPresent(bundle.parent_path()))
                    data->removeTree(args.vmName);
            } catch (const std::exception&) {
                // It may not exist; the call's own error is the one reported.
            }
        }
        // The inner handler has ended by now, so this rethrows the service's error and not one
        // from the clean-up.
        throw;
    }
}

// Order matters: validation, then the check that the name is free, then the configuration, and
// only then the calls that fetch or make something.
void runRun(const EngineLayout& engine, const std::optional<std::string>& machineUser, const RunArguments& args) {
    validateRun(args);
    const GlobalConfig& layout = engine.get();
    // A machine another call is still making counts: refused before any
    // pull or download.
    const MachineStore machines(layout);
    if (pathExists(machines.vmDataDirURL(args.vmName).string()) ||
        StagedBundle::isBeingMade(layout, args.vmName))
        throw CLIValidationError("VM exists: " + args.vmName);
    auto mounts = Mount::parse(args.commonOptions.mounts);
    // Mapped ahead of the pull, so options that cannot be used fail before a long download. The
    // same configuration serves both the creation and the start.
    auto configuration = OptionsMapper::mapVMRunOptionsToRuntimeConfig(layout, args.vmName, args.options,
                                                                       args.editableOptions, args.commonOptions, mounts);
    // The machine is made in the machine user's tree, under that user's
    // identity; the runner below turns into that user itself.
    AsyncUtil::run([&](const AsyncUtil::Cancellation& cancellation) { create(machines, args, configuration, cancellation); });
    // The detached start returns and ends the command; otherwise the runner takes the machine over
    // in this process.
    if (args.detach) {
        startDetached(layout, args.vmName, configuration);
        return;
    }
    VMRunner::start(args.vmName, configuration, machineUser);
}

}  // namespace

void configureRun(CLI::App& vm, Registry& registry) {
    auto args = std::make_shared<RunArguments>();
    // A std::string is needed here: joining a literal to the plain character pointer with + would
    // not compile.
    const std::string remote = exampleRemoteImage;
    auto* run = addCommand(
        vm, registry, "run", "Run a virtual machine from an image or IPSW file",
        "Run a virtual machine from an existing local or remote image,\n"
        "or install macOS from an IPSW restore file to create and run a new virtual machine.\n"
        "\n"
        "If a remote image is not cached in the local image store, the image will first be pulled.\n"
        "A remote image should be explicitly pulled with 'tesk-engine image pull' to fetch latest changes.\n"
        "\n"
        "An IPSW restore file is used to install macOS in a new virtual machine.\n"
        "If not present locally, the IPSW file will first be downloaded.\n"
        "After the installation process has completed the virtual machine will be booted.\n"
        "\n"
        "Either an image or an IPSW must be provided to run a VM.\n"
        "\n"
        "EXAMPLES:\n"
        "\n"
        "# install latest version of macOS\n"
        "tesk-engine vm run <vm-name> --ipsw latest --disk-size 90\n"
        "\n"
        "# run from remote image\n"
        "tesk-engine vm run <vm-name> --image " + remote + "\n"
        "\n"
        "# run from local image\n"
        "tesk-engine vm run <vm-name> --image base-image\n"
        "\n"
        "# run headless\n"
        "tesk-engine vm run <vm-name> --image base-image --disable-graphical-console --vnc-port 6000 --mac-address be:d0:74:b4:bb:64\n"
        "\n"
        "# pass custom metadata\n"
        "tesk-engine vm run <vm-name> --image base-image --metadata eyJpdGVtcyI6W3sia2V5IjogIm15S2V5IiwgInZhbHVlIjogIm15VmFsdWUifV19Cg==\n"
        "\n"
        "# install from local IPSW file\n"
        "tesk-engine vm run <vm-name> --ipsw ~/Downloads/UniversalMac_14.4.1_23E224_Restore.ipsw\n");
    run->add_option("vm-name", args->vmName, "The name of the VM.")->required();
    // The shared group only puts the two options under one heading in the help. That exactly one
    // of them is given is enforced by validateRun.
    run->add_option("-i,--image", args->image,
                    "The name of a local image saved from an existing virtual machine,\n"
                    "or path for a remote image stored in an OCI-compatible registry.\n"
                    "For example, 'base-image' or '" + remote + "'.")
        ->group("Source");
    run->add_option("--ipsw", args->ipsw,
                    "The local filesystem path to an IPSW restore file,\n"
                    "or 'latest' to fetch the latest available from Apple's servers.")
        ->group("Source");
    args->options.addTo(*run);
    args->editableOptions.addTo(*run);
    args->commonOptions.addTo(*run);
    run->add_flag("-d,--detach", args->detach, "Run the vm in the background and print PID.");
    run->add_flag("--clean-cache", args->cleanCache,
                  "Free disk space if needed before running a VM by removing images from the cache.");
    run->add_flag("--reuse-machine-id", args->reuseMachineID, "Reuse machine ID from source image for the new VM");
    // Two lines, one for each source; the help formatter aligns the second under the first.
    registry.setUsage(run,
                      "tesk-engine vm run <vm-name> --image <image> [<options>]\n"
                      "tesk-engine vm run <vm-name> --ipsw <ipsw> [--disk-size <disk-size>] [<options>]");
    // The foreground user is looked up when the command runs, not during setup, so other commands
    // do not pay for it or fail on it. The registry is captured by reference and must outlive the
    // action.
    registry.setAction(run, [args, &registry, &layout = registry.layout()] {
        runRun(layout, registry.foregroundUser(), *args);
    });
}

}  // namespace tesk::cli::Command::VMCommands
