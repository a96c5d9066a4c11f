// The round-trip time to the VPN server: one ICMP echo over an
// unprivileged ICMP datagram socket, or, where the kernel refuses such a
// socket (net.ipv4.ping_group_range), a reply of the `ping` program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace vesk::process {
class Cancel;
}

namespace vesk::vpn {

// How long one latency probe may take, from its start (the host name's
// resolution included) to its answer.
inline constexpr std::chrono::seconds kPingDeadline{2};

// The host to ping for a saved server text: trimmed, without its port, and
// an IPv6 address without its brackets. "" when nothing is left.
std::string pingTarget(std::string_view server);

// The round-trip time in milliseconds from ping's output: the number after
// "time=" up to the next space or tab.
std::optional<double> parsePingTime(std::string_view output);

// Milliseconds to the server measured by one run of the `ping` program, or
// 0 when none was measured. Blocks for up to kPingDeadline.
double pingHost(const std::string& server);
// The same for a host as pingTarget gives it, with the given program.
// cancel, when given, may end the run from another thread (0 then).
double pingProcess(const std::string& program, const std::string& host, process::Cancel* cancel = nullptr);

// Latency probes on an event loop, one at a time. The echo runs on the loop
// itself; resolving a host name, which may block, runs as a program on one
// worker thread that is started when first needed and joined by stop(),
// which kills the program under way. Where the socket is refused, one
// `ping` program (on Linux) keeps echoing once a second from the first
// such probe until rest() or stop(), and each probe takes its latest reply.
// A refused socket is tried again on every probe, so a changed
// ping_group_range takes effect at once.
class pinger {
 public:
  // The round-trip milliseconds, or 0 when there is no figure.
  using Done = std::function<void(double ms)>;
  enum class Path { None, Socket, Process };

  // program: the fallback's ping program; lookupProgram: what resolves a
  // host name, called as getent is ("ahosts", "--", the name).
  explicit pinger(boost::asio::io_context& loop, std::string program = "ping", std::string lookupProgram = "getent");
  ~pinger();
  pinger(const pinger&) = delete;
  pinger& operator=(const pinger&) = delete;

  // On the loop's thread. done runs later on the loop, exactly once, at the
  // latest when kPingDeadline has passed; a probe still in flight is
  // answered 0 first. Nothing runs after stop().
  void probe(const std::string& server, Done done);
  // On the loop's thread: ends the standing `ping`, for a session that
  // wants no latency now. The next probe starts it again.
  void rest();
  // On the loop's thread: drops a probe in flight, ends the standing
  // `ping` and joins the worker.
  // Once stopped, a pinger may be destroyed on any thread.
  void stop();
  // How the latest answered probe was made.
  Path lastPath() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace vesk::vpn
