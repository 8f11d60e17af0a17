#include "printer_app/pam_auth.h"

#include "printer_app/web_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <strings.h>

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

bool pamAccepts(const char* service, const BasicCredentials& credentials, const char* host) {
    Conversation conversation{&credentials};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = pam_start(service, credentials.user.c_str(), &conv, &handle);
    if (status == PAM_SUCCESS && host != nullptr) status = pam_set_item(handle, PAM_RHOST, host);
    if (status == PAM_SUCCESS) status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (handle != nullptr) pam_end(handle, status);
    return status == PAM_SUCCESS;
}

http_status_t authorize(pappl_client_t* client, const char* askedGroup, gid_t askedGroupId, void*) {
    // Printer-wide operations PAPPL asks any user for need the admin group (web_guard.h).
    const auto required = requiredGroup(client, askedGroup, askedGroupId);
    if (!required) return HTTP_STATUS_FORBIDDEN;
    const char* group = required->name[0] != '\0' ? required->name : nullptr;
    const gid_t groupId = required->id;
    const char* header = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
    if (header == nullptr || *header == '\0') return HTTP_STATUS_UNAUTHORIZED;
    auto credentials = parseBasicAuthorization(header);
    if (!credentials) {
        papplLogClient(client, PAPPL_LOGLEVEL_ERROR, "Unusable Authorization header.");
        return HTTP_STATUS_BAD_REQUEST;
    }
    pappl_system_t* system = papplClientGetSystem(client);
    const bool accepted = pamAccepts(papplSystemGetAuthService(system), *credentials, papplClientGetHostName(client));
    wipe(credentials->password);
    if (!accepted) {
        papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Authentication of \"%s\" failed.", credentials->user.c_str());
        return HTTP_STATUS_UNAUTHORIZED;
    }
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

void usePamAuthentication(pappl_system_t* system) {
    papplSystemSetAuthCallback(system, "Basic", authorize, nullptr);
}

}  // namespace quill::printer_app
