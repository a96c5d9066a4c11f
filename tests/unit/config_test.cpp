/*
 * Drives the settings code through real files: text is saved or planted below a temporary folder,
 * loaded back, and compared byte by byte, field by field and by permission bits. A load hands back
 * a status and a config side by side, so a failed read is checked for both its message and the
 * values it still delivered. Failed saves are judged by what stays on disk, namely the old content
 * and no leftover temporary. Several tests change process-wide state such as the creation mask,
 * resource limits, environment or working directory, and each change has to be undone before other
 * tests run.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk::config::Config;

// Returns an empty string for a file that cannot be opened as well as for an empty one, so only a
// comparison with non-empty text proves the file exists.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner block closes the stream, which flushes the text before the mode is set. The explicit
// chmod is needed because opening a file applies the creation mask to a new one and leaves the
// mode of an existing one as it was.
void spit(const std::string& p, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(p.c_str(), mode);
}

// Keeps the permission bits together with setuid, setgid and sticky, so an unexpected special bit
// fails a comparison too. A path that cannot be examined gives 0, which matches none of the modes
// expected here.
mode_t modeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in dir that a Save may leave behind when it goes wrong.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a folder that cannot be opened yields an empty range instead of
  // an exception, so it counts as having no temporaries.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".vpn-")) out.push_back(n);
  }
  return out;
}

bool same(const Config& a, const Config& b) {
  return a.Server == b.Server && a.Username == b.Username && a.ServerCert == b.ServerCert;
}

std::string show(const Config& c) { return "{" + c.Server + "|" + c.Username + "|" + c.ServerCert + "}"; }

// Gives each test its own root folder and a fixed creation mask of 022, so that expected modes do
// not depend on the shell that started the run.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vesk-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(root_);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  mode_t oldMask_ = 0;
};

// Pins the file format to the byte: two-space indent, fixed key order and a final newline. An
// empty certificate drops its key, while an empty server or username is still written as "". Save
// and encode are held to the same text, so neither can drift from the other.
TEST_F(Settings, SavedBytesAreExact) {
  struct Case {
    Config c;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"vpn1", "u", ""}, "{\n  \"server\": \"vpn1\",\n  \"username\": \"u\"\n}\n"},
      {{"vpn1", "u", "sha1:abcd"},
       "{\n  \"server\": \"vpn1\",\n  \"username\": \"u\",\n  \"serverCert\": \"sha1:abcd\"\n}\n"},
      {{"", "", ""}, "{\n  \"server\": \"\",\n  \"username\": \"\"\n}\n"},
      // Escapes: the standard ones, plus <, >, & and U+2028/9; other
      // characters stay plain UTF-8 and an invalid byte becomes U+FFFD.
      {{"a<b>&c", "Jos\xC3\xA9\t\"q\"\\\xE2\x80\xA8\xE2\x80\xA9", "x\xFFy\x01"},
       "{\n  \"server\": \"a\\u003cb\\u003e\\u0026c\",\n"
       "  \"username\": \"Jos\xC3\xA9\\t\\\"q\\\"\\\\\\u2028\\u2029\",\n"
       "  \"serverCert\": \"x\\ufffdy\\u0001\"\n}\n"},
  };
  for (const auto& c : cases) {
    std::string p = at("vpn.json");
    ASSERT_TRUE(vesk::config::Save(c.c, p).has_value());
    EXPECT_EQ(slurp(p), c.want);
    EXPECT_EQ(vesk::config::encode(c.c), c.want);
  }
}

TEST_F(Settings, FirstSaveCreatesPrivateFolderAndFile) {
  std::string p = at("cfg/vesk/vpn.json");
  // Loading before anything was saved is the normal first start: it reports success with empty
  // settings, not an error.
  auto first = vesk::config::Load(p);
  EXPECT_TRUE(first.status.has_value());
  EXPECT_TRUE(same(first.config, {}));

  Config c{"vpn.example.com", "mario", "pin-sha256:abcd="};
  ASSERT_TRUE(vesk::config::Save(c, p).has_value());
  // Both missing levels are checked, because a save that made only the last folder private would
  // leave the upper one at the mask's default of 0755.
  EXPECT_EQ(modeOf(at("cfg")), 0700u);
  EXPECT_EQ(modeOf(at("cfg/vesk")), 0700u);
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_TRUE(temporaries(at("cfg/vesk")).empty());

  auto back = vesk::config::Load(p);
  EXPECT_TRUE(back.status.has_value());
  EXPECT_TRUE(same(back.config, c)) << show(back.config);
}

TEST_F(Settings, SaveReplacesAnOldFileWithAPrivateOneAndLeavesTheFolderAlone) {
  std::string dir = at("open");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string p = dir + "/vpn.json";
  // The old file is readable by everyone and holds a key the settings do not know. The save must
  // tighten 0644 to 0600 and drop "extra", since it writes a new document and does not merge into
  // the old one.
  spit(p, "{\"server\": \"old\", \"username\": \"old\", \"extra\": true}\n", 0644);

  ASSERT_TRUE(vesk::config::Save({"new", "n", ""}, p).has_value());
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(modeOf(dir), 0755u);
  EXPECT_EQ(slurp(p), "{\n  \"server\": \"new\",\n  \"username\": \"n\"\n}\n");
  EXPECT_TRUE(temporaries(dir).empty());

  // The folder's mode follows the creation mask; the file is always 0600.
  umask(0277);
  // Worked through for mask 0277: a folder asked for as 0700 ends as 0500. A file created as 0600
  // would end as 0400 under the same mask, so finding 0600 shows that its mode is set
  // independently of the mask.
  auto st = vesk::config::Save({"m", "m", ""}, at("masked/vpn.json"));
  umask(022);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(modeOf(at("masked")), 0500u);
  EXPECT_EQ(modeOf(at("masked/vpn.json")), 0600u);
}

TEST_F(Settings, ReadingIsLenient) {
  struct Case {
    std::string text;
    Config want;
    bool ok;
    std::string errorHas;  // part of the message when !ok
  };
  // Junk nested 100000 levels deep and properly closed must be skipped without running out of
  // stack, and the server before it must survive. The last case leaves the same nesting unclosed
  // and must be rejected as a whole.
  std::string deep = "{\"server\":\"s\",\"junk\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // When a key repeats, the later value wins, also across different letter case. The "first
  // problem" is first in the order of the text: with a bad username ahead of a bad server, the
  // message names username. The case with an embedded NUL passes its length, 15, because a plain
  // literal would end at the NUL after 12 bytes. The long s literal is split so that the "e" after
  // it is not read as another hex digit.
  const std::vector<Case> cases = {
      {"null", {}, true, ""},
      {" null \n", {}, true, ""},
      {"{}", {}, true, ""},
      {"{\"server\":\"a\",\"username\":\"b\",\"serverCert\":\"c\"}", {"a", "b", "c"}, true, ""},
      {"{\"SERVER\":\"a\",\"UserName\":\"b\",\"servercert\":\"c\"}", {"a", "b", "c"}, true, ""},
      {"{\"\xC5\xBF" "erver\":\"a\"}", {"a", "", ""}, true, ""},  // long s folds to s
      {"{\"server\":\"a\",\"Server\":\"b\"}", {"b", "", ""}, true, ""},
      {"{\"server\":\"a\",\"other\":1,\"nested\":{\"server\":\"x\",\"username\":[\"y\"]},\"password\":\"p\"}",
       {"a", "", ""}, true, ""},
      {"{\"server \":\"a\",\"user\":\"b\",\"serverCertificate\":\"c\"}", {}, true, ""},
      {"{\"server\":null,\"username\":\"u\",\"serverCert\":null}", {"", "u", ""}, true, ""},
      {"{\"server\":\"a\\u003cb\\u00e9\\n\"}", {"a<b\xC3\xA9\n", "", ""}, true, ""},
      {"\xEF\xBB\xBF{\"server\":\"a\"}", {"a", "", ""}, true, ""},
      // Bytes that are not UTF-8 read as U+FFFD rather than losing the file.
      {"{\"server\":\"caf\xE9\"}", {"caf\xEF\xBF\xBD", "", ""}, true, ""},
      {deep, {"s", "", ""}, true, ""},
      // Wrong kinds: that field stays empty, the rest is taken, the first
      // problem is reported.
      {"{\"server\":5,\"username\":\"u\",\"serverCert\":\"p\"}", {"", "u", "p"}, false, "server"},
      {"{\"username\":[1],\"server\":{\"a\":1},\"serverCert\":\"p\"}", {"", "", "p"}, false, "username"},
      {"{\"server\":true,\"username\":\"u\"}", {"", "u", ""}, false, "server"},
      {"{\"serverCert\":1.5e3,\"server\":\"s\"}", {"s", "", ""}, false, "serverCert"},
      {"[\"a\"]", {}, false, "array"},
      {"\"vpn\"", {}, false, "string"},
      {"42", {}, false, "number"},
      // Not well-formed: nothing at all is taken.
      {"", {}, false, "json"},
      {"   ", {}, false, "json"},
      {"{\"server\":\"a\",\"username\":\"b\"", {}, false, "json"},
      {"{\"server\":\"a\"} trailing", {}, false, "json"},
      {"{\"server\":\"a\",}", {}, false, "json"},
      {"{server:\"a\"}", {}, false, "json"},
      {"{\"server\":\"a\" /* note */}", {}, false, "json"},
      {"{\"server\":\"a\nb\"}", {}, false, "json"},
      {std::string("{\"server\":\"a\0\"}", 15), {}, false, "json"},
      {"{\"server\":\"a\",\"x\":" + std::string(100000, '[') + "}", {}, false, "json"},
  };
  for (const auto& c : cases) {
    std::string p = at("vpn.json");
    spit(p, c.text);
    auto got = vesk::config::Load(p);
    // Some inputs exceed 100000 characters, so failure messages show only the first 60.
    std::string label = c.text.substr(0, 60);
    // The values are compared for failing inputs too, since a wrong kind in one field must not
    // cost the others.
    EXPECT_TRUE(same(got.config, c.want)) << label << " -> " << show(got.config);
    // This has to stop the test on a mismatch: the code below asks for an error, which exists only
    // if the load really failed.
    ASSERT_EQ(got.status.has_value(), c.ok) << label;
    if (!c.ok) {
      EXPECT_NE(got.status.error().message().find(c.errorHas), std::string::npos)
          << label << " -> " << got.status.error().message();
    }
  }
}

TEST_F(Settings, LoadFailuresNameThePath) {
  // Missing file, missing folder: empty settings and no error.
  for (const std::string& p : {at("none.json"), at("no/such/dir/vpn.json")}) {
    auto got = vesk::config::Load(p);
    EXPECT_TRUE(got.status.has_value()) << p;
    EXPECT_TRUE(same(got.config, {}));
  }
  // A folder in the file's place, a file in a folder's place.
  std::string asDir = at("dir.json");
  ASSERT_EQ(mkdir(asDir.c_str(), 0700), 0);
  std::string notDir = at("plain");
  spit(notDir, "x");
  // Neither of these may pass for a missing file, although the second path does not exist either:
  // one of its parents is a regular file, which is a different failure from an absent folder.
  for (const std::string& p : {asDir, notDir + "/vpn.json"}) {
    auto got = vesk::config::Load(p);
    ASSERT_FALSE(got.status.has_value()) << p;
    EXPECT_NE(got.status.error().message().find(p), std::string::npos) << got.status.error().message();
    EXPECT_TRUE(same(got.config, {}));
  }
  // A FIFO without a writer and an endless source give an error instead
  // of blocking or reading without end.
  std::string fifo = at("fifo.json");
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a load that
  // waited would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string endless = at("zero.json");
  fs::create_symlink("/dev/zero", endless);
  for (const std::string& p : {fifo, endless}) {
    auto got = vesk::config::Load(p);
    EXPECT_FALSE(got.status.has_value()) << p;
    EXPECT_TRUE(same(got.config, {}));
  }
}

// Sets the immutable attribute; false where the file system has none.
bool setImmutable(const std::string& p, bool on) {
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and only one bit is changed, so the folder keeps its other
    // attributes.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Changing this attribute takes a special capability on Linux, so an ordinary user gets false
    // here even if the file system supports it.
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

// Each block makes the save fail for a different reason, in a folder of its own so that no
// leftovers carry over.
TEST_F(Settings, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  const std::string old = "{\n  \"server\": \"old\",\n  \"username\": \"o\"\n}\n";
  const Config next{"new", "n", "abcd"};

  {
    SCOPED_TRACE("folder's place taken by a file");
    spit(at("blocker"), "x");
    auto st = vesk::config::Save(next, at("blocker/vesk/vpn.json"));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message().find(at("blocker")), std::string::npos) << st.error().message();
    EXPECT_EQ(slurp(at("blocker")), "x");
  }
  {
    SCOPED_TRACE("file's place taken by a folder");
    std::string dir = at("taken");
    // The inner folder is there to be found afterwards, proving that the save did not clear the
    // way by deleting what stood in the file's place.
    fs::create_directories(dir + "/vpn.json/inside");
    auto st = vesk::config::Save(next, dir + "/vpn.json");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(fs::is_directory(dir + "/vpn.json/inside"));
    EXPECT_TRUE(temporaries(dir).empty());
  }
  {
    SCOPED_TRACE("write cut short by the file-size limit");
    std::string dir = at("limited");
    fs::create_directories(dir);
    spit(dir + "/vpn.json", old, 0600);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ign{}, prev{};
    ign.sa_handler = SIG_IGN;
    // Exceeding the size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error that the save can report.
    sigaction(SIGXFSZ, &ign, &prev);
    struct rlimit tiny = saved;
    // Eight bytes let the write get as far as the first letters of "server" and no further. Only
    // the soft limit is lowered, so it can be raised again without privileges.
    tiny.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto st = vesk::config::Save(next, dir + "/vpn.json");
    // The limit covers every file the process writes, including redirected test output, so it is
    // lifted before any check can print.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &prev, nullptr);
    ASSERT_FALSE(st.has_value());
    // The message must name the temporary in the target's own folder, which shows that the write
    // that failed was not to the settings file itself.
    EXPECT_NE(st.error().message().find("write " + dir + "/.vpn-"), std::string::npos) << st.error().message();
    EXPECT_EQ(slurp(dir + "/vpn.json"), old);
    EXPECT_TRUE(temporaries(dir).empty());
  }
  {
    SCOPED_TRACE("folder that cannot be written");
    std::string dir = at("frozen");
    fs::create_directories(dir);
    spit(dir + "/vpn.json", old, 0600);
    // Removing write permission would not stop a process running as root, whereas the immutable
    // attribute does.
    if (!setImmutable(dir, true)) {
      // Skipping returns from the whole test, so this block has to stay last or the ones after it
      // would not run.
      GTEST_SKIP() << "this file system cannot make a folder immutable";
    } else {
      auto st = vesk::config::Save(next, dir + "/vpn.json");
      // Cleared before the checks, because an assertion that returned early would leave a folder
      // that TearDown cannot empty.
      setImmutable(dir, false);
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(dir), std::string::npos) << st.error().message();
      EXPECT_EQ(slurp(dir + "/vpn.json"), old);
      EXPECT_TRUE(temporaries(dir).empty());
    }
  }
}

TEST_F(Settings, ReaderDuringSavesSeesOnlyWholeFiles) {
  std::string p = at("vpn.json");
  const Config a{"a.example.com", "alice", ""};
  // The long certificate makes the two files very different in size, so a partly written or mixed
  // file cannot pass for either.
  const Config b{"b.example.com", "bob", std::string(4000, 'f')};
  ASSERT_TRUE(vesk::config::Save(a, p).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto got = vesk::config::Load(p);
      // A moment without any file is caught as well: the load would succeed with empty settings,
      // which equal neither a nor b.
      if (!got.status || !(same(got.config, a) || same(got.config, b))) ++bad;
    }
  });
  // Starts with b because a is already in place, so each of the 40 saves changes the content.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(vesk::config::Save(i % 2 ? a : b, p).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(temporaries(root_).empty());
}

// Restores the variables a test changes.
class Env {
 public:
  explicit Env(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // Copies the value, since later changes to the environment may invalidate the pointer, and
      // keeps "unset" apart from "set but empty".
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~Env() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }
  // A null value removes the variable. Only names given to an Env object are put back afterwards.
  static void put(const char* n, const char* v) {
    if (v) setenv(n, v, 1);
    else unsetenv(n);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Settings, DefaultPathFromTheEnvironment) {
  Env env({"HOME", "XDG_CONFIG_HOME"});
  const std::string atStart = vesk::config::path();

  struct Case {
    const char* home;
    const char* xdg;
    std::string want;
  };
  // An absolute XDG_CONFIG_HOME wins over HOME, while a relative or empty one is ignored. Doubled
  // and trailing slashes are cleaned away. An empty HOME counts as unset, and without a usable
  // variable the result is a relative path.
  const std::vector<Case> cases = {
      {"/home/u", nullptr, "/home/u/.config/vesk/vpn.json"},
      {"/home/u/", nullptr, "/home/u/.config/vesk/vpn.json"},
      {"/home/u", "/xdg/cfg", "/xdg/cfg/vesk/vpn.json"},
      {"/home/u", "/xdg//cfg/", "/xdg/cfg/vesk/vpn.json"},
      {"/home/u", "relative/cfg", "/home/u/.config/vesk/vpn.json"},
      {"/home/u", "", "/home/u/.config/vesk/vpn.json"},
      {nullptr, "/xdg/cfg", "/xdg/cfg/vesk/vpn.json"},
      {nullptr, nullptr, ".config/vesk/vpn.json"},
      {"", nullptr, ".config/vesk/vpn.json"},
      {nullptr, "relative", ".config/vesk/vpn.json"},
  };
  for (const auto& c : cases) {
    Env::put("HOME", c.home);
    Env::put("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(vesk::config::defaultPath(), c.want) << (c.home ? c.home : "(unset)") << " "
                                                   << (c.xdg ? c.xdg : "(unset)");
  }
  // The path in use was fixed when the process started.
  EXPECT_EQ(vesk::config::path(), atStart);
}

TEST_F(Settings, WithoutHomeTheFileLivesBelowTheWorkingDirectory) {
  Env env({"HOME", "XDG_CONFIG_HOME"});
  Env::put("HOME", nullptr);
  Env::put("XDG_CONFIG_HOME", nullptr);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative path only means something while the process stays here, so both calls run before
  // the way back. The checks on their results wait until then, so that a failure cannot leave the
  // process inside a folder about to be deleted.
  ASSERT_EQ(chdir(root_.c_str()), 0);

  std::string p = vesk::config::defaultPath();
  auto st = vesk::config::Save({"vpn", "u", ""}, p);
  auto got = vesk::config::Load(p);
  ASSERT_EQ(chdir(cwd), 0);

  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(slurp(at(".config/vesk/vpn.json")), "{\n  \"server\": \"vpn\",\n  \"username\": \"u\"\n}\n");
  EXPECT_EQ(modeOf(at(".config")), 0700u);
  EXPECT_TRUE(got.status.has_value());
  EXPECT_EQ(got.config.Server, "vpn");
}

}  // namespace
