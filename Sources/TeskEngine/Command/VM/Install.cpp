#include <iostream>

#include "TeskEngine/Command/VM/VMCommands.hpp"
#include "TeskEngine/Command/VM/VMInstallProgressWriter.hpp"
#include "TeskEngine/Util/AsyncUtil.hpp"
#include "TeskEngine/Util/CLIErrors.hpp"
#include "TeskEngineCore/Foundation/CancellationToken.hpp"
#include "TeskEngineCore/Foundation/HostMode.hpp"
#include "TeskEngineCore/Foundation/PathChecks.hpp"
#include "TeskEngineCore/VM/VMInstaller.hpp"
#include "TeskEngineCore/VM/VMPropertiesHandler.hpp"
#include "TeskEngineCore/VM/MachineStore.hpp"
#include "TeskEngineCore/VM/VMUtil.hpp"
#include "TeskEngineCore/VM/VirtualMachineConfiguration.hpp"
#include "TeskEngineCore/VM/VirtualMachineError.hpp"

namespace fs = std::filesystem;

namespace tesk::cli::Command::VMCommands {

namespace {

struct InstallOptions {
    bool install = false;
    bool force = false;
};

// The main disks and the identity of an earlier installation, moved out of
// the way while this one runs and put back when it fails or is interrupted.
// The identity goes with the disks: an installed disk only boots with the
// machine identifier it was installed with.
class SetAsideDisks {
public:
    static constexpr const char* names[] = {VMBundle::diskFileName, VMBundle::diskAuxFileName,
                                            VMBundle::metadataFileName};

    // What a run that never ended set aside is the machine's, whatever
    // half-installed files stand in its place: put back before anything of
    // the bundle is read.
    static void recover(const fs::path& bundle) {
        for (const char* name : names) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(aside(bundle, name), ec))) continue;
            fs::remove(bundle / name);
            fs::rename(aside(bundle, name), bundle / name);
        }
    }

    explicit SetAsideDisks(const fs::path& bundle) : bundle_(bundle) {
        recover(bundle);
        for (const char* name : names) {
            std::error_code ec;
            if (!fs::exists(fs::symlink_status(bundle / name, ec))) continue;
            fs::rename(bundle / name, aside(bundle, name));
            moved_.push_back(name);
        }
    }
    // The installation's own files go, the earlier ones come back.
    void restore() {
        std::error_code ec;
        for (const char* name : names) fs::remove(bundle_ / name, ec);
        for (const char* name : moved_) fs::rename(aside(bundle_, name), bundle_ / name, ec);
        moved_.clear();
    }
    void discard() {
        std::error_code ec;
        for (const char* name : moved_) fs::remove(aside(bundle_, name), ec);
        moved_.clear();
    }

private:
    static fs::path aside(const fs::path& bundle, const char* name) {
        return bundle / (std::string(".") + name + ".previous");
    }
    fs::path bundle_;
    std::vector<const char*> moved_;
};

void runInstall(const EngineLayout& layout, const VMOptions& options, const InstallOptions& installOptions) {
    options.validate();
    auto overrides = OptionsMapper::mapVMOptionsToUserProperties(options);
    if (!VMUtil::isValidVMName(options.name)) throw std::runtime_error(notFoundMessage(options.name));
    SetAsideDisks::recover(MachineStore(layout.get()).vmDataDirURL(options.name));
    auto [starting, metadata] = VMPropertiesHandler::interpolateUserProps(layout.get(), options.name, overrides);
    if (starting.installed && !installOptions.force)
        throw VirtualMachineError(VirtualMachineError::Kind::priorInstallation);
    // An empty path names no restore image at all.
    if (!options.restoreImage || options.restoreImage->empty())
        throw VirtualMachineError(VirtualMachineError::Kind::missingRestoreImage);
    VMInstaller installer(fs::absolute(*options.restoreImage), starting);

    // SIGINT and SIGTERM cancel the installation and wait for the bundle to
    // be brought back; then the command ends by the signal, as an
    // interrupted one does.
    auto cancellation = std::make_shared<CancellationToken>();
    const int interrupted = AsyncUtil::runToCompletion([cancellation] { cancellation->cancel(); }, [&] {
        // Run by root in the machine user's bundle, what it made there is
        // the user's, whatever the outcome.
        struct HandOver {
            const fs::path& bundle;
            ~HandOver() {
                try {
                    VMUtil::handToBundleOwner(bundle);
                } catch (const std::exception&) {
                    // The installation's own outcome is the one reported.
                }
            }
        } handOver{starting.vmDataDirURL};
        SetAsideDisks earlier(starting.vmDataDirURL);
        // A failure from here on brings back the bundle as it was, without
        // the disks this run made; extra disks are never touched.
        auto reset = [&] {
            earlier.restore();
            try {
                VirtualMachineConfiguration::createVMDataDir(starting, metadata);
                starting.save();
            } catch (const std::exception&) {
                // Best effort: the installation's own error is the one reported.
            }
        };
        try {
            auto vm = installer.createVMForInstallation(nullptr);
            VMInstallProgressWriter writer(starting.vmDataDirURL);
            installer.runInstallWithProgress(
                vm,
                [&](double fraction) {
                    if (HostMode::isHelperMode() && pathExists(writer.pipeURL().string()))
                        writer.write("Installing", fraction);
                },
                cancellation);
            vm->stop();
        } catch (...) {
            reset();
            throw;
        }
        earlier.discard();
    });
    if (interrupted != 0) AsyncUtil::endBySignal(interrupted);
}

}  // namespace

void configureInstall(CLI::App& vm, Registry& registry) {
    auto options = std::make_shared<VMOptions>();
    auto installOptions = std::make_shared<InstallOptions>();
    auto* command = addCommand(vm, registry, "install",
                               "Install a VM with configured options such as CPU, memory, and display resolutions", {},
                               true);
    options->addTo(*command);
    command->add_flag("-i,--install", installOptions->install, "Installs a new VM if one does not exist.");
    command->add_flag("-f,--force", installOptions->force,
                      "Force Operation. Example: Can be used to overwrite an existing installation.");
    registry.setAction(command, [options, installOptions, &layout = registry.layout()] {
        runInstall(layout, *options, *installOptions);
    });
}

}  // namespace tesk::cli::Command::VMCommands
