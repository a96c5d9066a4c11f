/*
 * Writes JSON text straight into one growing string. The writer keeps a stack with one level for
 * each open object or array, and each value first passes through a common step that places commas
 * and line breaks. It does not check the call order: the caller must pair every begin with its end
 * and follow each key with one value.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/unicode.h"

namespace vesk::json {

void appendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII, the bulk of every answer, goes in runs.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // Bytes that need escaping or decoding end the run and are handled one character at a time
      // below.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unicode::Rune r = unicode::decode(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged.
    if (r.value == unicode::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not representable in JSON; never produced
    out += '0';
    return;
  }
  // Enough for the longest fixed form in this range: a sign, "0.00000" and 17 digits make 25
  // characters.
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded by name, since it is below 1e-6 and would otherwise get an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (exp) {
    // "1e-07" reads "1e-7": a single exponent digit is not padded.
    std::size_t n = s.size();
    // Positive exponents start at 21, so only negative ones can carry a padding zero; "1e-10" has
    // a 1 there and is kept.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
  }
  out.append(s);
}

void Writer::newline() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (std::size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

// A value after a key only clears the flag, as the key has already placed the comma. For
// {"a":1,"b":2}, the key "a" marks the level as used, 1 adds nothing, and "b" gets the comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    if (!stack_.back().empty) out_ += ',';
    stack_.back().empty = false;
    newline();
  }
}

void Writer::close(char c) {
  bool empty = stack_.back().empty;
  // Popped before the line break, so the closing bracket lines up with the parent level; an empty
  // container stays "{}" or "[]" even with an indent.
  stack_.pop_back();
  if (!empty) newline();
  out_ += c;
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({});
  return *this;
}
Writer& Writer::endObject() {
  close('}');
  return *this;
}
Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({});
  return *this;
}
Writer& Writer::endArray() {
  close(']');
  return *this;
}
Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  afterKey_ = true;
  return *this;
}
Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}
Writer& Writer::number(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::number(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::floating(double v) {
  beforeValue();
  appendFloat(out_, v);
  return *this;
}
Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace vesk::json
