#include "vpn/ping.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#ifdef __linux__
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#endif

#include <array>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <mutex>

#include "base/process.h"
#include "base/unicode.h"
#include "vpn/link.h"

namespace vesk::vpn {

std::string pingTarget(std::string_view server) {
  std::string_view host = unicode::trimSpace(server);
  // A colon after every "]" starts the port; one inside brackets belongs
  // to an IPv6 address.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && host.substr(colon).find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  // No ping resolves "[2001:db8::1]": the brackets only separate the
  // address from the port in the server text.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<double> parsePingTime(std::string_view output) {
  constexpr std::string_view kTime = "time=";
  auto at = output.find(kTime);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + kTime.size());
  auto end = rest.find_first_of(" \t");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view num = unicode::trimSpace(rest.substr(0, end));
  double v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // A time that is not a finite number is no measurement (and could not be
  // written into the status JSON).
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double pingHost(const std::string& server) {
  std::string host = pingTarget(server);
  return host.empty() ? 0 : pingProcess("ping", host);
}

double pingProcess(const std::string& program, const std::string& host, process::Cancel* cancel) {
  process::Launch launch;
  launch.program = program;
  // "--" keeps any host text from being read as one of ping's options.
  launch.args = {"-n", "-c", "1", "-W", std::string(pingWait()), "--", host};
  launch.sinkStderr = false;
  auto out = process::run(std::move(launch), kPingDeadline, cancel);
  if (!out || out->timedOut || !out->state.success()) return 0;
  return parsePingTime(out->output).value_or(0);
}

namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

struct address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family() const { return sa.ss_family; }
};

// The first address getaddrinfo gives for host, as ping takes it.
// numericOnly never asks a name server, so it may run on the loop.
std::optional<address> lookUp(const std::string& host, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::optional<address> found;
  for (addrinfo* a = res; a && !found; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    address out;
    std::memcpy(&out.sa, a->ai_addr, a->ai_addrlen);
    out.len = a->ai_addrlen;
    found = out;
  }
  freeaddrinfo(res);
  return found;
}

// The first address the lookup program (getent, "ahosts": the answer
// getaddrinfo gives) prints for host. A program rather than a call of our
// own: a name server that never answers must not hold up the client's
// shutdown, and a program can be killed where a call cannot be abandoned.
std::optional<address> lookUpByProgram(const std::string& program, const std::string& host, process::Cancel* cancel) {
  process::Launch launch;
  launch.program = program;
  launch.args = {"ahosts", "--", host};
  launch.sinkStderr = false;
  auto out = process::run(std::move(launch), kPingDeadline, cancel);
  if (!out || out->timedOut || !out->state.success()) return std::nullopt;
  std::string_view first = out->output;
  first = first.substr(0, first.find_first_of(" \t\n"));
  return lookUp(std::string(first), true);
}

// The errors with which the kernel refuses an unprivileged ICMP socket:
// the caller's group is outside net.ipv4.ping_group_range, or the kernel
// has no such sockets at all.
bool refused(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EACCES:
    case EPERM:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EAFNOSUPPORT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct pinger::impl : std::enable_shared_from_this<pinger::impl> {
  impl(asio::io_context& l, std::string prog, std::string lookupProg)
      : loop(l), program(std::move(prog)), lookupProgram(std::move(lookupProg)), deadline(l) {}

  asio::io_context& loop;
  const std::string program;
  const std::string lookupProgram;
  // Ends the lookup or ping under way on the worker when the pinger stops.
  process::Cancel cancel;
  asio::steady_timer deadline;
  std::optional<asio::generic::datagram_protocol::socket> sock;
  // Started when first needed: most sessions never resolve a name and
  // never run the program.
  std::optional<asio::thread_pool> worker;
  Done pending;
  std::uint64_t probeId = 0;  // the probe in flight; stale answers carry an older one
  std::uint16_t seq = 0;
  Path path = Path::None, lastAnswered = Path::None;
  steady::time_point sentAt;
  std::array<unsigned char, 512> rx{};
  // The address found for a host name, kept until a probe of it fails.
  std::string cachedHost;
  address cached;
  bool stopped = false;
#ifdef __linux__
  // The standing ping of the fallback. Its output reaches the loop only
  // while its gate is open: closed, the copier thread of a ping being
  // killed touches neither this state nor the loop.
  struct gate {
    std::mutex mu;
    bool open = true;
  };
  std::unique_ptr<process::Child> standing;
  std::shared_ptr<gate> standingGate;
  std::string standingTarget;
  std::string standingText;  // output up to its next line break
  // A reply no probe has taken yet, and when it came.
  std::optional<double> unread;
  steady::time_point unreadAt;
#endif

  void onWorker(std::function<void()> fn) {
    if (!worker) worker.emplace(1);
    asio::post(*worker, std::move(fn));
  }

  void finish(std::uint64_t id, double ms) {
    if (id != probeId || !pending) return;
    deadline.cancel();
    closeSocket();
    if (!(ms > 0)) cachedHost.clear();
    lastAnswered = path;
    asio::post(loop, [done = std::move(pending), ms] { done(ms); });
    pending = nullptr;
  }

  void closeSocket() {
    if (!sock) return;
    boost::system::error_code ignored;
    sock->close(ignored);
    sock.reset();
  }

  void start(const std::string& server, Done done) {
    if (stopped) return;
    finish(probeId, 0);
    pending = std::move(done);
    const std::uint64_t id = ++probeId;
    path = Path::None;
    deadline.expires_after(kPingDeadline);
    deadline.async_wait([self = shared_from_this(), id](const boost::system::error_code& ec) {
      if (!ec) self->finish(id, 0);
    });
    std::string host = pingTarget(server);
    if (host.empty()) return finish(id, 0);
    if (auto literal = lookUp(host, true)) return echo(id, host, *literal);
    if (host == cachedHost) return echo(id, host, cached);
    onWorker([self = shared_from_this(), id, host] {
      auto found = lookUpByProgram(self->lookupProgram, host, &self->cancel);
      asio::post(self->loop, [self, id, host, found] {
        if (id != self->probeId) return;
        if (!found) return self->finish(id, 0);
        self->cachedHost = host;
        self->cached = *found;
        self->echo(id, host, *found);
      });
    });
  }

  void echo(std::uint64_t id, [[maybe_unused]] const std::string& host, const address& to) {
#ifdef __linux__
    const bool v4 = to.family() == AF_INET;
    boost::system::error_code ec;
    sock.emplace(loop);
    sock->open(asio::generic::datagram_protocol(to.family(), v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}), ec);
    if (refused(ec)) {
      sock.reset();
      return fromStanding(id, to);
    }
    if (ec) return finish(id, 0);
    // The kernel allows the socket now: the program is no longer needed.
    rest();
    path = Path::Socket;
    // Type, code, checksum, identifier, sequence and a short payload; the
    // kernel fills in the identifier (the socket's own) and the checksum.
    std::array<unsigned char, 16> req{};
    req[0] = static_cast<unsigned char>(v4 ? int{ICMP_ECHO} : int{ICMP6_ECHO_REQUEST});
    ++seq;
    req[6] = static_cast<unsigned char>(seq >> 8);
    req[7] = static_cast<unsigned char>(seq & 0xff);
    sentAt = steady::now();
    sock->send_to(asio::buffer(req), asio::generic::datagram_protocol::endpoint(&to.sa, to.len), 0, ec);
    if (ec) return finish(id, 0);
    receive(id, v4);
#else
    fallback(id, host);
#endif
  }

#ifdef __linux__
  void receive(std::uint64_t id, bool v4) {
    sock->async_receive(asio::buffer(rx), [self = shared_from_this(), id, v4](const boost::system::error_code& ec,
                                                                             std::size_t n) {
      if (id != self->probeId) return;
      if (ec) return self->finish(id, 0);
      const auto& r = self->rx;
      // Only our own socket's replies arrive here; an older probe's late
      // reply carries an older sequence number.
      bool reply = n >= 8 && r[0] == (v4 ? int{ICMP_ECHOREPLY} : int{ICMP6_ECHO_REPLY}) &&
                   r[6] == static_cast<unsigned char>(self->seq >> 8) &&
                   r[7] == static_cast<unsigned char>(self->seq & 0xff);
      if (!reply) return self->receive(id, v4);
      double ms = std::chrono::duration<double, std::milli>(steady::now() - self->sentAt).count();
      // A reply within the clock's resolution still is a measurement.
      self->finish(id, ms > 0 ? ms : 0.001);
    });
  }
#endif

#ifdef __linux__
  // Where the kernel refuses the socket, one `ping` keeps running while
  // probes come, one echo a second: starting the program for every probe
  // (its exec and dynamic linking) would cost more than all else a
  // connected client does in that second. A probe takes the reply that
  // came since the last one, or waits for the next, within its deadline.
  void fromStanding(std::uint64_t id, const address& to) {
    path = Path::Process;
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&to.sa), to.len, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
      return finish(id, 0);
    if (standing && (standingTarget != text || standing->waitFor(std::chrono::milliseconds(0)))) rest();
    if (!standing && !startStanding(text)) return finish(id, 0);
    if (unread && steady::now() - unreadAt < kPingDeadline) {
      double ms = *unread;
      unread.reset();
      return finish(id, ms);
    }
    unread.reset();
  }

  bool startStanding(const std::string& target) {
    auto g = std::make_shared<gate>();
    process::Launch launch;
    launch.program = program;
    // -O prints a line for every echo left unanswered too: with a line at
    // least once a second, a ping that outlives this client (killed
    // outright) meets its closed pipe within a second and ends there.
    // "--" keeps the address from being read as an option.
    launch.args = {"-n", "-O", "--", target};
    launch.output = process::Launch::Output::Sink;
    launch.sinkStderr = false;
    launch.sink = [g, w = weak_from_this(), &l = loop](std::string_view chunk) {
      std::lock_guard lk(g->mu);
      if (!g->open) return;
      asio::post(l, [g, w, text = std::string(chunk)] {
        if (auto self = w.lock(); self && self->standingGate == g) self->onStanding(text);
      });
    };
    auto child = process::Child::start(std::move(launch));
    if (!child) return false;
    standing = std::move(*child);
    standingGate = std::move(g);
    standingTarget = target;
    return true;
  }

  void onStanding(const std::string& chunk) {
    standingText += chunk;
    for (auto nl = standingText.find('\n'); nl != std::string::npos; nl = standingText.find('\n')) {
      auto ms = parsePingTime(std::string_view(standingText).substr(0, nl + 1));
      standingText.erase(0, nl + 1);
      if (!ms) continue;
      // A reply within the clock's resolution still is a measurement.
      double v = *ms > 0 ? *ms : 0.001;
      if (pending && path == Path::Process) {
        finish(probeId, v);
      } else {
        unread = v;
        unreadAt = steady::now();
      }
    }
    // No line is this long: whatever it is, it is no reply.
    if (standingText.size() > 4096) standingText.clear();
  }
#endif

  // Ends the standing ping, if one runs.
  void rest() {
#ifdef __linux__
    if (!standing) return;
    {
      std::lock_guard lk(standingGate->mu);
      standingGate->open = false;
    }
    (void)standing->signal(SIGKILL);
    // Its threads reap it in the background.
    standing.reset();
    standingGate.reset();
    standingTarget.clear();
    standingText.clear();
    unread.reset();
#endif
  }

#ifndef __linux__
  void fallback(std::uint64_t id, const std::string& host) {
    path = Path::Process;
    onWorker([self = shared_from_this(), id, host] {
      double ms = pingProcess(self->program, host, &self->cancel);
      asio::post(self->loop, [self, id, ms] { self->finish(id, ms); });
    });
  }

#endif

  void stop() {
    // The monitor stops it on the loop's thread and may drop it on another,
    // whose stop() from the destructor then must touch nothing.
    if (stopped) return;
    stopped = true;
    pending = nullptr;
    ++probeId;
    deadline.cancel();
    closeSocket();
    rest();
    if (worker) {
      // Work not yet begun is dropped; a lookup or a ping under way is
      // killed, so no name server and no ping holds the join up.
      cancel.cancel();
      worker->stop();
      worker->join();
      // The dropped work holds this state: it goes with the pool, or the
      // two keep each other alive.
      worker.reset();
    }
  }
};

pinger::pinger(asio::io_context& loop, std::string program, std::string lookupProgram)
    : impl_(std::make_shared<impl>(loop, std::move(program), std::move(lookupProgram))) {}

pinger::~pinger() { impl_->stop(); }

void pinger::probe(const std::string& server, Done done) { impl_->start(server, std::move(done)); }

void pinger::stop() { impl_->stop(); }

void pinger::rest() { impl_->rest(); }

pinger::Path pinger::lastPath() const { return impl_->lastAnswered; }

}  // namespace vesk::vpn
