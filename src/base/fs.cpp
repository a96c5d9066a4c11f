/*
 * Reads, creates and replaces files, turning errno values into worded errors. The central path is
 * the atomic replacement: it fills a randomly named file in the target's folder, flushes and
 * closes it, renames it over the target and then flushes the folder. A guard object unlinks the
 * temporary name on early returns, and a separate sweep removes names left by a process that died
 * before the guard could run.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/paths.h"
#include "base/random.h"

namespace vesk::fs {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // "No such file or directory" reads "no such ...", an acronym stays.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error pathError(std::string_view op, const std::string& path, int e) {
  std::string prefix = std::string(op) + " " + path + ": ";
  // Wrapping the sentinel keeps its identity, so is(ErrNotExist) holds for the result; other errno
  // values yield text only.
  if (e == ENOENT) return Error::wrap(std::move(prefix), ErrNotExist);
  return Error(prefix + errnoText(e));
}

Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = paths::dir(dir);
  // The recursion ends at the root, at the current folder, or where a path is its own parent.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    int e = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, e));
  }
  return {};
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write only the rest is tried again: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  auto fd = Fd::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  std::string bytes;
  if (int e = fd->readAll(bytes, limit)) return fail(pathError("read", path, e));
  return bytes;
}

namespace testing {
void (*atomicWriteStep)(std::string_view, const std::string&) = nullptr;
}  // namespace testing

namespace {

// How many taken names the temporary file may meet before the write gives
// up.
constexpr int kTempTries = 10000;

void step(std::string_view name, const std::string& tempPath) {
  if (testing::atomicWriteStep) testing::atomicWriteStep(name, tempPath);
}

// Removes the temporary file by name on every way out; after a successful
// rename the name is gone and the removal finds nothing.
struct TempFile {
  std::string name;
  ~TempFile() {
    if (!name.empty()) ::unlink(name.c_str());
  }
};

bool isTempName(std::string_view name, TempName temp) {
  // At least one character must remain between the two parts: with ".vpn-" and ".json", the 10
  // characters of ".vpn-.json" are refused, while ".vpn-7.json" has 11 and passes.
  if (name.size() <= temp.prefix.size() + temp.suffix.size()) return false;
  if (!name.starts_with(temp.prefix) || !name.ends_with(temp.suffix)) return false;
  name = name.substr(temp.prefix.size(), name.size() - temp.prefix.size() - temp.suffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void syncDir(const std::string& dir) {
  // Some file systems refuse to flush a folder; the rename stands anyway.
  if (auto d = Fd::open(dir, O_RDONLY | O_DIRECTORY)) (void)::fsync(d->get());
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, TempName temp) {
  std::string dir = paths::dir(path);
  std::string pattern = paths::join({dir, std::string(temp.prefix) + "*" + std::string(temp.suffix)});
  // Declared before fd, so on an early return the descriptor is closed first and the name removed
  // after it.
  TempFile tmp;
  Fd fd;
  for (int tries = 0; tries < kTempTries && !fd; ++tries) {
    auto n = random::number();
    if (!n) return fail(Error::wrap("createtemp " + pattern + ": ", n.error()));
    std::string name = paths::join({dir, std::string(temp.prefix) + std::to_string(*n) + std::string(temp.suffix)});
    // O_EXCL refuses a name that already exists, even a symbolic link, so no other file is
    // overwritten. A taken name leads to another random number; other errors end the write. The
    // file stays private to the user until fchmod sets the wanted mode.
    int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd.reset(f);
      tmp.name = std::move(name);
    } else if (errno != EEXIST) {
      return fail(pathError("open", name, errno));
    }
  }
  if (!fd) return fail(pathError("createtemp", pattern, EEXIST));
  step("created", tmp.name);

  if (int e = writeAll(fd.get(), data)) return fail(pathError("write", tmp.name, e));
  step("written", tmp.name);
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(pathError("chmod", tmp.name, errno));
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", tmp.name, errno));
  step("synced", tmp.name);
  // Closed before the rename because close can still report a write error, and the old file is
  // then untouched.
  if (int e = fd.close()) return fail(pathError("close", tmp.name, e));
  if (::rename(tmp.name.c_str(), path.c_str()) != 0)
    return fail(Error("rename " + tmp.name + " " + path + ": " + errnoText(errno)));
  step("renamed", tmp.name);
  syncDir(dir);
  return {};
}

void removeTemporaries(const std::string& dir, TempName temp) {
  auto d = Fd::open(dir, O_RDONLY | O_DIRECTORY);
  if (!d) return;
  // The number is kept because fdopendir takes over the descriptor on success; unlinkat then works
  // relative to the open folder, and closedir closes it. If fdopendir fails, ownership has already
  // been released, so it is closed by hand.
  int fd = d->get();
  DIR* list = ::fdopendir(d->release());
  if (!list) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(list)) {
    if (isTempName(e->d_name, temp)) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(list);
}

Status syncToDisk(const std::string& path) {
  auto f = Fd::open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return fail(f.error());
  if (::fsync(f->get()) != 0) return fail(pathError("sync", path, errno));
  syncDir(paths::dir(path));
  return {};
}

}  // namespace vesk::fs
