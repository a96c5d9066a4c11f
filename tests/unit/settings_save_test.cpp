// Saves killed midway, against the real keyring: whatever the moment, the
// settings file afterwards is the old or the new one whole, and the next
// start leaves no temporary file and no password for a user name the file
// does not name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "config/config.h"
#include "secret/store.h"
#include "server/hooks.h"
#include "server/settings.h"

namespace {

namespace stdfs = std::filesystem;
using namespace vesk;

constexpr const char* kOld = "kill-a";
constexpr const char* kNew = "kill-b";

std::string stored(const std::string& user) {
  auto p = secret::Get(user);
  return p ? std::string(p->view()) : "<none>";
}

std::vector<std::string> strays(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename() != "vpn.json") out.push_back(e.path().filename().string());
  return out;
}

class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a keyring session (tests/keyring-session)";
    dir_ = paths::dir(config::path());
    stdfs::remove_all(dir_);
    for (const char* u : {kOld, kNew}) (void)secret::Delete(u);
    ASSERT_TRUE(config::Save({"vpn.example.com", kOld, ""}));
    ASSERT_TRUE(secret::Set(kOld, "old-pw"));
  }
  void TearDown() override {
    for (const char* u : {kOld, kNew}) (void)secret::Delete(u);
    stdfs::remove_all(dir_);
  }
  std::string user() { return config::Load().config.Username; }

  stdfs::path dir_;
};

// The moment a save dies at: a step of an atomic file write (by the
// temporary file's name), or a store call (before or after it ran).
struct Moment {
  const char* name;
  const char* password;  // the save's new password; "" moves the old one
  const char* tempPrefix = nullptr;
  const char* step = nullptr;
  const char* hook = nullptr;  // "get", "set", "delete"
  bool afterCall = false;
  const char* fileUser;  // the user the file names after the kill
  const char* kept;      // the password the file's user has after tidying
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

const Moment* current = nullptr;

void killAtStep(std::string_view step, const std::string& temp) {
  if (step == current->step && paths::base(temp).starts_with(current->tempPrefix)) ::raise(SIGKILL);
}

// Runs in the death test's own process: the save, stopped by SIGKILL.
void saveAndDie(const Moment& m) {
  current = &m;
  if (m.step) fs::testing::atomicWriteStep = killAtStep;
  auto get = server::getPassword;
  auto set = server::setPassword;
  auto del = server::deletePassword;
  auto die = [&m](const char* hook, bool after) {
    if (m.hook && std::string_view(m.hook) == hook && m.afterCall == after) ::raise(SIGKILL);
  };
  server::getPassword = [=](const std::string& u) {
    die("get", false);
    auto r = get(u);
    die("get", true);
    return r;
  };
  server::setPassword = [=](const std::string& u, std::string_view p) {
    die("set", false);
    auto r = set(u, p);
    die("set", true);
    return r;
  };
  server::deletePassword = [=](const std::string& u) {
    die("delete", false);
    auto r = del(u);
    die("delete", true);
    return r;
  };
  (void)server::saveSettings("vpn.example.com", kNew, m.password, "");
  std::_Exit(0);  // not reached when the moment came
}

class KilledSave : public SettingsSave, public ::testing::WithParamInterface<Moment> {};

TEST_P(KilledSave, TheNextStartLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Moment& m = GetParam();
  EXPECT_EXIT(saveAndDie(m), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(user(), m.fileUser) << "the file is the old or the new one, whole";

  server::tidyAfterInterruptedSave();  // what the next start does
  EXPECT_EQ(user(), m.fileUser);
  EXPECT_EQ(strays(dir_), std::vector<std::string>{}) << "temporary files or the pending list remain";
  const char* other = std::string_view(m.fileUser) == kOld ? kNew : kOld;
  EXPECT_EQ(stored(other), "<none>") << "a password for a name the file does not name";
  EXPECT_EQ(stored(m.fileUser), m.kept);
}

const Moment kMoments[] = {
    {"WritingThePendingList", "", ".keyring-pending-", "synced", nullptr, false, kOld, "old-pw"},
    {"ReadingTheOldPassword", "", nullptr, nullptr, "get", false, kOld, "old-pw"},
    {"PasswordCopiedToTheNewName", "", nullptr, nullptr, "set", true, kOld, "old-pw"},
    {"SettingsTemporaryWritten", "", ".vpn-", "synced", nullptr, false, kOld, "old-pw"},
    {"SettingsRenamed", "", ".vpn-", "renamed", nullptr, false, kNew, "old-pw"},
    {"OldNamesPasswordNotYetRemoved", "", nullptr, nullptr, "delete", false, kNew, "old-pw"},
    {"NewPasswordNotYetStored", "new-pw", nullptr, nullptr, "set", false, kOld, "old-pw"},
    {"NewPasswordStored", "new-pw", nullptr, nullptr, "set", true, kOld, "old-pw"},
    {"SettingsRenamedWithANewPassword", "new-pw", ".vpn-", "renamed", nullptr, false, kNew, "new-pw"},
    {"TemporaryHalfWrittenWithANewPassword", "new-pw", ".vpn-", "created", nullptr, false, kOld, "old-pw"},
};
INSTANTIATE_TEST_SUITE_P(Moments, KilledSave, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsSave, PasswordsStayWhileTheFileCannotSayWhichOneCounts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Moment& copied = kMoments[2];
  const stdfs::path file = config::path();
  struct Case {
    const char* name;
    void (*spoil)(const stdfs::path& file);
  };
  const Case cases[] = {
      {"missing", [](const stdfs::path& f) { stdfs::remove(f); }},
      {"unreadable", [](const stdfs::path& f) {
         stdfs::remove(f);
         stdfs::create_directory(f);  // read fails as root too
       }},
      {"malformed", [](const stdfs::path& f) { stdfs::resize_file(f, 5); }},
      {"naming nobody", [](const stdfs::path& f) { ASSERT_TRUE(config::Save({"vpn.example.com", "", ""}, f)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_EXIT(saveAndDie(copied), ::testing::KilledBySignal(SIGKILL), "");
    c.spoil(file);
    server::tidyAfterInterruptedSave();
    EXPECT_EQ(stored(kOld), "old-pw");
    EXPECT_EQ(stored(kNew), "old-pw");
    EXPECT_TRUE(stdfs::exists(dir_ / "keyring-pending.json")) << "kept for a start that can decide";

    // Once a whole file names one of them again, the other goes.
    stdfs::remove_all(file);
    ASSERT_TRUE(config::Save({"vpn.example.com", kNew, ""}));
    server::tidyAfterInterruptedSave();
    EXPECT_EQ(stored(kOld), "<none>");
    EXPECT_EQ(stored(kNew), "old-pw");
    EXPECT_FALSE(stdfs::exists(dir_ / "keyring-pending.json"));
  }
}

TEST_F(SettingsSave, AFinishedSaveLeavesNoPendingListUnlessARemovalFailed) {
  EXPECT_EQ(server::saveSettings("vpn.example.com", kNew, "", "").status, 0);
  EXPECT_EQ(strays(dir_), std::vector<std::string>{});
  EXPECT_EQ(stored(kOld), "<none>");
  EXPECT_EQ(stored(kNew), "old-pw");

  // The store refuses to remove the old name's password: the list stays,
  // and the next save finishes the job before its own work.
  auto del = server::deletePassword;
  server::deletePassword = [](const std::string&) -> Status { return fail("keyring locked"); };
  EXPECT_EQ(server::saveSettings("vpn.example.com", kOld, "", "").status, 0);
  server::deletePassword = del;
  EXPECT_EQ(strays(dir_), std::vector<std::string>{"keyring-pending.json"});
  EXPECT_EQ(stored(kNew), "old-pw");
  EXPECT_EQ(server::saveSettings("vpn.example.com", kOld, "", "").status, 0);
  EXPECT_EQ(stored(kNew), "<none>");
  EXPECT_EQ(stored(kOld), "old-pw");
  EXPECT_EQ(strays(dir_), std::vector<std::string>{});
}

// A store that refuses one kind of call, for a save that renames the user:
// the answer says what happened, the file and the store agree (the old
// name with the old password, or the new name with its password), and
// once the next start has tidied no password of the other name is left.
TEST_F(SettingsSave, AStoreThatFailsAtEachStepOrphansNoPassword) {
  struct Case {
    const char* failing;   // "get", "set", "delete"
    const char* password;  // "" moves the old one
    int status;
    const char* fileUser;
    const char* kept;
  } cases[] = {
      {"get", "", 400, kOld, "old-pw"},
      {"set", "", 500, kOld, "old-pw"},
      {"delete", "", 0, kNew, "old-pw"},
      {"set", "new-pw", 500, kOld, "old-pw"},
      {"delete", "new-pw", 0, kNew, "new-pw"},
  };
  const auto get = server::getPassword;
  const auto set = server::setPassword;
  const auto del = server::deletePassword;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " failing, password \"" + c.password + "\"");
    SetUp();
    const std::string failing = c.failing;
    server::getPassword = [&](const std::string& u) -> Result<SecretBytes> {
      if (failing == "get") return fail("keyring unavailable");
      return get(u);
    };
    server::setPassword = [&](const std::string& u, std::string_view p) -> Status {
      if (failing == "set") return fail("keyring unavailable");
      return set(u, p);
    };
    server::deletePassword = [&](const std::string& u) -> Status {
      if (failing == "delete") return fail("keyring unavailable");
      return del(u);
    };
    server::Outcome out = server::saveSettings("vpn.example.com", kNew, c.password, "");
    server::getPassword = get;
    server::setPassword = set;
    server::deletePassword = del;
    EXPECT_EQ(out.status, c.status) << out.message;
    EXPECT_EQ(user(), c.fileUser);
    EXPECT_EQ(stored(c.fileUser), c.kept);

    server::tidyAfterInterruptedSave();  // what the next start does
    const char* other = std::string_view(c.fileUser) == kOld ? kNew : kOld;
    EXPECT_EQ(stored(other), "<none>") << "a password for a name the file does not name";
    EXPECT_EQ(stored(c.fileUser), c.kept);
    EXPECT_EQ(strays(dir_), std::vector<std::string>{});
  }
}

}  // namespace
