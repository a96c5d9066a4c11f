// The real elevation road: an ordinary user's client runs the supervisor
// through /usr/bin/sudo, which asks for the user's password through our
// askpass script, which finds a fake zenity on the user's search path.
#include <gtest/gtest.h>
#include <pwd.h>

#include "common/sandbox.h"
#include "fixture.h"

namespace vesk::testing {
namespace {

// Runs a tool to its end with input on its standard input.
bool run(std::vector<std::string> argv, const std::string& input = "") {
  process::Launch launch;
  launch.program = argv[0];
  launch.args.assign(argv.begin() + 1, argv.end());
  auto in = process::makePipe();
  if (!in) return false;
  launch.input = process::Launch::Input::Fd;
  launch.inputFd = in->read.get();
  launch.output = process::Launch::Output::Inherit;
  auto child = process::Child::start(std::move(launch));
  if (!child) return false;
  in->read.reset();
  (void)in->write.writeAll(input);
  in->write.reset();
  return (*child)->wait().success();
}

// Creates the user and a sudoers drop-in for the bundle's binary; removes
// both again however the test ends.
struct SudoUser {
  std::string name = "vesk-sudo-" + std::to_string(getpid());
  std::string password = "Ux-" + std::to_string(getpid()) + "-pw";
  std::string dropIn = "/etc/sudoers.d/vesk-test-" + std::to_string(getpid());
  bool ok = false;

  explicit SudoUser(const std::string& exe) {
    // No home of its own: the test hands it a scratch HOME, which the
    // keyring session then takes for a sandbox rather than a real home.
    if (!run({"/usr/sbin/useradd", "-M", "-d", "/nonexistent", "-s", "/bin/sh", name})) return;
    if (!run({"/usr/sbin/chpasswd"}, name + ":" + password + "\n")) return;
    std::string tmp = dropIn + ".tmp";
    writeFile(tmp, name + " ALL=(root) " + exe + "\n", fs::perms(0440));
    if (!run({"/usr/sbin/visudo", "-cqf", tmp})) return;
    fs::rename(tmp, dropIn);
    ok = true;
  }
  ~SudoUser() {
    std::error_code ec;
    fs::remove(dropIn, ec);
    fs::remove(dropIn + ".tmp", ec);
    run({"/usr/sbin/userdel", "-f", name});
  }
};

class Sudo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creates a user and a sudoers drop-in";
    if (!inPrivateHost(PrivateHost::etc))
      GTEST_SKIP() << "creates a user and a sudoers drop-in: runs only with a private /etc (one test a run, as ctest does)";
    if (!fs::exists("/usr/bin/sudo") || !fs::exists("/usr/bin/secret-tool")) GTEST_SKIP() << "needs sudo and secret-tool";
    user = std::make_unique<SudoUser>(bundle.exe);
    ASSERT_TRUE(user->ok) << "could not create the user and its sudoers drop-in";
    passwd* pw = getpwnam(user->name.c_str());
    ASSERT_TRUE(pw);

    fs::create_directories(home / "bin");
    fs::create_directories(home / ".config/vesk");
    // Our dialog: records how it was called, answers with the file
    // "answer", or cancels (status 1) without it; with the file "hang" it
    // notes its process id and never answers.
    writeFile(home / "bin/zenity",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/dialog-args\"\n"
              "[ -f \"$HOME/hang\" ] && { echo $$ > \"$HOME/dialog-pid\"; exec sleep 3600; }\n"
              "[ -f \"$HOME/answer\" ] || exit 1\nprintf '%s\\n' \"$(cat \"$HOME/answer\")\"\n",
              fs::perms(0755));
    writeFile(home / ".config/vesk/vpn.json",
              R"({"server": "vpn.example.com", "username": "bob"})");
    writeFile(home / "vpn-password", kVpnPassword, fs::perms(0600));
    // The user may not be able to reach the source tree (a clone under
    // /root), so the session wrapper comes along into the user's home.
    fs::copy_file(VESK_SOURCE_DIR "/tests/keyring-session", home / "keyring-session");
    fs::permissions(home / "keyring-session", fs::perms(0755));
    for (auto& e : fs::recursive_directory_iterator(home.path))
      ASSERT_EQ(chown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
    ASSERT_EQ(chown(home.path.c_str(), pw->pw_uid, pw->pw_gid), 0);

    // The client runs as the user in a keyring session of the user's own,
    // where the VPN password is stored first.
    process::Launch launch;
    launch.program = "/usr/sbin/runuser";
    launch.args = {"-u", user->name, "--", "/usr/bin/env", "-i", "HOME=" + home.path, "USER=" + user->name,
                 "LOGNAME=" + user->name, "PATH=" + home.path + "/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                 "VESK_TEST_SANDBOX=" + home.path, home / "keyring-session", "/bin/sh", "-c",
                 "secret-tool store --label='VESK VPN' service vesk-vpn account bob < \"$HOME/vpn-password\" && "
                 "exec \"$@\"",
                 "sh", bundle.exe, "-serve"};
    client = Client::start(std::move(launch));
    ASSERT_TRUE(client) << "the client did not print its URL";
  }
  void TearDown() override {
    client.reset();
    for (pid_t p : processesWith(bundle.root.path)) kill(p, SIGKILL);
    user.reset();
  }

  void answer(const std::optional<std::string>& text) {
    if (text) {
      writeFile(home / "answer", *text, fs::perms(0600));
      passwd* pw = getpwnam(user->name.c_str());
      ASSERT_EQ(chown((home / "answer").c_str(), pw->pw_uid, pw->pw_gid), 0);
    } else {
      fs::remove(home / "answer");
    }
  }

  static constexpr const char* kVpnPassword = "vpn-Secret-42";
  TempDir home{fs::perms(0755)};
  Bundle bundle;
  std::unique_ptr<SudoUser> user;
  std::unique_ptr<Client> client;

  // The user answers the dialog with their password and the supervisor's
  // openconnect comes up as root.
  void connectThroughTheDialog(const char* otp) {
    bundle.mode("wait");
    answer(user->password);
    Reply r = client->call("POST", "/api/connect", std::string(R"({"otp":")") + otp + R"("})");
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_TRUE(waitUntil([&] { return bundle.ready(); }, 30s)) << client->proc->output();
  }
};

TEST_F(Sudo, ConnectsAsRootAfterTheDialogAndDisconnects) {
  ASSERT_NO_FATAL_FAILURE(connectThroughTheDialog("654321"));
  EXPECT_EQ(bundle.record("uid"), "0\n");
  EXPECT_EQ(bundle.record("stdin"), std::string(kVpnPassword) + "654321\n");
  std::string args = readFile(home / "dialog-args");
  EXPECT_NE(args.find("VESK Stormglider"), std::string::npos) << args;
  EXPECT_NE(args.find("--hide-text"), std::string::npos) << args;
  std::string script = readFile(home / ".local/share/vesk-stormglider/askpass.sh");
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));
  EXPECT_EQ(fs::status(home / ".local/share/vesk-stormglider/askpass.sh").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(home / ".local/share/vesk-stormglider").permissions(), fs::perms(0700));

  EXPECT_EQ(client->call("POST", "/api/disconnect").status, 200);
  EXPECT_TRUE(waitUntil([&] { return client->state() == "disconnected"; }, 15s));
  EXPECT_TRUE(bundle.interrupted());
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }));
}

// A cancelled dialog and a wrong password end the session in "error" with
// sudo's own last line; openconnect never starts.
TEST_F(Sudo, RefusedElevationEndsInError) {
  bundle.mode("wait");
  struct Case {
    std::optional<std::string> answer;
    std::string error;
  } cases[] = {
      // sudo prints "sudo: no password was provided" and then this line.
      {std::nullopt, "sudo: a password is required"},
      {"wrong-password", "sudo: 3 incorrect password attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    answer(c.answer);
    Reply r = client->call("POST", "/api/connect", R"({"otp":"111111"})");
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_TRUE(waitUntil([&] { return client->state() == "error"; }, 60s));
    EXPECT_EQ(client->status()["error"], c.error);
    EXPECT_FALSE(bundle.has("argv"));
  }
}

// Stopping the client while the password dialog is still open ends it,
// and with it the whole elevation: sudo, the dialog script and the dialog
// program; nothing of the session is left and no tunnel was made.
TEST_F(Sudo, StoppingWhileTheDialogIsOpenLeavesNothing) {
  bundle.mode("wait");
  writeFile(home / "hang", "");
  Reply r = client->call("POST", "/api/connect", R"({"otp":"222222"})");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(waitUntil([&] { return !readFile(home / "dialog-pid").empty(); }, 30s)) << client->proc->output();
  const pid_t dialog = std::stoi(readFile(home / "dialog-pid"));
  ASSERT_TRUE(alive(dialog));
  ASSERT_FALSE(processesWith(home / ".local/share/vesk-stormglider/askpass.sh").empty());

  // SIGTERM to the client and its wrappers: it ends by itself well within
  // the fixture's bound.
  ::kill(-client->proc->child->pid(), SIGTERM);
  ASSERT_TRUE(client->proc->child->waitFor(15s)) << "the client is still waiting for the dialog";
  // Killed before the client ended; the system may take a moment to
  // settle them.
  EXPECT_TRUE(waitUntil([&] { return !alive(dialog); }));
  EXPECT_TRUE(waitUntil([&] { return processesWith(home / ".local/share/vesk-stormglider/askpass.sh").empty(); }));
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }));
  EXPECT_FALSE(bundle.has("argv"));
}

// Stopping the client once the supervisor runs (sudo starts it in a
// session of its own) stops the tunnel in order: openconnect is
// interrupted, not left behind, and the client waits for it.
TEST_F(Sudo, StoppingWhileConnectedStopsTheTunnelInOrder) {
  ASSERT_NO_FATAL_FAILURE(connectThroughTheDialog("333333"));
  ::kill(-client->proc->child->pid(), SIGTERM);
  ASSERT_TRUE(client->proc->child->waitFor(30s));
  // The fake notes the interrupt from its handler, which may run a moment
  // after sudo has passed its end on; a killed fake would note nothing.
  EXPECT_TRUE(waitUntil([&] { return bundle.interrupted(); }));
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }));
}

}  // namespace
}  // namespace vesk::testing
