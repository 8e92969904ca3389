#include "TeskEngineCore/Image/ContentVouch.hpp"

#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "TeskEngineCore/Foundation/BeneathPath.hpp"
#include "TeskEngineCore/Foundation/ErrnoText.hpp"
#include "TeskEngineCore/Foundation/TeskEngineCoreLogger.hpp"

namespace tesk::ContentVouch {

namespace {

constexpr const char* attributeName = "trusted.tesk-engine.content";

}  // namespace

void vouch(const CheckedDirectory& content, const std::string& digest) {
    if (::geteuid() != 0) return;
    if (::fsetxattr(content.fd(), attributeName, digest.data(), digest.size(), 0) != 0) {
        const int error = errno;
        if (auto logger = TeskEngineCoreLogger::shared().logger()) {
            logger->warning("cannot mark " + content.path().string() + " as pulled (" + errnoText(error) +
                            "): the next pull fetches it again");
        }
    }
}

bool vouchedFor(const CheckedDirectory& content, const std::string& digest, bool storeServesAnotherUser) {
    if (!storeServesAnotherUser) return true;
    // A digest's text is 71 bytes; a longer value names none.
    std::array<char, 128> value{};
    const ssize_t length = ::fgetxattr(content.fd(), attributeName, value.data(), value.size());
    return length >= 0 && static_cast<size_t>(length) == digest.size() &&
           std::memcmp(value.data(), digest.data(), digest.size()) == 0;
}

}  // namespace tesk::ContentVouch
