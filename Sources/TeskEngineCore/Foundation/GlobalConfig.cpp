#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tesk {

namespace fs = std::filesystem;

namespace {

// A value taken as a file-system path: relative (or empty) paths resolve
// against the working directory, as a file URL made from a path does.
fs::path absoluteDir(const std::string& value) {
    if (value.empty()) {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        return ec ? fs::path(".") : cwd;
    }
    fs::path p(value);
    if (p.is_absolute()) return p.lexically_normal();
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

[[noreturn]] void failToCreate(const fs::path& dir, int error) {
    throw fs::filesystem_error("cannot create directory", dir, std::error_code(error, std::generic_category()));
}

// Makes one directory with exactly `mode`, whatever the umask; an existing
// one is left as it is.
void makeDirectory(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0) {
        if (errno != EEXIST) failToCreate(dir, errno);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) failToCreate(dir, errno);
        if (!S_ISDIR(st.st_mode)) failToCreate(dir, ENOTDIR);
        return;
    }
    // Set on what was just made, never on a link put in its place.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failToCreate(dir, errno);
    const int rc = ::fchmod(fd, mode);
    const int error = errno;
    ::close(fd);
    if (rc != 0) failToCreate(dir, error);
}

// Makes `dir` and every missing directory above it with `mode`.
void makeDirectories(const fs::path& dir, mode_t mode) {
    fs::path walked;
    for (const auto& part : dir) {
        walked /= part;
        if (part.empty() || part == "." || walked == walked.root_path()) continue;
        makeDirectory(walked, mode);
    }
}

// The engine's own trees (`top` and the directories below it) get their
// modes from here, not from the umask: private to an ordinary user, so the
// disks, records and logs inside need no mode of their own; readable and
// passable for root's, whose server then shares them with the machine
// user's group. Missing directories above `top` are made as an ordinary
// user's umask says, or passable by anyone for root (a runner walks through
// them as the machine user).
void createEngineDirectories(const fs::path& top, const fs::path& dir) {
    const bool root = ::geteuid() == 0;
    const mode_t mode = root ? 0755 : 0700;
    if (root) {
        makeDirectories(top.parent_path(), 0755);
    } else {
        std::error_code ec;
        fs::create_directories(top.parent_path(), ec);
        if (ec) throw fs::filesystem_error("cannot create directory", top.parent_path(), ec);
    }
    auto relative = dir.lexically_relative(top);
    if (relative.empty() || *relative.begin() == "..") return makeDirectories(dir, mode);
    fs::path walked = top;
    makeDirectory(walked, mode);
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        walked /= part;
        makeDirectory(walked, mode);
    }
}

}  // namespace

std::optional<std::string> GlobalConfig::Environment::value(const char* key) {
    const char* v = std::getenv(key);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path GlobalConfig::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    struct passwd pwd {};
    struct passwd* result = nullptr;
    char buf[16384];
    if (getpwuid_r(getuid(), &pwd, buf, sizeof buf, &result) == 0 && result && result->pw_dir) {
        return fs::path(result->pw_dir);
    }
    return fs::path("/");
}

GlobalConfig::Layout GlobalConfig::layoutFor(const fs::path& home, const std::optional<std::string>& xdgDataHome,
                                             const std::optional<std::string>& xdgStateHome,
                                             const std::optional<std::string>& socketPath) {
    Layout l;
    fs::path dataHome = xdgDataHome ? absoluteDir(*xdgDataHome) : home / ".local" / "share";
    l.teskDir = dataHome / "tesk";
    l.dataDir = l.teskDir / "data";
    l.imageDir = l.teskDir / "image";
    l.ipswDir = l.teskDir / "ipsw";
    l.tmpDir = l.teskDir / "tmp";
    l.runDir = l.teskDir / "run";
    l.socketPath = socketPath ? *socketPath : (l.runDir / "engine.sock").string();
    fs::path stateHome = xdgStateHome ? absoluteDir(*xdgStateHome) : home / ".local" / "state";
    l.logDir = stateHome / "tesk" / "logs";
    l.vmLogDir = l.logDir / "vm";
    return l;
}

GlobalConfig::Layout GlobalConfig::environmentLayout() {
    return layoutFor(homeDirectory(), Environment::xdgDataHome(), Environment::xdgStateHome(),
                     Environment::socketPath());
}

GlobalConfig::GlobalConfig(const Layout& l)
    : teskDirURL(l.teskDir),
      dataDirURL(l.dataDir),
      imageDirURL(l.imageDir),
      ipswDirURL(l.ipswDir),
      tmpDirURL(l.tmpDir),
      runDirURL(l.runDir),
      logDirURL(l.logDir),
      vmLogDirURL(l.vmLogDir),
      socketPath(l.socketPath) {
    try {
        const fs::path stateTree = l.logDir.parent_path();
        for (const auto* dir : {&l.teskDir, &l.imageDir, &l.dataDir, &l.ipswDir, &l.tmpDir, &l.runDir}) {
            createEngineDirectories(l.teskDir, *dir);
        }
        for (const auto* dir : {&l.logDir, &l.vmLogDir}) createEngineDirectories(stateTree, *dir);
    } catch (const std::exception& e) {
        throw GlobalConfigError(e.what());
    }
}

const GlobalConfig& GlobalConfig::shared() {
    static const GlobalConfig* instance = new GlobalConfig(environmentLayout());
    return *instance;
}

}  // namespace tesk
