// The reasons the session layer refuses with, one value each, so that a
// caller tells them apart with err.is(ErrX) and never by their words. The
// control API gives each its stable code (server/errors.cpp); a new reason
// goes here and gets its row there.
#pragma once

#include "base/error.h"

namespace vesk::vpn {

// The connection options (Options::Validate and its parts).
inline const Error ErrServerRequired = Error::sentinel("the server is required");
inline const Error ErrBadHost = Error::sentinel("the server is not a valid host name");
inline const Error ErrBadIPv6 = Error::sentinel("the server is not a valid IPv6 address");
inline const Error ErrNeedBrackets =
    Error::sentinel("an IPv6 server must be written in brackets, e.g. [2001:db8::1]");
inline const Error ErrBadPort = Error::sentinel("the server's port must be a number between 1 and 65535");
inline const Error ErrUserRequired = Error::sentinel("the username is required");
inline const Error ErrBadUser = Error::sentinel("the username is not valid");
inline const Error ErrBadPin = Error::sentinel(
    "the certificate pin is not in a form openconnect accepts (pin-sha256:\u2026, sha256:\u2026, sha1:\u2026 or a hex "
    "SHA-1)");

// No working openconnect in any of the places searched.
#if defined(__APPLE__)
inline const Error ErrNoOpenconnect = Error::sentinel(
    "openconnect not found \u2014 reinstall VESK Stormglider, or on an Intel Mac install it with Homebrew (brew "
    "install openconnect)");
#else
inline const Error ErrNoOpenconnect = Error::sentinel(
    "openconnect not found \u2014 reinstall VESK Stormglider, or install it with your distribution's package "
    "manager (e.g. apt install openconnect)");
#endif

// Connect and Disconnect.
inline const Error ErrPasswordRequired = Error::sentinel("AD password is required");
inline const Error ErrLineBreak = Error::sentinel("the password and the one-time code cannot contain line breaks");
inline const Error ErrShuttingDown = Error::sentinel("the client is shutting down");
inline const Error ErrAlreadyConnected = Error::sentinel("already connected \u2014 disconnect first");
inline const Error ErrNotConnected = Error::sentinel("not connected");

}  // namespace vesk::vpn
