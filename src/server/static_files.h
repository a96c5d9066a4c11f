// The page tree compiled into the executable (generated at build time).
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::server {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view data;
};

extern const EmbeddedFile kStaticFiles[];
extern const std::size_t kStaticFileCount;

}  // namespace vesk::server
