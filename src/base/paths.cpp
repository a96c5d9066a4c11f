/*
 * Works on path text and environment variables alone, without touching the filesystem. clean() is
 * the core: join() and dir() pass their results through it. The configuration and data folders
 * share one lookup, which falls back to home() and passes on its error.
 */
#include "base/paths.h"

#include <cstdlib>
#include <vector>

namespace vesk::paths {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    // ".." cancels the element before it. With nothing to cancel it is kept in a relative path and
    // dropped at the root: "../a/../b" gives "../b", "/../a" gives "/a".
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out.append(p);
  }
  // With nothing to join the result stays empty, where clean() would turn it into ".".
  return out.empty() ? std::string() : clean(out);
}

std::string dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; without it clean() would see an empty string and
  // answer ".".
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> home() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail("$HOME is not defined");
  return std::string(h);
}

namespace {
Result<std::string> xdgDir(const char* var, std::string_view fallback) {
#if defined(__APPLE__)
  (void)var;
  (void)fallback;
  auto h = home();
  if (!h) return h;
  return *h + "/Library/Application Support";
#else
  const char* x = std::getenv(var);
  // A relative value counts as unset, so the fallback under the home folder is used.
  if (x && isAbs(x)) return std::string(x);
  auto h = home();
  if (!h) return h;
  return join({*h, fallback});
#endif
}
}  // namespace

Result<std::string> configDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> dataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

}  // namespace vesk::paths
