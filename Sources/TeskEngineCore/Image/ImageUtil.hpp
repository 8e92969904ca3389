#pragma once

// Copying an image into a machine directory, the file copies that keep disk
// images sparse, and the store's guarded directory creation.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"

namespace tesk {

// The `version` of an image configuration (current or legacy form); absent
// when no configuration file is there (missing, a link, a directory) or it
// holds neither form. A read that fails for another cause (out of
// descriptors, say) raises its std::system_error.
struct ImageVersion {
    std::optional<std::string> version;
    explicit ImageVersion(const std::filesystem::path& configURL);
    ImageVersion() = default;
    bool operator==(const ImageVersion&) const = default;
};

class ImageUtil {
public:
    // disk.img, disk-aux.img and metadata.json into a new machine directory;
    // the image directory's times are touched so eviction sees a use.
    static void copyImage(const std::filesystem::path& imageURL, const std::filesystem::path& vmDirURL);

    // Copies one file, keeping holes (clone when the file system can, else
    // data ranges only). Fails when the target exists.
    static void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
    // Copies a directory tree (links as links, files sparse) below checked
    // directories: `from` into the new directory toName of toParent, never
    // following a link on either side. Fails when the target exists.
    static void copyDirectory(const CheckedDirectory& from, const CheckedDirectory& toParent, const std::string& toName);
    // What `from` holds into the existing directory `to`, as copyDirectory.
    static void copyContents(const CheckedDirectory& from, const CheckedDirectory& to);
    // Renames the file into place; across file systems copies it sparsely
    // and removes the source. An existing target is replaced.
    static void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);
    static void moveFile(const CheckedDirectory& fromDir, const std::string& fromName, const CheckedDirectory& toDir,
                         const std::string& toName);

    // The directory at `path` reached through descriptors from the first of
    // the tops it lies below (the store's image and temporary directories),
    // so that nothing a machine user swapped on the way is followed; with
    // create, missing components are made. A path below none of them is
    // opened by path (the caller's own place). A link on the way raises
    // ImageStoreLinkError naming it; other failures as CheckedDirectory.
    static CheckedDirectory storeDirectory(const std::filesystem::path& path,
                                           std::initializer_list<std::filesystem::path> tops, bool create = false);
    // The entry at `path`: its parent as storeDirectory, and its name.
    static CheckedEntry storeEntry(const std::filesystem::path& path, std::initializer_list<std::filesystem::path> tops,
                                   bool create = false);

    // As storeDirectory with create, below the image directory (which is
    // made too when missing); each directory this call makes has its entry
    // synced in the directory above before it returns, so that a new
    // repository's chain is on the device before an image is listed in it.
    static CheckedDirectory makeStoreDirectory(const std::filesystem::path& path,
                                               const std::filesystem::path& imageDir);
    // The entry at `path`: its parent as makeStoreDirectory, and its name.
    static CheckedEntry makeStoreEntry(const std::filesystem::path& path, const std::filesystem::path& imageDir);

    // True when the path, with every link resolved, lies inside the
    // directory (itself excluded).
    static bool isInside(const std::filesystem::path& path, const std::filesystem::path& directory);
};

}  // namespace tesk
