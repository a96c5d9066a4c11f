#include "server/bodies.h"

#include <utility>

#include "base/json_read.h"

namespace vesk::server {

Result<configReq> decodeConfigReq(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return fail(v.error());
  configReq r;
  std::string password;
  Status st;
  for (auto [name, field] : {std::pair{"server", &r.Server}, {"username", &r.Username},
                             {"password", &password}, {"serverCert", &r.ServerCert}}) {
    if (st = json::textMember(*v, name, *field); !st) break;
  }
  r.Password = SecretBytes::take(password);
  json::wipeTexts(*v);
  if (!st) return fail(st.error());
  return r;
}

Result<connectReq> decodeConnectReq(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return fail(v.error());
  connectReq req;
  std::string otp;
  Status st = json::textMember(*v, "otp", otp);
  req.OTP = SecretBytes::take(otp);
  json::wipeTexts(*v);
  if (!st) return fail(st.error());
  return req;
}

}  // namespace vesk::server
