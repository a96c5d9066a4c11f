// The tail of the session child's output and the failure reason read
// from it.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace vesk::vpn {

class tailWriter {
 public:
  // Copies everything to this process's standard error and keeps the last
  // non-empty lines.
  void Write(std::string_view p);
  // The line that best says why the tunnel failed, or empty.
  std::string reason();

 private:
  std::mutex mu_;
  std::string partial_;
  std::deque<std::string> lines_;
};

}  // namespace vesk::vpn
