// The tail of the session child's output and the failure reason read
// from it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vpn/log.h"

namespace vesk::vpn {

// What a line of openconnect's output says about its connection to the
// server while the tunnel stands: it was lost and is being made again, or
// it was made again.
enum class sessionWord { none, lost, healed };
sessionWord readWord(std::string_view line);

class tailWriter {
 public:
  // Where a copy of every byte goes; its failures are never reported.
  using Downstream = std::function<void(std::string_view)>;

  // Kept lines at most; only the newest survive.
  static constexpr std::size_t kMaxLines = 12;
  // An unfinished line is held up to this many bytes; the rest of it, up
  // to its line feed, is dropped. openconnect puts the telling words at a
  // line's start, so the head is what reason() needs.
  static constexpr std::size_t kMaxLine = sessionLog::kMaxLine;

  // Without a downstream nothing is copied; with a log, every line goes
  // there too, as printed.
  tailWriter() = default;
  explicit tailWriter(Downstream w, std::shared_ptr<sessionLog> log = nullptr)
      : w_(std::move(w)), log_(std::move(log)) {}
  // Hands an unfinished last line to the log.
  ~tailWriter();
  // A downstream to this process's standard error, written by one thread
  // of the lowest priority, in order; see stopStderrCopies.
  static Downstream toStderr();

  // Takes one chunk of the child's merged output; always reports all of
  // it as written.
  std::size_t Write(std::string_view p);
  // The line that best says why the tunnel failed, or empty. Moves an
  // unfinished last line into the kept lines first.
  std::string reason();
  // The kept lines, oldest first.
  std::deque<std::string> lines();
  // From now on hears, after each Write and outside the writer's lock,
  // the words of the lines that Write completed, in order.
  using Listener = std::function<void(sessionWord)>;
  void listen(Listener l);

 private:
  void push(std::string_view s);  // called with mu_ held
  void endLine();                 // called with mu_ held

  Downstream w_;
  std::shared_ptr<sessionLog> log_;
  std::mutex mu_;
  std::string part_;
  bool dropping_ = false;  // the unfinished line overflowed kMaxLine
  std::deque<std::string> lines_;
  Listener listener_;
  std::vector<sessionWord> heard_;  // words of the Write under way
};

// Waits until what the toStderr downstreams were given is written.
void flushStderrCopies();
// Writes what they still hold and ends their thread; later copies are
// written at once. For the end of the process.
void stopStderrCopies();

}  // namespace vesk::vpn
