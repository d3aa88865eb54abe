// Who is at the other end of a loopback connection. The shell's loopback servers (the sign-in
// listener, the local origin) serve this computer's current user only: any local account can
// connect to 127.0.0.1, and another account's program must neither deliver a sign-in nor take the
// origin's connection budget. Both ask here, once per accepted connection, before the connection
// counts for anything.
//
// Thread: any.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tovisk::platform {

// The user id that owns the socket at the other end of `connected_fd`, an accepted TCP connection
// between two loopback addresses, as the kernel says: one socket-diagnostics request over netlink
// for the connection's exact four addresses and ports (or, where netlink gives no answer, the
// connection's line in /proc/net/tcp or /proc/net/tcp6). Nothing when the owner cannot be known:
// the peer is not on a loopback address, is no longer a socket any process holds (closed already,
// or in TIME-WAIT, which the kernel reports as root's), or the kernel does not say.
std::optional<uid_t> loopback_peer_owner(int connected_fd);

// Whether the peer socket of `connected_fd` belongs to this process's effective user. Fails
// closed: a peer whose owner cannot be known is refused. The first refusal of each kind (another
// account, an unknown owner) is logged once per process.
bool peer_is_this_user(int connected_fd);

}  // namespace tovisk::platform
