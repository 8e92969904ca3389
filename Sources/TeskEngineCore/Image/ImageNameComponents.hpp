#pragma once

// An image reference "[host[:port]/]name[:tag]" split into its parts, and the
// place of the image below the image directory. Pure computation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class ImageNameError : public TeskEngineError {
public:
    explicit ImageNameError(std::string image) : image(std::move(image)) {}
    std::string errorMessage() const override { return "Invalid image name: " + image; }

    std::string image;
};

struct ImageNameComponents {
    // "https://" and the server text; absent without a server, or when the
    // server text does not form a URL (a port beyond 65535).
    std::optional<std::string> serverURL;
    // The registry host with its optional ":port", exactly as written.
    std::optional<std::string> server;
    std::string name;
    std::string reference = "latest";

    // Throws ImageNameError when the whole text is not a reference.
    explicit ImageNameComponents(const std::string& text);

    // "<host>[:<port>]/<name>", or the name alone without a server URL.
    std::string basePath() const;

    // One name component: no slash, no server, no tag.
    static constexpr const char* nameMatch = "[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*";

    // The absolute directory of a relative path below a base directory.
    static std::filesystem::path deriveImageURL(const std::string& relativePath,
                                                const std::filesystem::path& relativeTo);

    // Grammar pieces, usable on their own (whole-text tests).
    static bool isValidHost(std::string_view text);        // host labels with an optional ":digits"
    static bool isValidName(std::string_view text);        // components joined by "/"
    static bool isValidNameComponent(std::string_view text);
    static bool isValidTag(std::string_view text);

private:
    std::string urlHost_;
    std::optional<uint16_t> urlPort_;
};

}  // namespace tesk
