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

// The main disks of an earlier installation, moved out of the way while
// this one runs and put back when it fails or is interrupted.
class SetAsideDisks {
public:
    explicit SetAsideDisks(const fs::path& bundle) : bundle_(bundle) {
        for (const char* name : {VMBundle::diskFileName, VMBundle::diskAuxFileName}) {
            std::error_code ec;
            // Set aside by a run that never ended: that one is the machine's
            // disk, whatever half-installed one stands in its place.
            if (fs::exists(fs::symlink_status(aside(name), ec))) {
                fs::remove(bundle / name);
                fs::rename(aside(name), bundle / name);
            }
            if (!fs::exists(fs::symlink_status(bundle / name, ec))) continue;
            fs::rename(bundle / name, aside(name));
            moved_.push_back(name);
        }
    }
    // The installation's own disks go, the earlier ones come back.
    void restore() {
        std::error_code ec;
        for (const char* name : {VMBundle::diskFileName, VMBundle::diskAuxFileName}) fs::remove(bundle_ / name, ec);
        for (const char* name : moved_) fs::rename(aside(name), bundle_ / name, ec);
        moved_.clear();
    }
    void discard() {
        std::error_code ec;
        for (const char* name : moved_) fs::remove(aside(name), ec);
        moved_.clear();
    }

private:
    fs::path aside(const char* name) const { return bundle_ / (std::string(".") + name + ".previous"); }
    fs::path bundle_;
    std::vector<const char*> moved_;
};

void runInstall(const EngineLayout& layout, const VMOptions& options, const InstallOptions& installOptions) {
    options.validate();
    auto overrides = OptionsMapper::mapVMOptionsToUserProperties(options);
    if (!VMUtil::isValidVMName(options.name)) throw std::runtime_error(notFoundMessage(options.name));
    auto [starting, metadata] = VMPropertiesHandler::interpolateUserProps(layout.get(), options.name, overrides);
    if (starting.installed && !installOptions.force)
        throw VirtualMachineError(VirtualMachineError::Kind::priorInstallation);
    // An empty path names no restore image at all.
    if (!options.restoreImage || options.restoreImage->empty())
        throw VirtualMachineError(VirtualMachineError::Kind::missingRestoreImage);
    VMInstaller installer(fs::absolute(*options.restoreImage), starting);

    // SIGINT and SIGTERM cancel the installation and wait for the bundle to
    // be brought back; then the command ends as an interrupted one does.
    auto cancellation = std::make_shared<CancellationToken>();
    AsyncUtil::runToCompletion([cancellation] { cancellation->cancel(); }, [&] {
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
