// Command-line flags with the conventions users of the client know: one or
// two leading hyphens, "=value" or the next argument for text flags,
// on/off flags set by their bare name or "=true/false", parsing stops at
// the first non-flag or after "--".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::flags {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // name appears in the usage header ("Usage of NAME:").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void boolean(const std::string& name, bool* target, std::string usage);
  void text(const std::string& name, std::string* target, std::string usage);

  // Parses args (without the program name). On Help the usage text was
  // written; on Error the problem and the usage text were written. Output
  // goes to the sink, or is discarded when none is set.
  Outcome parse(const std::vector<std::string>& args);

  // What was left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // The message of the last parse error.
  const std::string& error() const { return error_; }
  std::string usage() const;

  void setOutput(std::function<void(const std::string&)> sink) { out_ = std::move(sink); }

 private:
  struct Flag {
    bool isBool;
    bool* b;
    std::string* s;
    std::string usage;
  };
  Outcome fail(std::string msg);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
  std::function<void(const std::string&)> out_;
};

}  // namespace vesk::flags
