// Who a network client of the shared server is: HTTP Basic credentials
// checked by PAM, and the admin group looked for among all of the user's
// groups (PAPPL 1.3.1's own check takes getgrouplist's count for an error
// and sees only the primary group). Checks are rationed by
// printer_app/login_throttle.h. The same callback bounds how long a client
// may leave a request's data unsent, with or without authentication.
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

// The peer's address as PAM_RHOST takes it: numeric, IPv6 without
// brackets, an IPv4-mapped IPv6 address as IPv4; empty when there is none.
// A local socket's peer is this machine: "localhost", which pam_access
// counts as LOCAL (PAPPL authorizes local-socket clients itself, so PAM
// sees none today).
std::string peerAddress(const http_addr_t* address);

// A request that passes through PAPPL's authorization (every one over TCP
// that prints or changes something) and then sends no data for this long
// has its connection's reading ended: a client that stops in the middle of
// a raster stream frees the printer.
constexpr int kStallSeconds = 10;

// Every request that PAPPL authorizes over TCP comes here. With PAPPL's
// auth service (`-o auth-service=`) it is checked against that PAM service
// and the admin group PAPPL keeps for `system`; without, it is let through
// from localhost (where the server then listens) and refused from anywhere
// else.
void useAuthorization(pappl_system_t* system);

}  // namespace quill::printer_app
