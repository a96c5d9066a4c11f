// An owned file descriptor, and the whole-file reads and writes built on it.
// Every descriptor the client opens is close-on-exec, so a child started
// meanwhile never inherits one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // Opens path close-on-exec; the error reads "open PATH: reason".
  static Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

  // Writes all of data, retrying short and interrupted writes.
  Status writeAll(std::string_view data) const;
  // Reads to the end into out; more than limit bytes is EFBIG. Answers the
  // errno of a failure, else 0.
  int readAll(std::string& out, std::size_t limit) const;
  // Closes now, answering close's errno (0 on success); the descriptor is
  // gone either way.
  int close();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};
// A pipe whose two ends are close-on-exec.
Result<Pipe> makePipe();

// The next connection waiting on a listening socket, close-on-exec; an
// empty Fd (errno set) when there is none or it cannot be taken.
Fd acceptConnection(int listener);

}  // namespace vesk
