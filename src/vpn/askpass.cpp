#include "vpn/askpass.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/paths.h"

namespace vesk::vpn {

const std::string_view kAskpassOsascript = R"sh(#!/bin/sh
exec /usr/bin/osascript \
  -e 'display dialog "VESK Stormglider needs an administrator password to open the VPN interface.\n\nVESK Stormglider chiede la password di un amministratore per aprire l’interfaccia VPN." default answer "" with hidden answer with icon caution with title "VESK Stormglider" buttons {"Cancel", "OK"} default button "OK"' \
  -e 'text returned of result'
)sh";

// The dialog programs are called by name: sudo runs this script as the
// user, with the user's own search path. The typed text is printed by the
// shell's built-in printf, so it never shows up in a process's arguments.
const std::string_view kAskpassSh = R"sh(#!/bin/sh
# VESK Stormglider: asks for the administrator password that sudo needs
# to open the VPN interface. Prints it and a line feed; fails on cancel.
title='VESK Stormglider'
text='VESK Stormglider needs an administrator password to open the VPN interface.

VESK Stormglider chiede la password di un amministratore per aprire l’interfaccia VPN.'
if command -v zenity >/dev/null 2>&1; then
  pw=$(zenity --entry --hide-text --title="$title" --text="$text") || exit 1
elif command -v kdialog >/dev/null 2>&1; then
  pw=$(kdialog --title "$title" --password "$text") || exit 1
elif command -v ssh-askpass >/dev/null 2>&1; then
  pw=$(ssh-askpass "$text") || exit 1
else
  echo 'no password dialog found: install zenity, kdialog or ssh-askpass' >&2
  exit 1
fi
printf '%s\n' "$pw"
)sh";

std::string_view askpassScript() {
#if defined(__APPLE__)
  return kAskpassOsascript;
#else
  return kAskpassSh;
#endif
}

namespace {

// A rewrite goes to a temporary file first, so sudo never runs a script
// cut short.
constexpr fs::TempName kTemp{".askpass-", ".sh"};

bool sameContent(const std::string& path, std::string_view want) {
  auto got = fs::readFile(path, want.size());
  return got && *got == want;
}

}  // namespace

Result<std::string> askpassPath() {
  auto base = paths::dataDir();
  if (!base) return fail(base.error());
  std::string dir = paths::join({*base, "vesk-stormglider"});
  if (auto s = fs::mkdirAll(dir); !s) return fail(s.error());
  std::string path = paths::join({dir, "askpass.sh"});
  std::string_view script = askpassScript();
  if (!sameContent(path, script)) {
    fs::removeTemporaries(dir, kTemp);
    if (auto s = fs::writeFileAtomic(path, script, 0700, kTemp); !s) return fail(s.error());
  }
  if (::chmod(path.c_str(), 0700) != 0) return fail(fs::pathError("chmod", path, errno));
  return path;
}

}  // namespace vesk::vpn
