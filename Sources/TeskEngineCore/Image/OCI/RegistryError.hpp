#pragma once

// What a registry's answer was instead of what a pull or push needs. Every
// case shows its errorMessage(); a call of the image service answers it
// INTERNAL with that text, the CLI prints it and exits with status 1.
//   unauthorized, forbidden, notFound, badRequest  a 401 with a challenge,
//       403, 404 or 400 answer (checkStatusCode)
//   unexpectedHTTPStatusCode  any other answer the step cannot use, and a
//       401 without a challenge
//   malformedAuthHeader, unsupportedAuthScheme, authValidation  a challenge
//       that cannot be read or answered, or a token request that fails
//   missingLocationHeader, badUploadLocation  an upload without a usable
//       location to send the bytes to
//   digestMismatch, rangeMismatch, blobTooLarge  downloaded bytes that are
//       not what the manifest names, or too many to hold in memory

#include <string>

#include "TeskEngineCore/Image/OCI/HTTPClient.hpp"
#include "TeskEngineCore/Foundation/TeskEngineError.hpp"

namespace tesk {

class RegistryError : public TeskEngineError {
public:
    enum class Kind {
        unauthorized,
        notFound,
        unexpectedHTTPStatusCode,
        malformedAuthHeader,
        unsupportedAuthScheme,
        authValidation,
        badRequest,
        forbidden,
        missingLocationHeader,
        // A downloaded blob whose bytes do not match its digest or size.
        digestMismatch,
        // An upload location that is not a usable URL.
        badUploadLocation,
        // A blob to be held in memory that is larger than its limit.
        blobTooLarge,
        // A blob that matches its digest but not the range it is to fill:
        // the layout that names the range is wrong, no retry mends it.
        rangeMismatch,
    };

    static RegistryError unauthorized(std::string challenge) { return {Kind::unauthorized, std::move(challenge)}; }
    static RegistryError notFound(std::string url) { return {Kind::notFound, std::move(url)}; }
    static RegistryError unexpectedHTTPStatusCode(int code) { return {Kind::unexpectedHTTPStatusCode, {}, code}; }
    static RegistryError malformedAuthHeader(std::string header) { return {Kind::malformedAuthHeader, std::move(header)}; }
    static RegistryError unsupportedAuthScheme(std::string challenge) {
        return {Kind::unsupportedAuthScheme, std::move(challenge)};
    }
    static RegistryError authValidation(std::string message) { return {Kind::authValidation, std::move(message)}; }
    static RegistryError badRequest() { return {Kind::badRequest, {}}; }
    static RegistryError forbidden() { return {Kind::forbidden, {}}; }
    static RegistryError missingLocationHeader() { return {Kind::missingLocationHeader, {}}; }
    // detail: what was expected and what arrived.
    static RegistryError digestMismatch(std::string detail) { return {Kind::digestMismatch, std::move(detail)}; }
    static RegistryError badUploadLocation(std::string location) { return {Kind::badUploadLocation, std::move(location)}; }
    // detail: the blob, its stated size and the limit.
    static RegistryError blobTooLarge(std::string detail) { return {Kind::blobTooLarge, std::move(detail)}; }
    // detail: what it decompresses to against the range.
    static RegistryError rangeMismatch(std::string detail) { return {Kind::rangeMismatch, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The challenge, URL, header text or message of the case.
    const std::string& text() const { return text_; }
    int code() const { return code_; }
    std::string errorMessage() const override;

private:
    RegistryError(Kind kind, std::string text, int code = 0) : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    int code_;
};

// 400, 401 (with a challenge), 403 and 404 become RegistryErrors; a 401
// without "WWW-Authenticate" is unexpectedHTTPStatusCode(401); every other
// status passes and the response is returned.
const HTTPResponse& checkStatusCode(const HTTPResponse& response);

}  // namespace tesk
