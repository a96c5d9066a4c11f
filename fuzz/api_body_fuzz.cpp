// The request bodies of the settings and connect endpoints, through the
// decoders the server uses, on arbitrary bytes cut to the server's 65536
// byte limit. Neither may crash; a body is taken or refused by both alike
// (a text member only decides when it is present); and a body that was
// taken must decode to the same fields when fed again, which it could not
// if the decoder kept state or the wipe of its document reached the fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/bodies.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  body = body.substr(0, 65536);

  auto cfg = vesk::server::decodeConfigReq(body);
  auto con = vesk::server::decodeConnectReq(body);
  if (!cfg) check(cfg.error().message() == "invalid JSON" || cfg.error().message().starts_with("member ") ||
                      cfg.error().message() == "not a JSON object",
                  "settings body: unexpected error text");
  if (!con) check(con.error().message() == "invalid JSON" || con.error().message().starts_with("member ") ||
                      con.error().message() == "not a JSON object",
                  "connect body: unexpected error text");
  // Whether the text is JSON at all, and whether it is an object, does not
  // depend on which members are looked for.
  bool cfgNotJson = !cfg && cfg.error().message() == "invalid JSON";
  bool conNotJson = !con && con.error().message() == "invalid JSON";
  check(cfgNotJson == conNotJson, "the two decoders disagree on what is JSON");

  if (cfg) {
    auto again = vesk::server::decodeConfigReq(body);
    check(again.has_value(), "settings body: second decoding failed");
    check(again->Server == cfg->Server && again->Username == cfg->Username &&
              again->Password == cfg->Password.view() && again->ServerCert == cfg->ServerCert,
          "settings body: second decoding differs");
  }
  if (con) {
    auto again = vesk::server::decodeConnectReq(body);
    check(again.has_value() && again->OTP == con->OTP.view(), "connect body: second decoding differs");
  }
  return 0;
}
