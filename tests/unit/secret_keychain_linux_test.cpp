// The Secret Service native layer against a real gnome-keyring. Run the
// suite inside tests/keyring-session (HOME and XDG_DATA_HOME pointing at a
// temporary directory); without a session bus these tests skip.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "secret/keychain.h"
#include "support/secret_service_testing.h"
#include "secret/store.h"

namespace {

namespace st = vesk::secret::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because setenv or unsetenv may invalidate the
  // pointer getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  // An empty old_ means the variable was unset before, so it is unset again instead of being left
  // as an empty string.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary folder for one scope, used to hold the socket files of the bus tests.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-secret-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A unix stream socket bound at path and not listening yet; -1 on failure.
int boundSocket(const std::string& path) {
  // SOCK_CLOEXEC keeps the descriptor out of any program started while the test runs, which would
  // otherwise hold the socket open after the test closes it.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; addr was zeroed, so the last byte stays the
  // terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and decides whether to listen on it or close it.
  return fd;
}

// Turns the native layer's message, which may be null, into a string and frees the C buffer; free
// accepts null, so both cases share one path.
std::string message(int32_t status) {
  char* m = vesk_kc_message(status);
  std::string s = m ? m : "";
  std::free(m);
  return s;
}

// The threads of this process that run keyring calls.
int keyringThreads() {
  int n = 0;
  // Linux lists each thread of the process as a folder here, with the thread's name in its comm
  // file.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends between the listing and this open leaves name empty and is not counted.
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    // Linux keeps at most 15 characters of a thread's name; these 12 are stored whole.
    if (name == "vesk-keyring") ++n;
  }
  return n;
}

// Asks the separate secret-tool program for the password, as a view that does not pass through the
// code under test. Returns nullopt when the program is not installed or cannot be started, so
// callers can leave the check out.
std::optional<std::string> secretToolLookup(const std::string& account) {
  if (access("/usr/bin/secret-tool", X_OK) != 0) return std::nullopt;
  // The account contains spaces, hence the quotes; it is built from the test's name and the
  // process id, which contain no quote of their own.
  std::string cmd = "secret-tool lookup service vesk-vpn account '" + account + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The exit status is not looked at: a lookup that finds nothing comes back as an empty string,
  // not as nullopt.
  pclose(p);
  return out;
}

// Gives each test its own account name and deletes that account's item afterwards. Tests that use
// further accounts delete those themselves.
class SecretServiceKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus: run under tests/keyring-session for a real gnome-keyring";
    // A name of its own per test, so runs beside each other never meet.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example "vesk-test StoreRoundTrip 4321". The prefix with its space is 10 characters
    // long, which TheAccountIsTakenAsIs relies on.
    account_ = std::string("vesk-test ") + info->name() + " " + std::to_string(getpid());
  }
  // Runs after the test body's locals are gone, so every ScopedEnv has already put the real bus
  // address back and the delete reaches the real keyring.
  void TearDown() override {
    // TearDown also runs when SetUp skipped; the account is then still empty and there is nothing
    // to delete.
    if (!account_.empty()) {
      // Comes before the delete, so that the 1000 ms limit set by the timeout tests does not apply
      // to it.
      st::SetCallTimeout(0ms);
      vesk_kc_delete("vesk-vpn", account_.c_str());
    }
  }

  // Reads the items for this account through the test helper, not through the calls under test. A
  // failed search is reported and gives an empty list, so a size check after it fails too.
  std::vector<st::Item> items() {
    auto r = st::FindItems("vesk-vpn", account_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<st::Item>{};
  }

  std::string account_;
};

TEST_F(SecretServiceKeyring, SetCreatesTheItemWithTheLabel) {
  int32_t status = vesk_kc_set("vesk-vpn", account_.c_str(), "first pass");
  ASSERT_EQ(status, 0) << message(status);
  auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "VESK VPN");
  EXPECT_FALSE(found[0].locked);
  EXPECT_EQ(found[0].secret, "first pass");
  // A second opinion from another client, taken only where secret-tool is installed.
  if (auto out = secretToolLookup(account_)) {
    EXPECT_EQ(*out, "first pass");
  }
}

TEST_F(SecretServiceKeyring, SetReplacesTheSecretAndKeepsTheLabel) {
  // Plants an item under a foreign label, so that the checks can tell an update of the existing
  // item from its replacement by a new "VESK VPN" one.
  ASSERT_TRUE(st::StoreBytes("vesk-vpn", account_, "old", "Label Of Someone Else"));
  ASSERT_EQ(vesk_kc_set("vesk-vpn", account_.c_str(), "new"), 0);
  auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "Label Of Someone Else");
  EXPECT_EQ(found[0].secret, "new");

  char* out = nullptr;
  ASSERT_EQ(vesk_kc_get("vesk-vpn", account_.c_str(), &out), 0);
  EXPECT_STREQ(out, "new");
  // The native get hands over a malloc'd buffer that the caller must free.
  std::free(out);
}

TEST_F(SecretServiceKeyring, GetOfNothingIsNotFoundAndLeavesTheResultAlone) {
  // Pointing out at a local makes any write to it visible, even a write of null, which a null
  // start value would hide.
  char sentinel = 'x';
  char* out = &sentinel;
  EXPECT_EQ(vesk_kc_get("vesk-vpn", account_.c_str(), &out), VESK_KC_NOT_FOUND);
  EXPECT_EQ(out, &sentinel);
  auto r = vesk::secret::Get(account_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(vesk::secret::ErrNotStored));
  EXPECT_FALSE(vesk::secret::Has(account_));
}

TEST_F(SecretServiceKeyring, DeleteOfNothingSucceeds) {
  // The native layer reports the missing item, and the store above it turns that status into
  // success, so deleting twice is no error.
  EXPECT_EQ(vesk_kc_delete("vesk-vpn", account_.c_str()), VESK_KC_NOT_FOUND);
  auto r = vesk::secret::Delete(account_);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(SecretServiceKeyring, StoreRoundTrip) {
  ASSERT_TRUE(vesk::secret::Set(account_, "p1"));
  EXPECT_TRUE(vesk::secret::Has(account_));
  ASSERT_TRUE(vesk::secret::Set(account_, "p2"));
  auto r = vesk::secret::Get(account_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "p2");
  // The second Set must have replaced the first: two items for one account would leave open which
  // password a lookup returns.
  EXPECT_EQ(items().size(), 1u);
  ASSERT_TRUE(vesk::secret::Delete(account_));
  EXPECT_FALSE(vesk::secret::Has(account_));
  EXPECT_TRUE(items().empty());
}

TEST_F(SecretServiceKeyring, TheAccountIsTakenAsIs) {
  const std::string other = " " + account_ + " ";
  // substr(10) drops "vesk-test ", so this name differs from account_ only in the case of its
  // prefix.
  const std::string upper = "VESK-TEST " + account_.substr(10);
  ASSERT_TRUE(vesk::secret::Set(account_, "plain"));
  EXPECT_FALSE(vesk::secret::Has(other));
  EXPECT_FALSE(vesk::secret::Has(upper));
  ASSERT_TRUE(vesk::secret::Set(other, "spaced"));
  EXPECT_EQ(vesk::secret::Get(account_).value_or(""), "plain");
  EXPECT_EQ(vesk::secret::Get(other).value_or(""), "spaced");
  // TearDown deletes only account_, so the second item has to go here.
  EXPECT_TRUE(vesk::secret::Delete(other));
}

TEST_F(SecretServiceKeyring, NulAndEmptyPasswords) {
  // Only the bytes before the first NUL are stored...
  ASSERT_TRUE(vesk::secret::Set(account_, std::string("ab\0cd", 5)));
  // Read through the helper, which shows what the keyring holds and not what Get would make of it.
  auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].secret, "ab");

  // ...and of stored data with a NUL only the text before it comes back.
  ASSERT_TRUE(st::StoreBytes("vesk-vpn", account_, std::string("xy\0z", 4), "VESK VPN"));
  auto r = vesk::secret::Get(account_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "xy");

  // An empty password is stored and read back as such.
  ASSERT_TRUE(vesk::secret::Set(account_, ""));
  // Success with an empty string must stay distinct from ErrNotStored, which would mean that no
  // password was saved.
  r = vesk::secret::Get(account_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(vesk::secret::Has(account_));
}

TEST_F(SecretServiceKeyring, UnicodeAccountAndPassword) {
  const std::string account = account_ + " Università €";
  ASSERT_TRUE(vesk::secret::Set(account, "pässwörd ✓"));
  EXPECT_EQ(vesk::secret::Get(account).value_or(""), "pässwörd ✓");
  EXPECT_TRUE(vesk::secret::Delete(account));
}

TEST_F(SecretServiceKeyring, InvalidUtf8AccountIsAFailureNotACrash) {
  // The byte 0xff occurs in no valid UTF-8 text.
  const std::string bad = account_ + "\xff";
  auto r = vesk::secret::Get(bad);
  ASSERT_FALSE(r);
  // Had this looked like "not stored", a caller would take an unusable account name for one
  // without a password.
  EXPECT_FALSE(r.error().is(vesk::secret::ErrNotStored));
  EXPECT_NE(r.error().message().find("not valid UTF-8"), std::string::npos) << r.error().message();
}

TEST_F(SecretServiceKeyring, ALockedKeyringIsAFailureNotNoPassword) {
  // Puts an item for this account into a locked collection, so that the calls below find it but
  // cannot read it.
  auto locked = st::LockedCollection::Create("vesk-vpn", account_, "behind the lock");
  ASSERT_TRUE(locked) << locked.error().message();

  char* out = nullptr;
  int32_t status = vesk_kc_get("vesk-vpn", account_.c_str(), &out);
  EXPECT_EQ(status, VESK_KC_LOCKED);
  EXPECT_EQ(message(status), "the keyring is locked");
  EXPECT_EQ(out, nullptr);

  // Told apart from "no stored password": the settings answer and the page
  // say "locked" instead of asking for the password again.
  auto r = vesk::secret::Get(account_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(vesk::secret::ErrNotStored));
  EXPECT_TRUE(r.error().is(vesk::secret::ErrLocked));
  // A locked lookup ends in ErrLocked, whose text has no status number; set and delete below
  // report the same condition in the general form, with the number.
  EXPECT_EQ(r.error().message(), "keychain lookup failed: the keyring is locked");
  EXPECT_FALSE(vesk::secret::Has(account_));
  EXPECT_TRUE(vesk::secret::Locked(account_));
  // Locked answers for one account: a name with no item is not locked, even while the locked
  // collection exists.
  EXPECT_FALSE(vesk::secret::Locked(account_ + "-none"));

  auto s = vesk::secret::Set(account_, "new");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "keychain store failed: the keyring is locked (OSStatus -25308)");
  auto d = vesk::secret::Delete(account_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "keychain delete failed: the keyring is locked (OSStatus -25308)");

  // Nothing was created beside the locked item, and it is still there.
  auto found = items();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].locked);
}

TEST_F(SecretServiceKeyring, Available) { EXPECT_TRUE(vesk::secret::Available()); }

TEST_F(SecretServiceKeyring, NoSessionBusAddress) {
  // Unset only now, after SetUp has seen the address, so the test is not skipped.
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  auto start = Clock::now();
  EXPECT_FALSE(vesk::secret::Available());
  auto r = vesk::secret::Get(account_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(vesk::secret::ErrNotStored));
  EXPECT_NE(r.error().message().find("DBUS_SESSION_BUS_ADDRESS is not set"), std::string::npos)
      << r.error().message();
  // With no address there is nothing to wait for, so the failure must come at once and not through
  // a timeout.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(SecretServiceKeyring, DeadBusSocket) {
  TempDir dir;
  // A socket file whose listener is gone, and a path with nothing at all.
  const std::string refused = dir.path() + "/refused";
  int fd = boundSocket(refused);
  ASSERT_GE(fd, 0);
  // Closing does not remove the socket file, so a connect to it is refused, while the other path
  // fails because no file exists.
  close(fd);

  for (const std::string& path : {refused, dir.path() + "/missing"}) {
    SCOPED_TRACE(path);
    // Scoped to one pass, so the real address is back before the next path is tried.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    auto start = Clock::now();
    EXPECT_FALSE(vesk::secret::Available());
    auto s = vesk::secret::Set(account_, "pw");
    ASSERT_FALSE(s);
    // rfind with position 0 tests for a prefix only; the reason after it differs between the two
    // paths.
    EXPECT_EQ(
        s.error().message().rfind("keychain store failed: cannot connect to the session bus: ", 0),
        0u)
        << s.error().message();
    auto r = vesk::secret::Get(account_);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(vesk::secret::ErrNotStored));
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST_F(SecretServiceKeyring, AWedgedBusTimesOut) {
  TempDir dir;
  // A listener that never accepts: the connection hangs in authentication.
  const std::string path = dir.path() + "/wedged";
  int fd = boundSocket(path);
  ASSERT_GE(fd, 0);
  // The kernel queues connections on a listening socket without an accept, so the client connects
  // and then waits for an answer that never comes.
  ASSERT_EQ(listen(fd, 16), 0);

  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  st::SetCallTimeout(1000ms);
  auto start = Clock::now();
  auto r = vesk::secret::Get(account_);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "keychain lookup failed: the keyring service did not answer within 1 second (OSStatus 24)");
  // The lower bound shows that the call really waited for its limit and did not fail early for
  // another reason.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);

  start = Clock::now();
  EXPECT_FALSE(vesk::secret::Available());
  EXPECT_LT(Clock::now() - start, 3s);
  close(fd);
  // Every call's thread is joined: by the call, or at the latest here.
  vesk::secret::Shutdown();
  EXPECT_EQ(keyringThreads(), 0);
}

TEST_F(SecretServiceKeyring, AWedgedKeyringDaemonTimesOut) {
  auto wedged = st::WedgedService::Start();
  ASSERT_TRUE(wedged) << wedged.error().message();
  ScopedEnv env("SECRET_SERVICE_BUS_NAME", (*wedged)->name());
  st::SetCallTimeout(1000ms);

  struct Op {
    const char* name;
    std::function<std::string()> run;  // the failure message, empty on success
  };
  const std::vector<Op> ops = {
      {"set",
       [&] {
         auto r = vesk::secret::Set(account_, "pw");
         return r ? "" : r.error().message();
       }},
      {"get",
       [&] {
         auto r = vesk::secret::Get(account_);
         return r ? "" : r.error().message();
       }},
      {"delete",
       [&] {
         auto r = vesk::secret::Delete(account_);
         return r ? "" : r.error().message();
       }},
  };
  // Each operation must hit the limit by itself; one that waited without a limit would hang the
  // test here.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    auto start = Clock::now();
    std::string msg = op.run();
    auto took = Clock::now() - start;
    EXPECT_NE(msg.find("the keyring service did not answer within 1 second (OSStatus 24)"),
              std::string::npos)
        << msg;
    EXPECT_LT(took, 2500ms);
  }
  vesk::secret::Shutdown();
  // A call that gave up waiting must not leave its thread behind once Shutdown has returned.
  EXPECT_EQ(keyringThreads(), 0);
}

TEST_F(SecretServiceKeyring, ConcurrentCallsFromManyThreads) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      const std::string account = account_ + " #" + std::to_string(i);
      const std::string pw = "pw-" + std::to_string(i);
      // Stops after the first round that failed, so that later rounds do not overwrite its
      // message.
      for (int round = 0; round < 3 && failures[i].empty(); ++round) {
        if (auto s = vesk::secret::Set(account, pw); !s) failures[i] = s.error().message();
        auto r = vesk::secret::Get(account);
        if (!r)
          failures[i] = r.error().message();
        else if (*r != pw)
          failures[i] = "read back another password";
        // Each round deletes its item, so the next Set creates it anew; TearDown does not know
        // these accounts.
        if (auto d = vesk::secret::Delete(account); !d) failures[i] = d.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Checked after the joins, when no thread writes to the vector any more.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

}  // namespace
