// The settings file's decoder on arbitrary bytes: it must never crash,
// must take nothing from text that is not JSON, and whatever it takes must
// survive a save and a second reading unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool empty(const vesk::config::Config& c) { return c.Server.empty() && c.Username.empty() && c.ServerCert.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto got = vesk::config::decode(bytes);
  if (!got.status) {
    const std::string& m = got.status.error().message();
    check(!m.empty(), "empty error message");
    // Fields are only ever taken from well-formed text, where the only
    // problem left is a value of the wrong kind.
    if (!empty(got.config)) check(m.find("cannot unmarshal") != std::string::npos, "fields from malformed text");
  }

  std::string saved = vesk::config::encode(got.config);
  check(!saved.empty() && saved.back() == '\n' && saved[saved.size() - 2] == '}', "saved form");
  auto again = vesk::config::decode(saved);
  check(again.status.has_value(), "saved form does not read back");
  check(again.config.Server == got.config.Server && again.config.Username == got.config.Username &&
            again.config.ServerCert == got.config.ServerCert,
        "round trip changed the settings");
  return 0;
}
