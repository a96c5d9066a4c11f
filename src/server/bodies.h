// The JSON bodies of the settings and connect requests, decoded the way
// the page and older clients expect (the first value counts; member names
// match exactly or regardless of case, the last match winning). Apart from
// the HTTP server, so the fuzz targets reach the same decoders.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace vesk::server {

// The body of a settings save.
struct configReq {
  std::string Server;
  std::string Username;
  SecretBytes Password;
  std::string ServerCert;
};

// The body of a connect request.
struct connectReq {
  SecretBytes OTP;
};

// Each decodes the first JSON value of the (already limited) body: a
// missing member or null leaves its field empty; a body that is not JSON,
// or a member of another kind than text, is an error. The texts of the
// decoded document are wiped before it returns (the JSON library's private
// scratch buffers are out of reach).
Result<configReq> decodeConfigReq(std::string_view body);
Result<connectReq> decodeConnectReq(std::string_view body);

}  // namespace vesk::server
