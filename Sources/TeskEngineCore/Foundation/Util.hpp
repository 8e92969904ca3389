#pragma once

// Small helpers shared by every program: host tools, file tests, host-mode
// flags, JSON output, digests, machine limits and validators.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk {

class Util {
public:
    struct ShellResult {
        int32_t status = 0;  // exit status; 128 + signal number when killed by a signal
        std::string out;
        std::string err;
    };

    // Runs the executable (a file path, not searched) with the arguments,
    // collecting both output streams; stdin and the environment are
    // inherited. Throws std::system_error when it cannot be started.
    static ShellResult shell(const std::string& executablePath, const std::vector<std::string>& args);

    // strerror(errno), or the number in decimal when that text is not UTF-8.
    static std::string cError();
    static std::string cError(int errorNumber);

    // True when anything exists at the path (links are followed); isDir is
    // filled in when given and does not narrow the test.
    static bool pathExists(const std::string& path, bool* isDir = nullptr);
    static bool directoryExists(const std::filesystem::path& url);

    static bool isHelperMode();
    static bool isEmbeddedTerminalMode();
    static bool isToolkitCLIMode();

    // Compact JSON (slashes escaped as \/), no line end, written to fd. On an
    // encoding failure prints "Error writing result: <error>" on stdout and
    // writes nothing to fd; a failed write (a full pipe that does not wait,
    // a closed reader) raises std::system_error.
    static void encodeWriteJSON(int fd, const nlohmann::json& value);

    // A text output target on a file descriptor, standard error by default.
    struct StandardErrorOutputStream {
        int stderrFd = 2;
        void write(const std::string& text) const;
    };

    // The message and a line end on standard error.
    static void printError(const std::string& message);

    // Drops every "sha256:" and keeps the first 12 characters.
    static std::string shortenSHA(const std::string& digest);

    static int64_t minCPU();
    static int64_t maxCPU();
    static uint64_t minMemory();  // MiB
    static uint64_t maxMemory();  // MiB
    static bool isValidCPU(int32_t count);
    static bool isValidMemory(int32_t mebibytes);
    static bool isValidMacAddress(const std::string& text);

    // Leading number of "14.4.1" -> 14; 0 when missing, not a number or too large.
    static int64_t getOSMajorVersion(const std::string& version);

    static constexpr const char* progressKeyPath = "fractionCompleted";
};

// Sizes of a file, or of everything below a directory. Throw
// std::filesystem::filesystem_error when a size cannot be read.
uint64_t getAllocatedSize(const std::filesystem::path& url);
uint64_t getTotalSize(const std::filesystem::path& url);
// Rounded to the nearest whole GiB, halves away from zero.
uint64_t getAllocatedSizeInGB(const std::filesystem::path& url);
uint64_t getTotalSizeInGB(const std::filesystem::path& url);

// count * 2^30; callers reject counts of 2^34 and above before converting.
constexpr uint64_t gigabytesToBytes(uint64_t gigabytes) { return gigabytes * (1ull << 30); }
constexpr uint64_t kMaxGigabytes = (1ull << 34) - 1;

// gRPC metadata values carry printable ASCII only: every byte outside
// 0x20-0x7E, and "%" itself, becomes %XX; a plain ASCII text stays as it is.
std::string percentEncodedMetadataValue(std::string_view text);
// The inverse; a "%" not followed by two hex digits stays as it is.
std::string percentDecodedMetadataValue(std::string_view text);

}  // namespace tesk
