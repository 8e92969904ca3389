/*
 * Logs in to a registry by probing it and reading the challenge that comes with a refusal.
 * authenticate() pings without credentials and picks the bearer or the basic path from the answer.
 * The bearer path probes again for one repository, builds a token request from that second
 * challenge and installs it in auth; the basic path installs encoded credentials and pings once
 * more. Only unauthorized errors steer the flow, and other errors go to the caller.
 */
#include "TeskEngineCore/Image/OCI/Registry.hpp"

namespace tesk {

namespace {

// Strips spaces and tabs only, so " service" becomes "service". A blank string gives an empty one,
// which the challenge reader refuses as a key.
std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The probe that yields the repository-scoped challenge.
void scopedProbe(Registry& registry, const std::string& name, const std::string& reference,
                 Registry::AuthScope scope) {
    // The results are dropped, since only success or the thrown error matters here. The reference
    // plays no part outside the pull scope.
    if (scope == Registry::AuthScope::pull) {
        registry.headManifest(name, reference);
    } else {
        registry.uploadLocation(name);
    }
}

}  // namespace

void Registry::authenticate(const std::optional<AuthConfig>& config, bool allowInsecure,
                            const std::optional<std::string>& name, const std::optional<std::string>& reference,
                            const std::optional<AuthScope>& scope) {
    // Credentials of an earlier login go first, so that the ping meets the registry without them.
    // If it succeeds, auth stays empty.
    auth.reset();
    // Must be set before the bearer path runs, because createBearerTokenRequest() reads it to
    // decide whether credentials may go over http.
    allowInsecure_ = allowInsecure;
    if (allowInsecure) setScheme("http");

    std::string challenge;
    try {
        ping();
        return;
    } catch (const RegistryError& e) {
        if (e.kind() != RegistryError::Kind::unauthorized) throw;
        challenge = e.text();
    }
    auto components = AuthChallengeComponents::parse(challenge);

    // The ping's challenge only selects the scheme. Its parameters are not used for the token,
    // which needs those of the repository-scoped challenge.
    if (components.authScheme == AuthScheme::bearer) {
        if (!name || !reference || !scope) {
            throw RegistryError::authValidation("Name, reference and scope are required for bearer token authentication.");
        }
        setBearerAuth(config, *name, *reference, *scope);
        // auth is still empty when the scoped probe passed without a token. Otherwise the same
        // probe is repeated with the new auth in place, so a refusal surfaces here and not at the
        // first transfer.
        if (auth) scopedProbe(*this, *name, *reference, *scope);
        return;
    }

    // Every scheme other than bearer ends up here and is answered with basic credentials.
    if (!config) {
        throw RegistryError::authValidation("Username and password are required for basic authentication.");
    }
    auth = std::make_shared<BasicAuth>("Basic " + config->encode());
    // This ping is outside the try block above, so refused credentials reach the caller as an
    // error.
    ping();
}

std::optional<HTTPRequest> Registry::createBearerTokenRequest(const std::optional<AuthConfig>& config,
                                                              const std::string& name, const std::string& reference,
                                                              AuthScope scope) {
    std::string challenge;
    try {
        scopedProbe(*this, name, reference, scope);
        return std::nullopt;
    } catch (const RegistryError& e) {
        if (e.kind() != RegistryError::Kind::unauthorized) throw;
        challenge = e.text();
    }
    auto components = AuthChallengeComponents::parse(challenge);

    std::optional<std::string> realm;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& parameter : components.parameters) {
        auto eq = parameter.find('=');
        // The first "=" splits the parameter: "scope=a=b" gives the key "scope" and the value
        // "a=b". A missing "=", an empty key ("=x") or an empty value ("scope=") rejects the whole
        // challenge.
        if (eq == std::string::npos || eq == 0 || eq + 1 >= parameter.size()) {
            throw RegistryError::malformedAuthHeader(challenge);
        }
        auto key = trimmed(parameter.substr(0, eq));
        auto value = parameter.substr(eq + 1);
        if (key.empty()) throw RegistryError::malformedAuthHeader(challenge);
        if (key == "realm") {
            // A repeated realm overwrites the earlier one. The other parameters keep their order
            // and duplicates and become the query of the token URL.
            realm = value;
        } else {
            items.emplace_back(key, value);
        }
    }
    if (!realm) {
        throw RegistryError::authValidation(
            "Token server address not present in realm attribute of authentication challenge: " + challenge);
    }

    std::string url;
    try {
        // A realm without a scheme is raised as a URLError so that it shares the handler below
        // with addresses the URL parser refuses.
        if (URLUtil::scheme(*realm).empty()) throw URLError(URLError::Code::badURL, *realm);
        url = URLUtil::settingQueryItems(*realm, items);
    } catch (const URLError&) {
        throw RegistryError::authValidation("Invalid token server address in authentication challenge: " + challenge);
    }

    HTTPRequest request(url, "GET");
    request.maxBodySize = smallBodyLimit;
    request.maxErrorBodySize = smallBodyLimit;
    request.timeoutInterval = settings.requestTimeout;
    request.cancellation = cancellation;
    // Without a config the request stays anonymous, and the http check is skipped because there
    // are no credentials to protect.
    if (config) {
        // Credentials travel to a token server over plain http only when
        // insecure access was asked for.
        if (URLUtil::scheme(url) != "https" && !allowInsecure_) {
            throw RegistryError::authValidation(
                "Refusing to send credentials over plain http to the token server " + *realm +
                "; allow insecure access to permit it.");
        }
        request.setValue("Basic " + config->encode(), "Authorization");
    }
    return request;
}

void Registry::setBearerAuth(const std::optional<AuthConfig>& config, const std::string& name,
                             const std::string& reference, AuthScope scope) {
    auto request = createBearerTokenRequest(config, name, reference, scope);
    // The scoped probe needed no token: nothing to install.
    if (!request) return;
    // Reached only once the request is complete; if building it throws, auth keeps its previous
    // value.
    auth = std::make_shared<BearerAuth>(session, std::move(*request), settings.now);
}

}  // namespace tesk
