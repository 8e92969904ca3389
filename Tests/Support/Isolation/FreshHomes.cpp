// Compiled into every test binary that links the support library: before any
// test runs, the data and state homes point into a fresh temporary folder, so
// no test touches the real user's files. Removed when the binary exits.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct FreshHomes {
    std::filesystem::path root;

    FreshHomes() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-homes-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        root = tmpl;
        std::error_code ec;
        std::filesystem::create_directories(root / "data", ec);
        std::filesystem::create_directories(root / "state", ec);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    }

    ~FreshHomes() {
        if (root.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

FreshHomes freshHomes;

}  // namespace
