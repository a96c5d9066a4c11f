/*
 * Parses command-line flags into variables owned by the caller. Registration stores a pointer to
 * each target under the flag's name, and parsing writes through it at once, so the targets must
 * outlive the parse, and values set before an error stay set. Failures go through one helper that
 * keeps the message and sends it with the usage text to the sink.
 */
#include "base/flags.h"

namespace vesk::flags {

namespace {

// The spellings of true and false that are accepted after "=".
int parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return 1;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return 0;
  return -1;
}

std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

void FlagSet::boolean(const std::string& name, bool* target, std::string usage) {
  flags_[name] = Flag{true, target, nullptr, std::move(usage)};
}

void FlagSet::text(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{false, nullptr, target, std::move(usage)};
}

std::string FlagSet::usage() const {
  std::string u = "Usage of " + name_ + ":\n";
  // The map is ordered, so flags are listed by name, not in order of registration.
  for (const auto& [name, f] : flags_) {
    u += "  -" + name;
    if (!f.isBool) u += " string";
    u += "\n    \t" + f.usage + "\n";
  }
  return u;
}

FlagSet::Outcome FlagSet::fail(std::string msg) {
  error_ = std::move(msg);
  if (out_) out_(error_ + "\n" + usage());
  return Outcome::Error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  error_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as a non-flag and ends the parsing.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t hyphens = 1;
    if (a[1] == '-') {
      hyphens = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-o=a=b" gives the name "o" and the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a caller may define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        if (out_) out_(usage());
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        int b = parseBool(value);
        if (b < 0) return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
        *f.b = b == 1;
      } else {
        *f.b = true;
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken whatever it looks like, even with a leading hyphen; the extra
        // step of i keeps it from being parsed as a flag.
        value = args[++i];
      }
      *f.s = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace vesk::flags
