// Who a network client of the shared server is: HTTP Basic credentials
// checked by PAM, and the admin group looked for among all of the user's
// groups (PAPPL 1.3.1's own check takes getgrouplist's count for an error
// and sees only the primary group).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <pappl/pappl.h>

namespace quill::printer_app {

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The user and password of an Authorization header's "Basic" value; nothing
// for another scheme, bad base64, no colon, a NUL, or a user that is empty or
// holds a control character.
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view header);

// Whether `user` has `group` as its primary group or as a further one.
bool userInGroup(const char* user, gid_t group);

// Every request that must authenticate is checked here, against the PAM
// service and the admin group that PAPPL keeps for `system`.
void usePamAuthentication(pappl_system_t* system);

}  // namespace quill::printer_app
