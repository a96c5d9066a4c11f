#include "vpn/tail.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/system.h"
#include "base/unicode.h"

namespace vesk::vpn {

namespace {

// Higher rows win over lower ones, whatever the lines' ages. openconnect's
// last words on a session that was up come first: the lines before them
// (a refused attempt to reconnect, say) are only on the way there.
constexpr std::array<std::string_view, 16> reasonPatterns = {
    "Reconnect gave different",
    "Cookie was rejected by server",
    "Session terminated by server",
    "CSTP reconnect failed",
    "Reconnect failed",
    "Login failed",
    "Authentication failed",
    "Server certificate verify failed",
    "certificate does not match",
    "Failed to open tun device",
    "Failed to connect to host",
    "Failed to resolve host",
    "Failed to obtain WebVPN cookie",
    "Failed to complete authentication",
    "Unknown host",
    "Connection refused",
};

// A TLS connection that stands proves these wrong for every attempt before
// it: the server was reached and its certificate accepted. openconnect
// prints the certificate line at every connection to a self-signed server,
// even when the pin matches, and again when it reconnects; and while it
// reconnects it may fail to reach a restarting server for a while.
constexpr std::array<std::string_view, 6> overcomeByConnection = {
    "Server certificate verify failed",
    "certificate does not match",
    "Failed to connect to host",
    "Failed to resolve host",
    "Unknown host",
    "Connection refused",
};

}  // namespace

namespace {

// The copies of session output bound for standard error, written by one
// thread at the lowest priority. What the tunnel program prints must not
// compete for a processor with the program itself while it brings the
// tunnel up: a file write made at once by the thread that read the line,
// woken on the program's own processor, delayed openconnect enough to
// finish its DTLS handshake outside its main loop, after which it sleeps
// a second before configuring the tunnel.
class stderrCopies {
 public:
  static stderrCopies& get() {
    static stderrCopies* c = new stderrCopies;  // never destroyed
    return *c;
  }

  void add(std::string_view p) {
    std::unique_lock lk(mu_);
    if (!stopped_ && !thread_.joinable()) start();
    if (!stopped_ && thread_.joinable()) {
      // A standard error that takes nothing holds the copying thread up
      // here, as a blocking write did before.
      room_.wait(lk, [&] { return queue_.size() < kMaxQueued || stopped_; });
      if (!stopped_) {
        queue_.append(p);
        more_.notify_one();
        return;
      }
    }
    lk.unlock();
    (void)fs::writeAll(2, p);
  }

  void flush() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return (queue_.empty() && !writing_) || !thread_.joinable(); });
  }

  void stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      t = std::move(thread_);
    }
    more_.notify_all();
    room_.notify_all();
    if (t.joinable()) t.join();
  }

 private:
  static constexpr std::size_t kMaxQueued = 1 << 20;

  void start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the copies are written at once.
    }
  }

  void run() {
    sys::lowestThreadPriority();
    std::unique_lock lk(mu_);
    for (;;) {
      more_.wait(lk, [&] { return !queue_.empty() || stopped_; });
      if (queue_.empty()) return;  // stopped, everything written
      std::string chunk;
      chunk.swap(queue_);
      writing_ = true;
      room_.notify_all();
      lk.unlock();
      (void)fs::writeAll(2, chunk);
      lk.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable more_, room_, idle_;
  std::string queue_;
  std::thread thread_;
  bool writing_ = false;
  bool stopped_ = false;
};

}  // namespace

tailWriter::Downstream tailWriter::toStderr() {
  return [](std::string_view p) { stderrCopies::get().add(p); };
}

void flushStderrCopies() { stderrCopies::get().flush(); }

void stopStderrCopies() { stderrCopies::get().stop(); }

sessionWord readWord(std::string_view line) {
  line = unicode::trimSpace(line);
  // The DTLS channel's own dead-peer check only falls back to the TLS
  // connection; the CSTP one means the server is gone from this path.
  static constexpr std::string_view lost[] = {
      "CSTP Dead Peer Detection detected dead peer",
      "Caller paused the connection",
      "User requested reconnect",
      "Failed to reconnect to host",
  };
  for (std::string_view w : lost)
    if (line.starts_with(w)) return sessionWord::lost;
  // Between two failed attempts: "sleep 10s, remaining timeout 300s".
  if (line.starts_with("sleep ") && line.find("s, remaining timeout") != std::string_view::npos)
    return sessionWord::lost;
  if (line.starts_with("CSTP connected") || line.starts_with("Established DTLS connection"))
    return sessionWord::healed;
  return sessionWord::none;
}

void tailWriter::listen(Listener l) {
  std::lock_guard lk(mu_);
  listener_ = std::move(l);
}

std::size_t tailWriter::Write(std::string_view p) {
  std::vector<sessionWord> words;
  Listener listener;
  {
    std::lock_guard lk(mu_);
    std::string_view rest = p;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view seg = rest.substr(0, nl);
      if (!dropping_) {
        std::size_t room = kMaxLine - part_.size();
        // Cut at a character boundary so the kept head stays valid text.
        std::string_view head = cutAtCharBoundary(seg, room);
        part_.append(head);
        dropping_ = head.size() < seg.size();
      }
      if (nl == std::string_view::npos) break;
      endLine();
      rest.remove_prefix(nl + 1);
    }
    if (listener_ && !heard_.empty()) {
      words.swap(heard_);
      listener = listener_;
    }
    heard_.clear();
  }
  // Outside the lock: a slow standard error never holds up reason(), and
  // the listener may take the session's own lock.
  if (w_) w_(p);
  for (sessionWord w : words) listener(w);
  return p.size();
}

tailWriter::~tailWriter() {
  if (!part_.empty() && log_) log_->add(part_);
}

void tailWriter::endLine() {
  if (log_) log_->add(part_);
  if (listener_)
    if (sessionWord w = readWord(part_); w != sessionWord::none) heard_.push_back(w);
  push(part_);
  part_.clear();
  dropping_ = false;
}

void tailWriter::push(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  s = unicode::trimSpace(s);
  if (s.empty()) return;
  // Once openconnect reports the tunnel configured, what it printed while
  // getting there is no reason for the session's end: with a pinned
  // self-signed certificate it always prints "Server certificate verify
  // failed" before connecting, and that line would outrank the real cause
  // (such as the server ending the session) for as long as it stayed kept.
  if (s.starts_with("Configured as ")) {
    lines_.clear();
    return;
  }
  if (connectionWentOn(s)) {
    std::erase_if(lines_, [](const std::string& l) {
      for (std::string_view pat : overcomeByConnection)
        if (l.find(pat) != std::string::npos) return true;
      return false;
    });
  }
  lines_.emplace_back(s);
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::string tailWriter::reason() {
  std::lock_guard lk(mu_);
  if (!part_.empty()) endLine();
  dropping_ = false;
  for (std::string_view pat : reasonPatterns) {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->find(pat) != std::string::npos) return *it;
  }
  if (!lines_.empty()) return lines_.back();
  return {};
}

std::deque<std::string> tailWriter::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

}  // namespace vesk::vpn
