/*
 * Writes a machine's bundle straight to disk: first the configuration and the identity, then the
 * two disks, and last the mark of an installed system on the main disk.
 */
#include "Support/InstalledMachine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Virtualization/VZMachineIdentity.hpp"
#include "Platform/Virtualization/VZSimulatedGuest.hpp"
#include "Support/TestSupport.hpp"
#include "TeskEngineCore/VM/ImageMetadata.hpp"
#include "TeskEngineCore/VM/VMRuntimeConfiguration.hpp"

namespace tesk::test {

namespace fs = std::filesystem;

void writeInstalledMachine(const fs::path& dir, const std::string& name, const nlohmann::json& settings) {
    fs::create_directories(dir);
    VMRuntimeConfiguration configuration(name, dir);
    configuration.installed = true;
    nlohmann::json config = configuration.toJSON();
    // update replaces whole top-level keys, so a nested object in settings displaces the default
    // one instead of merging with it.
    config.update(settings);
    writeFile(dir / "config.json", config.dump());
    ImageMetadata(platform::VZMacHardwareModel(platform::VZMacHardwareModel::currentRevision).dataRepresentation(),
                  platform::VZMacMachineIdentifier().dataRepresentation())
        .save(dir / "metadata.json");
    for (const char* file : {"disk.img", "disk-aux.img"}) {
        int fd = ::open((dir / file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << dir / file;
        // 64 << 20 is 67,108,864 bytes; ftruncate sets that length without writing data, so the
        // disks take up little space.
        ASSERT_EQ(::ftruncate(fd, 64 << 20), 0) << dir / file;
        ::close(fd);
    }
    platform::VZSimulatedGuest::markDiskInstalled(dir / "disk.img", {{"osVersion", "14.1"}, {"buildVersion", "23B74"}});
}

}  // namespace tesk::test
