// The one JSON writer of the client, used for API answers and the settings
// file. Its output matches what browsers and the settings file's other
// readers have always seen: <, >, & and U+2028/U+2029 escaped, invalid
// UTF-8 replaced, floats in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

// Appends s as a quoted JSON string.
void appendString(std::string& out, std::string_view s);
// Appends a float in shortest form: 0 -> "0", 8e6 -> "8000000", exponent
// form only below 1e-6 or from 1e21.
void appendFloat(std::string& out, double v);

// Streaming writer for objects and arrays. With an indent the output is
// laid out one member per line ("  " per level); without, it is compact.
class Writer {
 public:
  explicit Writer(std::string indent = "") : indent_(std::move(indent)) { out_.reserve(256); }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& number(std::int64_t v);
  Writer& number(std::uint64_t v);
  Writer& number(int v) { return number(static_cast<std::int64_t>(v)); }
  Writer& floating(double v);
  Writer& boolean(bool v);
  Writer& null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void close(char c);

  std::string indent_;
  std::string out_;
  struct Level {
    bool empty = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace vesk::json
