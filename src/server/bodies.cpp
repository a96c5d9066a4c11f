/*
 * Both decoders copy the wanted members out of the parsed document into a request struct, wipe the
 * document's texts, and only then report success or the first failure.
 */
#include "server/bodies.h"

#include "base/json_read.h"

namespace vesk::server {

Result<configReq> decodeConfigReq(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return fail(v.error());
  configReq r;
  Status st = json::textMember(*v, "server", r.Server);
  if (st) st = json::textMember(*v, "username", r.Username);
  if (st) st = json::textMember(*v, "password", r.Password);
  if (st) st = json::textMember(*v, "serverCert", r.ServerCert);
  // Wiped before the status is checked, so a serverCert of the wrong kind still leaves no password
  // behind in v.
  json::wipeTexts(*v);
  if (!st) return fail(st.error());
  return r;
}

Result<connectReq> decodeConnectReq(std::string_view body) {
  auto v = json::decodeFirst(body);
  if (!v) return fail(v.error());
  connectReq req;
  Status st = json::textMember(*v, "otp", req.OTP);
  json::wipeTexts(*v);
  if (!st) return fail(st.error());
  return req;
}

}  // namespace vesk::server
