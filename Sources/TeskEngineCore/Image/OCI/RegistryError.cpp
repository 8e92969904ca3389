/*
 * Words each registry error for display and turns the HTTP statuses that stand for a refusal into
 * those errors.
 */
#include "TeskEngineCore/Image/OCI/RegistryError.hpp"

namespace tesk {

std::string RegistryError::errorMessage() const {
    switch (kind_) {
    // The challenge is left out of the message; it stays available through text().
    case Kind::unauthorized: return "Unauthorized";
    case Kind::notFound: return "Not found: " + text_;
    case Kind::unexpectedHTTPStatusCode: return "Unexpected status code: " + std::to_string(code_);
    case Kind::malformedAuthHeader: return "Cannot parse Authentication header: " + text_;
    case Kind::unsupportedAuthScheme: return "Unsupported authentication scheme: " + text_;
    case Kind::authValidation: return text_;
    case Kind::badRequest: return "Bad request";
    case Kind::forbidden: return "Forbidden";
    case Kind::missingLocationHeader: return "Missing upload location";
    case Kind::digestMismatch: return "Blob does not match its digest: " + text_;
    case Kind::badUploadLocation: return "Invalid upload location: " + text_;
    case Kind::blobTooLarge: return "Blob is too large: " + text_;
    case Kind::rangeMismatch: return "Blob does not fit its range: it " + text_;
    }
    // Reached only for a value outside the enumerators above; a new kind needs its own case or its
    // message is empty.
    return {};
}

// Returns the very object passed in, so the caller must keep the response alive while using the
// result.
const HTTPResponse& checkStatusCode(const HTTPResponse& response) {
    switch (response.statusCode) {
    case 400: throw RegistryError::badRequest();
    case 401: {
        auto challenge = response.value("WWW-Authenticate");
        // The challenge travels in the error's text, where a handler can take it to
        // RegistryAuthChallengeComponents::parse.
        if (challenge) throw RegistryError::unauthorized(*challenge);
        throw RegistryError::unexpectedHTTPStatusCode(401);
    }
    case 403: throw RegistryError::forbidden();
    case 404: throw RegistryError::notFound(response.url);
    default: return response;
    }
}

}  // namespace tesk
