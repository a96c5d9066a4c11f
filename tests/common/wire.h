// A bare TCP client for the HTTP tests: exactly these bytes out, whatever
// comes back in, and connections held open on purpose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::testing {

class Wire {
 public:
  explicit Wire(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A peer that stops reading fails the send instead of hanging the test.
    timeval limit{10, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~Wire() { close(); }
  Wire(Wire&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Wire(const Wire&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view s) {
    while (ok() && !s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // What arrives until the peer closes, at most `cap` bytes, waiting at
  // most `limit` for each piece.
  std::string readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(10), std::size_t cap = 1 << 26) {
    std::string out;
    char buf[16384];
    while (ok() && out.size() < cap) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Whether the peer has closed (or reset) the connection within `limit`.
  bool closedByPeer(std::chrono::milliseconds limit) {
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
};

// One request with "Connection: close" and the whole answer.
inline std::string roundTrip(int port, const std::string& request) {
  Wire w(port);
  w.send(request);
  return w.readToEnd();
}

}  // namespace vesk::testing
