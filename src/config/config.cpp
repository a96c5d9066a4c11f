#include "config/config.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace vesk::config {

namespace {

// Settings are a few hundred bytes; anything far larger is not a settings
// file (a device, a misplaced download) and is refused rather than read
// into memory without end.
constexpr std::size_t kMaxFileSize = 1 << 20;
// The temporary file Save writes before it renames it onto the settings.
constexpr fs::TempName kTemp{".vpn-", ".json"};

// Fixed at process initialisation, before any Load or Save can run.
const std::string kPath = defaultPath();

// ---- reading ----

// Invalid UTF-8 inside the file becomes U+FFFD instead of failing the whole
// file: a settings file saved by an editor in another encoding still gives
// its readable members.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unicode::Rune r = unicode::decode(s);
    if (r.value == unicode::kRuneError && r.size == 1)
      unicode::appendRune(out, unicode::kRuneError);
    else
      out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

using Json = nlohmann::json;

// Walks the parser's events and takes only the top-level members it knows;
// the document is never built, so nesting depth and unknown members cost
// nothing but the walk.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  Config cfg;
  std::optional<Error> typeError;
  std::optional<Error> syntaxError;

  bool null() override {
    done();
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool string(string_t& val) override {
    if (depth_ == 1 && topIsObject_ && field_) {
      *field_ = val;
    } else if (depth_ == 0) {
      mismatch("string");
    }
    done();
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    else container("object");
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) mismatch("array");
    else container("array");
    ++depth_;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    if (depth_ == 1 && topIsObject_) match(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntaxError = Error(describe(ex.what()));
    return false;
  }

  // nlohmann's texts begin with "[json.exception.parse_error.101] ".
  static std::string describe(std::string_view what) {
    if (!what.empty() && what[0] == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return "json: " + std::string(what);
  }

 private:
  void match(const std::string& k) {
    field_ = nullptr;
    static constexpr std::string_view kNames[] = {"server", "username", "serverCert"};
    std::string* fields[] = {&cfg.Server, &cfg.Username, &cfg.ServerCert};
    for (std::size_t i = 0; i < 3; ++i) {
      if (k == kNames[i]) {
        field_ = fields[i];
        name_ = kNames[i];
        return;
      }
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (unicode::equalFold(k, kNames[i])) {
        field_ = fields[i];
        name_ = kNames[i];
        return;
      }
    }
  }
  bool scalar(const char* kind) {
    if (depth_ == 0) mismatch(kind);
    else container(kind);
    done();
    return true;
  }
  // A value of the wrong kind for a known member leaves the field as it is.
  void container(const char* kind) {
    if (depth_ == 1 && topIsObject_ && field_)
      note("json: cannot unmarshal " + std::string(kind) + " into Config." + std::string(name_) + " of type string");
  }
  void mismatch(const char* kind) { note("json: cannot unmarshal " + std::string(kind) + " into Config"); }
  void note(std::string msg) {
    if (!typeError) typeError = Error(std::move(msg));
  }
  void done() {
    if (depth_ == 1) field_ = nullptr;
  }
  bool end() {
    --depth_;
    done();
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  std::string* field_ = nullptr;
  std::string_view name_;
};

}  // namespace

std::string defaultPath() {
  auto dir = paths::configDir();
  std::string base;
  if (dir && !dir->empty()) {
    base = *dir;
  } else {
    auto home = paths::home();
    base = paths::join({home ? std::string_view(*home) : std::string_view(), ".config"});
  }
  return paths::join({base, "vesk", "vpn.json"});
}

const std::string& path() { return kPath; }

Loaded decode(std::string_view bytes) {
  Loaded out;
  Reader r;
  std::string text = validUTF8(bytes);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &r);
  } catch (const std::exception& e) {
    r.syntaxError = Error(Reader::describe(e.what()));
  }
  if (!ok) {
    out.status = std::unexpected(r.syntaxError ? *r.syntaxError : Error("json: invalid settings file"));
    return out;
  }
  out.config = std::move(r.cfg);
  if (r.typeError) out.status = std::unexpected(*r.typeError);
  return out;
}

Loaded Load() { return Load(kPath); }

Loaded Load(const std::string& file) {
  Loaded out;
  auto bytes = fs::readFile(file, kMaxFileSize);
  if (!bytes) {
    if (!bytes.error().is(fs::ErrNotExist)) out.status = std::unexpected(bytes.error());
    return out;
  }
  return decode(*bytes);
}

std::string encode(const Config& c) {
  json::Writer w("  ");
  w.beginObject();
  w.key("server").string(c.Server);
  w.key("username").string(c.Username);
  if (!c.ServerCert.empty()) w.key("serverCert").string(c.ServerCert);
  w.endObject();
  std::string out = w.take();
  out += '\n';
  return out;
}

Status Save(const Config& c) { return Save(c, kPath); }

Status Save(const Config& c, const std::string& file) {
  if (auto st = fs::mkdirAll(paths::dir(file)); !st) return st;
  return fs::writeFileAtomic(file, encode(c), 0600, kTemp);
}

void RemoveTemporaries() { RemoveTemporaries(kPath); }

void RemoveTemporaries(const std::string& file) { fs::removeTemporaries(paths::dir(file), kTemp); }

}  // namespace vesk::config
