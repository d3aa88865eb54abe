#include "platform/socket_peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/log.h"

namespace tovisk::platform {
namespace {

// TCP_TIME_WAIT in the kernel's numbering of TCP states (include/net/tcp_states.h).
constexpr std::uint8_t kTimeWait = 6;

// The two ends of an accepted connection, both in network byte order.
struct Ends {
  int family = AF_UNSPEC;
  std::array<std::uint32_t, 4> local_address{};  // as inet_diag_sockid holds them
  std::array<std::uint32_t, 4> peer_address{};
  std::uint16_t local_port = 0;
  std::uint16_t peer_port = 0;
};

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void copy_end(const sockaddr_storage& address, std::array<std::uint32_t, 4>& out,
              std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.data(), &v4.sin_addr, sizeof v4.sin_addr);
    port = v4.sin_port;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(out.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    port = v6.sin6_port;
  }
}

std::optional<Ends> ends_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_size = sizeof local;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      local.ss_family != peer.ss_family || !is_loopback(local) || !is_loopback(peer)) {
    return std::nullopt;
  }
  Ends ends;
  ends.family = local.ss_family;
  copy_end(local, ends.local_address, ends.local_port);
  copy_end(peer, ends.peer_address, ends.peer_port);
  return ends;
}

// What the kernel says of the peer's socket.
struct PeerSocket {
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket any more
  std::uint8_t state = 0;
};

// The kernel's answer: the peer's socket; no such socket (nothing inside); or no answer at all
// (netlink cannot be used here), when the caller may look elsewhere.
struct Answer {
  bool answered = false;
  std::optional<PeerSocket> socket;
};

// One SOCK_DIAG_BY_FAMILY request, without NLM_F_DUMP: the kernel looks the socket up by the
// exact four-tuple (inet_diag_find_one_icsk) instead of walking every socket. The peer's socket is
// the one whose source is the peer's end and whose destination is ours.
//
// The process keeps one netlink socket for these requests, opened at the first and shared under
// a lock (a request is two system calls): opening and closing a socket per connection would cost
// more than the request itself.
class SockDiag {
 public:
  Answer ask(const Ends& ends) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd_ < 0) return {};
    }
    const std::uint32_t seq = ++seq_;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = static_cast<std::uint8_t>(ends.family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = ends.peer_port;
    request.body.id.idiag_dport = ends.local_port;
    std::memcpy(request.body.id.idiag_src, ends.peer_address.data(), sizeof request.body.id.idiag_src);
    std::memcpy(request.body.id.idiag_dst, ends.local_address.data(), sizeof request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return reset();
    // The kernel answers within the send, so the answer is queued already; anything before it
    // (left by a request whose answer was not read to the end) is passed over.
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return reset();
      auto left = static_cast<unsigned int>(got);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data());
           NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != seq) continue;
        if (message->nlmsg_type == NLMSG_ERROR) {
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
          if (message->nlmsg_len < NLMSG_LENGTH(sizeof *error)) return {};
          // No socket has these four ends: answered, and nobody owns it.
          if (error->error == -ENOENT) return {.answered = true, .socket = std::nullopt};
          return {};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (found->id.idiag_sport != ends.peer_port || found->id.idiag_dport != ends.local_port ||
            std::memcmp(found->id.idiag_src, ends.peer_address.data(), sizeof found->id.idiag_src) != 0 ||
            std::memcmp(found->id.idiag_dst, ends.local_address.data(), sizeof found->id.idiag_dst) != 0) {
          continue;
        }
        return {.answered = true,
                .socket = PeerSocket{.uid = found->idiag_uid,
                                     .inode = found->idiag_inode,
                                     .state = found->idiag_state}};
      }
    }
  }

 private:
  // The socket failed: the next request opens another.
  Answer reset() {
    ::close(fd_);
    fd_ = -1;
    return {};
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::uint32_t seq_ = 0;
  alignas(nlmsghdr) std::array<char, 8192> buffer_{};
};

SockDiag& sock_diag() {
  static SockDiag* const diag = new SockDiag;  // kept until the process ends
  return *diag;
}

// "0100007F:1F90": an address as /proc/net/tcp and tcp6 print it (each 32-bit word of the
// network-order address read as a host number, in hexadecimal), a colon, the port in hexadecimal.
std::string proc_net_end(int family, const std::array<std::uint32_t, 4>& address,
                         std::uint16_t port) {
  std::array<char, 48> text{};
  const unsigned host_port = ntohs(port);
  if (family == AF_INET) {
    std::snprintf(text.data(), text.size(), "%08X:%04X", address[0], host_port);
  } else {
    std::snprintf(text.data(), text.size(), "%08X%08X%08X%08X:%04X", address[0], address[1],
                  address[2], address[3], host_port);
  }
  return text.data();
}

// The fallback: the peer's line in /proc/net/tcp or tcp6, "sl local rem st tx:rx tr:when
// retrnsmt uid timeout inode …". It reads every socket of the network namespace, so it is only
// for a system where netlink gives no answer.
Answer read_proc_net(const Ends& ends) {
  FILE* file = std::fopen(ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
  if (file == nullptr) return {};
  const std::string peer = proc_net_end(ends.family, ends.peer_address, ends.peer_port);
  const std::string local = proc_net_end(ends.family, ends.local_address, ends.local_port);
  Answer answer{.answered = true, .socket = std::nullopt};
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, file) >= 0) {
    std::array<std::string_view, 10> fields;
    std::size_t count = 0;
    std::string_view rest(line);
    while (count < fields.size()) {
      const auto begin = rest.find_first_not_of(" \t\n");
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
      fields[count++] = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    if (count < fields.size() || fields[1] != peer || fields[2] != local) continue;
    const std::string uid(fields[7]);
    const std::string inode(fields[9]);
    const std::string state(fields[3]);
    answer.socket = PeerSocket{
        .uid = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10)),
        .inode = std::strtoull(inode.c_str(), nullptr, 10),
        .state = static_cast<std::uint8_t>(std::strtoul(state.c_str(), nullptr, 16)),
    };
    break;
  }
  std::free(line);
  std::fclose(file);
  return answer;
}

// Logs `text` the first time `flag` is raised in this process.
void log_once(std::atomic<bool>& flag, const std::string& text) {
  if (!flag.exchange(true, std::memory_order_relaxed)) {
    log_line("loopback", text + " (said once)");
  }
}

}  // namespace

std::optional<uid_t> loopback_peer_owner(int connected_fd) {
  const auto ends = ends_of(connected_fd);
  if (!ends) return std::nullopt;
  Answer answer = sock_diag().ask(*ends);
  if (!answer.answered) answer = read_proc_net(*ends);
  // A socket no process holds (closed, orphaned, in TIME-WAIT) is reported as root's or with the
  // uid it had; either way nobody can be said to own it now.
  if (!answer.socket || answer.socket->inode == 0 || answer.socket->state == kTimeWait) {
    return std::nullopt;
  }
  return answer.socket->uid;
}

bool peer_is_this_user(int connected_fd) {
  static std::atomic<bool> unknown_logged{false};
  static std::atomic<bool> other_logged{false};
  const auto owner = loopback_peer_owner(connected_fd);
  if (!owner) {
    log_once(unknown_logged,
             "a connection whose peer socket has no known owner was closed unanswered");
    return false;
  }
  if (*owner != ::geteuid()) {
    log_once(other_logged, "a connection from another local account (uid " +
                               std::to_string(*owner) + ") was closed unanswered");
    return false;
  }
  return true;
}

}  // namespace tovisk::platform
