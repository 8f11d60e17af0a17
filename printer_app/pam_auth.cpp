#include "printer_app/pam_auth.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <sys/socket.h>

#include "printer_app/login_throttle.h"
#include "printer_app/web_guard.h"

namespace quill::printer_app {
namespace {

// Clears a secret before its memory is given back.
void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

struct Conversation {
    const BasicCredentials* credentials;
};

// PAM asks for the user name (echo on) and the password (echo off); other
// messages are answered with nothing.
int converse(int count, const pam_message** messages, pam_response** replies, void* data) {
    if (count <= 0) return PAM_CONV_ERR;
    const auto* credentials = static_cast<Conversation*>(data)->credentials;
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = credentials->user.c_str();
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = credentials->password.c_str();
        if (answer != nullptr && (answers[i].resp = strdup(answer)) == nullptr) {
            for (int j = 0; j < i; ++j) {
                if (answers[j].resp == nullptr) continue;
                explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                std::free(answers[j].resp);
            }
            std::free(answers);
            return PAM_BUF_ERR;
        }
    }
    *replies = answers;
    return PAM_SUCCESS;
}

// PAM modules ask for a pause after a failure (pam_unix: 2 s), which PAM
// would sleep inside the check, holding its slot. The throttle waits
// instead, outside the slot.
void noFailDelay(int, unsigned, void*) {}

bool pamAccepts(const char* service, const BasicCredentials& credentials, const std::string& host) {
    Conversation conversation{&credentials};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = pam_start(service, credentials.user.c_str(), &conv, &handle);
    if (status == PAM_SUCCESS && !host.empty()) status = pam_set_item(handle, PAM_RHOST, host.c_str());
    if (status == PAM_SUCCESS)
        status = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noFailDelay));
    if (status == PAM_SUCCESS) status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (handle != nullptr) pam_end(handle, status);
    return status == PAM_SUCCESS;
}

// Never destroyed: client threads, which PAPPL does not join, may still
// wait on it while the process exits.
LoginThrottle& throttle() {
    static auto* instance = new LoginThrottle();
    return *instance;
}

double seconds(LoginThrottle::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// No data for kStallSeconds: what is left unread is given up. Further reads
// fail at once rather than each waiting again, so PAPPL's raster loop, which
// reads every line the page claims, ends in an instant.
int endStalledReading(http_t* http, void* client) {
    papplLogClient(static_cast<pappl_client_t*>(client), PAPPL_LOGLEVEL_ERROR,
                   "No data from the client for %d seconds: its request is given up.", kStallSeconds);
    ::shutdown(httpGetFd(http), SHUT_RD);
    return 0;
}

http_status_t checkPassword(pappl_client_t* client, const char* service, const char* group, gid_t groupId) {
    http_t* http = papplClientGetHTTP(client);
    const char* header = httpGetField(http, HTTP_FIELD_AUTHORIZATION);
    if (header == nullptr || *header == '\0') return HTTP_STATUS_UNAUTHORIZED;
    auto credentials = parseBasicAuthorization(header);
    if (!credentials) {
        papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Unusable Authorization header.");
        return HTTP_STATUS_BAD_REQUEST;
    }
    // The connected peer, never the client's Host: header.
    const std::string address = peerAddress(httpGetAddress(http));
    const std::string key = throttleKey(address);
    // While its address waits after a failure, a request is refused
    // unchecked: many connections at once get one check per window, and
    // cost nothing while refused.
    if (const auto left = throttle().waitLeft(key, LoginThrottle::Clock::now()); left.count() > 0) {
        wipe(credentials->password);
        papplLogClient(client, PAPPL_LOGLEVEL_INFO, "\"%s\" not checked: %s failed before, %.1f s left to wait.",
                       credentials->user.c_str(), address.c_str(), seconds(left));
        return HTTP_STATUS_UNAUTHORIZED;
    }
    bool accepted = false;
    {
        auto slot = throttle().takeSlot();
        // All checks busy: 503 tells the client to come back, where 401
        // would have it ask for the password again.
        if (!slot) {
            wipe(credentials->password);
            papplLogClient(client, PAPPL_LOGLEVEL_WARN, "\"%s\" not checked: too many password checks at once.",
                           credentials->user.c_str());
            return HTTP_STATUS_SERVICE_UNAVAILABLE;
        }
        // Another request from the address may have failed while this one
        // waited for its slot.
        if (throttle().waitLeft(key, LoginThrottle::Clock::now()).count() > 0) {
            wipe(credentials->password);
            return HTTP_STATUS_UNAUTHORIZED;
        }
        accepted = pamAccepts(service, *credentials, address);
    }
    wipe(credentials->password);
    if (!accepted) {
        const auto delay = throttle().failed(key, LoginThrottle::Clock::now());
        papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Authentication of \"%s\" from %s failed; answered in %.0f s.",
                       credentials->user.c_str(), address.c_str(), seconds(delay));
        // The failed answer itself waits, as login(1) does, in this
        // connection's own thread and outside any slot: one who mistyped
        // sees a short pause, and a guesser waits on each guess.
        std::this_thread::sleep_for(delay);
        return HTTP_STATUS_UNAUTHORIZED;
    }
    throttle().succeeded(key);
    // Jobs are owned by the user who authenticated, not by what the client
    // names in requesting-user-name.
    papplClientSetUsername(client, credentials->user.c_str());
    if (group == nullptr || groupId == static_cast<gid_t>(-1)) return HTTP_STATUS_CONTINUE;
    if (!userInGroup(credentials->user.c_str(), groupId)) {
        papplLogClient(client, PAPPL_LOGLEVEL_INFO, "\"%s\" is not in group \"%s\".", credentials->user.c_str(), group);
        return HTTP_STATUS_FORBIDDEN;
    }
    return HTTP_STATUS_CONTINUE;
}

// PAPPL calls this for requests over TCP only; those through the local
// socket it lets through before.
http_status_t authorize(pappl_client_t* client, const char* group, gid_t groupId, void*) {
    http_t* http = papplClientGetHTTP(client);
    // Set on the connection for the rest of its requests. libcups calls
    // endStalledReading when a read (or a write) has waited this long;
    // PAPPL's wait for the next request on a kept-alive connection is its
    // own, and not affected.
    httpSetTimeout(http, kStallSeconds, endStalledReading, client);
    const char* service = papplSystemGetAuthService(papplClientGetSystem(client));
    if (service == nullptr)
        return httpAddrLocalhost(httpGetAddress(http)) ? HTTP_STATUS_CONTINUE : HTTP_STATUS_FORBIDDEN;
    // Printer-wide operations PAPPL asks any user for need the admin group (web_guard.h).
    const auto required = requiredGroup(client, group, groupId);
    if (!required) return HTTP_STATUS_FORBIDDEN;
    // No exception may cross into PAPPL's C.
    try {
        return checkPassword(client, service, required->name[0] != '\0' ? required->name : nullptr, required->id);
    } catch (const std::exception& e) {
        papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Authentication could not be checked: %s", e.what());
        return HTTP_STATUS_SERVER_ERROR;
    }
}

}  // namespace

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header) {
    constexpr std::string_view kScheme = "Basic ";
    if (header.size() < kScheme.size() || strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0)
        return std::nullopt;
    header.remove_prefix(kScheme.size());
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
    if (header.empty() || header.size() > 4096) return std::nullopt;
    for (const char c : header) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '/' && c != '=') return std::nullopt;
    }
    std::string encoded(header);
    std::string decoded(encoded.size(), '\0');
    int length = static_cast<int>(decoded.size());
    const bool done = httpDecode64_2(decoded.data(), &length, encoded.c_str()) != nullptr && length >= 0;
    wipe(encoded);
    decoded.resize(done ? static_cast<std::size_t>(length) : 0);
    const auto colon = decoded.find(':');
    std::optional<BasicCredentials> result;
    // A user name goes into the log: no control characters in it.
    const bool plainUser = colon != std::string::npos && colon > 0 &&
                           std::none_of(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(colon),
                                        [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; });
    if (plainUser && decoded.find('\0') == std::string::npos)
        result = BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
    wipe(decoded);
    return result;
}

bool userInGroup(const char* user, gid_t group) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
    if (found->pw_gid == group) return true;
    // getgrouplist returns the count, or -1 with the count needed.
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(user, found->pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::string peerAddress(const http_addr_t* address) {
    if (address == nullptr) return {};
    const int family = address->addr.sa_family;
    if (family == AF_LOCAL) return "localhost";
    sockaddr_storage copy{};
    socklen_t length = 0;
    if (family == AF_INET) {
        std::memcpy(&copy, &address->ipv4, sizeof address->ipv4);
        length = sizeof address->ipv4;
    } else if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address->ipv6.sin6_addr)) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, address->ipv6.sin6_addr.s6_addr + 12, 4);
        std::memcpy(&copy, &v4, sizeof v4);
        length = sizeof v4;
    } else if (family == AF_INET6) {
        std::memcpy(&copy, &address->ipv6, sizeof address->ipv6);
        length = sizeof address->ipv6;
    } else {
        return {};
    }
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&copy), length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return {};
    return host;
}

void useAuthorization(pappl_system_t* system) {
    papplSystemSetAuthCallback(system, "Basic", authorize, nullptr);
}

}  // namespace quill::printer_app
