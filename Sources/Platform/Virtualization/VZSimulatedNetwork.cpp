#include "Platform/Virtualization/VZSimulatedNetwork.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tesk::platform {

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

// Rewrites `path` through a temporary file while holding a lock beside it.
template <typename Edit>
void rewriteLocked(const std::filesystem::path& path, Edit edit) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const auto lockPath = path.string() + ".lock";
    int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + lockPath);
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text = edit(readFile(path));
    const auto temp = path.string() + ".tmp";
    bool ok = false;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        ok = static_cast<bool>(out.flush());
    }
    if (ok) std::filesystem::rename(temp, path, ec);
    ::close(lockFd);
    if (!ok || ec) throw std::system_error(ec ? ec : std::make_error_code(std::errc::io_error), "Cannot write " + path.string());
}

}  // namespace

std::string VZSimulatedNetwork::hardwareAddressText(const VZMACAddress& address) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < address.bytes().size(); ++i) {
        std::snprintf(buf, sizeof buf, "%x", address.bytes()[i]);
        if (i) out.push_back(':');
        out += buf;
    }
    return out;
}

std::string VZSimulatedNetwork::ipAddress(const VZMACAddress& address, const VZSettings& settings) {
    unsigned sum = 0;
    for (auto b : address.bytes()) sum = sum * 31 + b;
    return settings.ipv4Subnet + "." + std::to_string(sum % 253 + 2);
}

void VZSimulatedNetwork::recordLease(const std::string& name, const VZMACAddress& address, const VZSettings& settings) {
    const std::string hw = "1," + hardwareAddressText(address);
    char lease[32];
    std::snprintf(lease, sizeof lease, "0x%llx", static_cast<unsigned long long>(std::time(nullptr) + 86400));
    std::string block = "{\n\tname=" + name + "\n\tip_address=" + ipAddress(address, settings) + "\n\thw_address=" + hw +
                        "\n\tidentifier=" + hw + "\n\tlease=" + lease + "\n}\n";
    rewriteLocked(settings.dhcpLeasesFile, [&](const std::string& old) {
        // Keep every other block as it was.
        std::string kept;
        size_t at = 0;
        while (at < old.size()) {
            auto open = old.find('{', at);
            if (open == std::string::npos) break;
            auto close = old.find('}', open);
            if (close == std::string::npos) break;
            auto end = close + 1 < old.size() && old[close + 1] == '\n' ? close + 2 : close + 1;
            std::string existing = old.substr(open, end - open);
            if (existing.find("\thw_address=" + hw + "\n") == std::string::npos) kept += existing;
            at = end;
        }
        return kept + block;
    });
}

void VZSimulatedNetwork::recordARPEntry(const VZMACAddress& address, const std::string& interface,
                                        const VZSettings& settings) {
    const std::string hw = hardwareAddressText(address);
    std::string line = "? (" + ipAddress(address, settings) + ") at " + hw + " on " + interface + " ifscope [ethernet]\n";
    rewriteLocked(settings.arpTableFile, [&](const std::string& old) {
        std::string kept;
        std::istringstream lines(old);
        for (std::string l; std::getline(lines, l);) {
            if (!l.empty() && l.find(" at " + hw + " on ") == std::string::npos) kept += l + "\n";
        }
        return kept + line;
    });
}

}  // namespace tesk::platform
