// Lexical path handling and the well-known folders of the user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::paths {

// Lexical cleaning with Go's rules: "a//b/./c/.." -> "a/b", "" -> ".".
std::string clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string join(std::initializer_list<std::string_view> parts);
std::string dir(std::string_view path);   // everything but the last element, cleaned
std::string base(std::string_view path);  // the last element
bool isAbs(std::string_view path);

// The running executable's absolute path with symbolic links resolved.
Result<std::string> executable();
// $HOME; an error when it is unset or empty.
Result<std::string> home();
// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute,
// else $HOME/.config (macOS: $HOME/Library/Application Support).
Result<std::string> configDir();
// The user's data folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share (macOS: $HOME/Library/Application Support).
Result<std::string> dataDir();

}  // namespace vesk::paths
