/*
 * Keeps one preference file as a dictionary in memory. Creating a handle loads the file once;
 * reads and changes then touch only that copy, under the mutex, and a commit writes the whole copy
 * back. The file is not read again, so the last handle to commit decides what it holds.
 */
#include "Platform/SystemConfiguration/SCPreferences.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Posix/SystemCalls.hpp"

namespace tesk::platform {

std::filesystem::path SCPreferences::storeDirectory() {
    const char* dir = std::getenv(storeDirectoryVariable);
    if (dir && *dir) return dir;
    return defaultStoreDirectory;
}

std::shared_ptr<SCPreferences> SCPreferences::create(const std::string& name, const std::string& prefsID) {
    // The id becomes one path component: a slash, "." or ".." would name something other than a
    // file directly in the store directory.
    if (name.empty() || prefsID.empty() || prefsID == "." || prefsID == ".." ||
        prefsID.find('/') != std::string::npos) {
        return nullptr;
    }
    std::filesystem::path file = storeDirectory() / prefsID;
    PlistDictionary values;
    std::error_code ec;
    // Links are not followed, so a symbolic link is refused below like anything else that is not a
    // regular file.
    auto status = std::filesystem::symlink_status(file, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
        if (status.type() != std::filesystem::file_type::regular) return nullptr;
        std::ifstream in(file, std::ios::binary);
        if (!in) return nullptr;
        std::stringstream buf;
        buf << in.rdbuf();
        auto parsed = PropertyList::parse(buf.str());
        if (!parsed) return nullptr;
        values = std::move(*parsed);
    }
    return std::shared_ptr<SCPreferences>(new SCPreferences(name, file, std::move(values)));
}

std::optional<PlistValue> SCPreferences::getValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool SCPreferences::setValue(const std::string& key, PlistValue value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    return true;
}

bool SCPreferences::commitChanges() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // Serialized under the lock but written without it, so getValue and setValue need not wait
        // for the disk.
        text = PropertyList::serialize(values_);
    }
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return false;
    // Beside the target, because rename replaces a file atomically only within one filesystem.
    std::string tmp = file_.string() + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (!writeAll(fd, text)) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Comes after the sync, so the final name never points at data still on its way to the disk.
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace tesk::platform
