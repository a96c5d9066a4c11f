/*
 * Fills a buffer from getrandom, looping until the full length has arrived.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/fs.h"
#include "base/random.h"

namespace vesk::random {

Status fill(void* p, std::size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  std::size_t got = 0;
  while (got < n) {
    // It may deliver fewer bytes than asked, so the next round continues at b + got.
    ssize_t r = ::getrandom(b + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("random source: " + fs::errnoText(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace vesk::random
