/*
 * Builds the user's message from the stored kind, path and detail.
 */
#include "TeskEngineAPI/ServerSocketError.hpp"

namespace tesk {

std::string ServerSocketError::errorMessage() const {
    switch (kind_) {
        case Kind::notASocket:
            return "cannot remove " + path_ + ": it is not a socket; remove it or choose another --unix-socket path";
        case Kind::removeFailed:
            return "cannot remove stale socket " + path_ + ": " + detail_;
        case Kind::bindFailed:
            // An empty detail drops its colon too, leaving "cannot listen on unix:/path".
            return "cannot listen on unix:" + path_ + (detail_.empty() ? "" : ": " + detail_);
    }
    // Reached only if kind_ holds none of the three enumerators.
    return "cannot start the server";
}

}  // namespace tesk
