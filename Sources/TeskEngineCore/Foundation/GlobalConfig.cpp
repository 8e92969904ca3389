#include "TeskEngineCore/Foundation/GlobalConfig.hpp"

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

void createDirectories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw fs::filesystem_error("cannot create directory", dir, ec);
    }
}

// The engine's own tree (`top` and the directories below it) is created
// private to the user whatever the umask, so the machines' disks, records
// and logs inside need no mode of their own. Root's tree is shared with the
// machine user's group instead (set up by the server).
void createPrivateDirectories(const fs::path& top, const fs::path& dir) {
    if (::geteuid() == 0) return createDirectories(dir);
    createDirectories(top.parent_path());
    fs::path walked = top;
    auto relative = dir.lexically_relative(top);
    if (relative.empty() || *relative.begin() == "..") return createDirectories(dir);
    for (auto part = relative.begin();; ++part) {
        if (::mkdir(walked.c_str(), 0700) == 0) {
            // The umask may have taken more than the group's and others' bits.
            if (::chmod(walked.c_str(), 0700) != 0) {
                throw fs::filesystem_error("cannot create directory", walked,
                                           std::error_code(errno, std::generic_category()));
            }
        } else if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create directory", walked,
                                       std::error_code(errno, std::generic_category()));
        }
        if (part == relative.end()) break;
        if (part->empty() || *part == ".") continue;
        walked /= *part;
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
            createPrivateDirectories(l.teskDir, *dir);
        }
        for (const auto* dir : {&l.logDir, &l.vmLogDir}) createPrivateDirectories(stateTree, *dir);
    } catch (const std::exception& e) {
        throw GlobalConfigError(e.what());
    }
}

const GlobalConfig& GlobalConfig::shared() {
    static const GlobalConfig* instance = new GlobalConfig(environmentLayout());
    return *instance;
}

}  // namespace tesk
