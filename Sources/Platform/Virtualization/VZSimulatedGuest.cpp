/*
 * Locates the guest program and each machine's files, and reads and writes the header that marks a
 * disk as installed. The program search climbs from an executable's directory towards the root, so
 * it works from inside the bundle and from beside it. The header is the magic line followed by one
 * line of JSON at offset 0; writer and reader share the magic and the size limit, so they must
 * change together.
 */
#include "Platform/Virtualization/VZSimulatedGuest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Platform/Home/PlatformHome.hpp"

namespace tesk::platform {

namespace {
// The line feed belongs to the magic, so the JSON starts right after it.
constexpr const char* kDiskMagic = "TESK-SIMULATED-DISK 1\n";
// The header never grows past this, so a disk's data area is never touched.
constexpr size_t kDiskHeaderLimit = 4096;
}  // namespace

std::optional<std::filesystem::path> VZSimulatedGuest::programURL(std::optional<std::filesystem::path> executable) {
    return bundledProgramURL(programRelativePath, std::move(executable));
}

// At each level the path is tried directly and then under the bundle's name, and the nearest match
// wins. From /b/bin/x it looks in /b/bin, then /b, then /.
std::optional<std::filesystem::path> VZSimulatedGuest::bundledProgramURL(const std::string& relativePath,
                                                                         std::optional<std::filesystem::path> executable) {
    std::error_code ec;
    std::filesystem::path exe = executable ? *executable : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        for (const auto& candidate : {dir / relativePath, dir / appBundleName / relativePath}) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        // The parent of the root is the root itself, so the loop would not end without this.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

std::filesystem::path VZSimulatedGuest::directory(const std::string& machineName) {
    return platformHome() / "guests" / machineName;
}

std::filesystem::path VZSimulatedGuest::eventsURL(const std::string& machineName) {
    return directory(machineName) / "events.jsonl";
}

std::filesystem::path VZSimulatedGuest::controlSocketURL(const std::string& machineName) {
    return directory(machineName) / "control.sock";
}

void VZSimulatedGuest::markDiskInstalled(const std::filesystem::path& disk, const nlohmann::json& contents) {
    // dump() without indentation yields a single line and escapes line feeds within strings, so
    // the first line feed after the magic ends the JSON.
    std::string header = std::string(kDiskMagic) + contents.dump() + "\n";
    if (header.size() > kDiskHeaderLimit) throw std::runtime_error("Disk header too large");
    // Neither created nor truncated: the disk must exist already, and the bytes after the header
    // stay as they are.
    int fd = ::open(disk.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + disk.string());
    ssize_t n = ::pwrite(fd, header.data(), header.size(), 0);
    // Saved at once because close may change errno.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(header.size())) {
        // A short write sets no errno, so it is reported as EIO.
        throw std::system_error(n < 0 ? err : EIO, std::generic_category(), "Cannot write " + disk.string());
    }
}

std::optional<nlohmann::json> VZSimulatedGuest::installedDiskContents(const std::filesystem::path& disk) {
    int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string buffer(kDiskHeaderLimit, '\0');
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    const std::string magic = kDiskMagic;
    if (buffer.compare(0, magic.size(), magic) != 0) return std::nullopt;
    // Whatever follows this line feed is disk data and is not looked at. Without one in the first
    // 4096 bytes the header counts as absent.
    auto end = buffer.find('\n', magic.size());
    if (end == std::string::npos) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value and ends as nullopt.
    auto value = nlohmann::json::parse(buffer.substr(magic.size(), end - magic.size()), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace tesk::platform
