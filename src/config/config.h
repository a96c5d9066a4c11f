// The settings file: the server, the user name and the optional pin of the
// server's certificate. Read afresh on every use, replaced atomically on
// every save; the password never comes here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::config {

struct Config {
  std::string Server;
  std::string Username;
  std::string ServerCert;  // empty: no pin, and no member in the file
};

// What Load gives back: the settings that could be taken and, beside them,
// the error if any. Callers may use the fields even when status holds an
// error (a file with one member of the wrong kind still yields the others).
struct Loaded {
  Config config;
  Status status;
};

// The settings file's place as the environment describes it now:
// $XDG_CONFIG_HOME (when absolute) or $HOME/.config, then "vesk/vpn.json".
// With HOME unset the result is the relative ".config/vesk/vpn.json".
std::string defaultPath();

// The place every Load() and Save() uses: defaultPath() as it was when the
// process started, so later changes of the environment have no effect.
const std::string& path();

// A missing file is empty settings and no error.
Loaded Load();
Loaded Load(const std::string& file);

// Replaces the file in one step: a reader sees the old or the new settings,
// never a part, and a failure leaves the old file as it was.
Status Save(const Config& c);
Status Save(const Config& c, const std::string& file);

// Removes the temporary files (".vpn-<digits>.json" beside the settings)
// that a save killed midway left behind; Load never reads them.
void RemoveTemporaries();
void RemoveTemporaries(const std::string& file);

// The reading rules for the file's bytes: members matched by name exactly
// or regardless of case, other members ignored, null leaves a field empty,
// a value of the wrong kind leaves its field empty and is reported (the
// first one), and text that is not well-formed JSON fills nothing.
Loaded decode(std::string_view bytes);

// The bytes Save writes for c.
std::string encode(const Config& c);

}  // namespace vesk::config
