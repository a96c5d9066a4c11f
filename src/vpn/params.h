// The connection options of one attempt and their validation.
#pragma once

#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace vesk::vpn {

struct Options {
  std::string Server;
  std::string Username;
  SecretBytes Password;
  SecretBytes OTP;
  std::string ServerCert;

  Status Validate() const;
};

Status ValidateServer(const std::string& server);
Status ValidateUsername(const std::string& user);
Status ValidateServerCert(const std::string& pin);
bool validHostName(const std::string& host);

}  // namespace vesk::vpn
