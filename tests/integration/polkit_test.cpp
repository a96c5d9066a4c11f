// Elevation through polkit, with the real polkitd and the real setuid
// pkexec: each case runs in a private polkit of tests/polkit-session (its
// own system bus, accounts, local active sessions and network namespace),
// where the client runs as an ordinary user of a session, the package's
// action names the client's executable, and a fake openconnect brings up a
// real utun79.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>

#include "fixture.h"

namespace vesk::testing {
namespace {

constexpr const char* kVpnPassword = "vpn-Secret-42";
constexpr const char* kAdminPassword = "Adm1n-pw-7";
constexpr const char* kTunAddr = "10.201.0.60";

// Records what it was given beside itself (uid, env, stdin, the soft
// descriptor limit), brings up utun79 and runs until SIGINT, the
// supervisor's stop, which takes the tunnel down and is noted in "events".
const char* kFakeOpenconnect = R"sh(#!/bin/sh
d=$(dirname "$0")
if [ "$#" -eq 1 ] && [ "$1" = "--version" ]; then exit 0; fi
id -u > "$d/uid"
tr '\0' '\n' < /proc/$$/environ > "$d/env"
ulimit -Sn > "$d/nofile"
IFS= read -r line || line=''
printf '%s\n' "$line" > "$d/stdin"
down() { ip link del utun79 2>/dev/null; }
trap 'echo INT >> "$d/events"; down; exit 0' INT
ip tuntap add dev utun79 mode tun || exit 1
ip addr add @ADDR@/32 dev utun79
ip link set utun79 up
echo "Connected as @ADDR@, using SSL"
while :; do sleep 1 & wait $!; done
)sh";

// Runs the rest of a scope in another process's network namespace (this
// thread only): the client's API lives there.
struct InNetns {
  int old = -1;
  explicit InNetns(pid_t pid) {
    old = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)setns(fd, CLONE_NEWNET);
      close(fd);
    }
  }
  ~InNetns() {
    if (old < 0) return;
    (void)setns(old, CLONE_NEWNET);
    close(old);
  }
};

// What the bed is started with.
struct BedOptions {
  std::string user = "vesk-pk-trusted";
  // The agent's answer: "answer", "wrong" (a wrong password), "dismiss",
  // or "" for no agent at all.
  std::string agent = "answer";
  std::vector<std::string> flags;  // --no-action, --no-pkexec, --exec PATH
  bool storePassword = true;       // the VPN password in the user's keyring
};

class Polkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "builds a private polkit in namespaces";
    for (const char* f : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/unshare", "/usr/bin/secret-tool"})
      if (access(f, X_OK) != 0) GTEST_SKIP() << "needs " << f;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    std::string fake = kFakeOpenconnect;
    for (auto at = fake.find("@ADDR@"); at != std::string::npos; at = fake.find("@ADDR@"))
      fake.replace(at, 6, kTunAddr);
    writeFile(bundle.oc, fake, fs::perms(0755));
    fs::permissions(dir.path, fs::perms(0755));
    writeFile(dir / "admin-password", std::string(kAdminPassword) + "\n", fs::perms(0600));
    fs::create_directories(dir / "agent");
    fs::permissions(dir / "agent", fs::perms(0777));
    fs::create_directories(dir / "home/.config/vesk");
    writeFile(dir / "home/.config/vesk/vpn.json", R"({"server": "vpn.example.com", "username": "bob"})");
    writeFile(dir / "home/vpn-password", kVpnPassword, fs::perms(0600));
    // What runs as the test user comes from the bed's folder: the sources
    // may lie where only root can read (a checkout under /root).
    fs::copy_file(VESK_SOURCE_DIR "/tests/keyring-session", dir / "home/keyring-session");
    fs::permissions(dir / "home/keyring-session", fs::perms(0755));
    fs::copy_file(VESK_SOURCE_DIR "/tests/integration/polkit_agent.py", dir / "agent.py");
    fs::permissions(dir / "agent.py", fs::perms(0644));
  }
  void TearDown() override {
    client.reset();
    // The namespace has gone with the bed; this only catches a stray.
    for (pid_t p : processesWith(bundle.root.path)) kill(p, SIGKILL);
  }

  // Starts the bed and, inside it, the agent (in the user's session) and
  // the client as that user, with the VPN password in its keyring.
  void start(const BedOptions& o) {
    user = o.user;
    bundle.mode("wait");  // no records of an earlier case
    fs::remove(dir / "agent/requests");
    fs::remove(dir / "agent/ready");
    const std::string agentDir = dir / "agent";
    if (!o.agent.empty()) {
      writeFile(agentDir + "/mode", o.agent == "wrong" ? "answer\n" : o.agent + "\n");
      writeFile(agentDir + "/password", o.agent == "wrong" ? "not-it\n" : std::string(kAdminPassword) + "\n");
    }
    const std::string inner = R"sh(
set -u
user=$1 agent=$2 dir=$3 exe=$4 src=$5 store=$6
pks=$src/tests/polkit-session
chown -R "$user:$user" "$dir/home"
# What a desktop session starts its programs with (systemd's default).
ulimit -Sn 1024
if [ -n "$agent" ]; then
  "$pks" --as "$user" /usr/bin/python3 "$dir/agent.py" "$dir/agent" \
    "$(cat "$VESK_PK_RUN/session-$user")" &
  until [ -f "$dir/agent/ready" ]; do sleep 0.05; done
fi
"$pks" --as "$user" /usr/bin/env -i HOME="$dir/home" USER="$user" LOGNAME="$user" \
  PATH=/usr/bin:/bin LANG=C.UTF-8 VESK_TEST_SANDBOX="$dir/home" "$dir/home/keyring-session" /bin/sh -c \
  'if [ "$1" = yes ]; then
     secret-tool store --label="VESK VPN" service vesk-vpn account bob < "$HOME/vpn-password" || exit 1
   fi
   shift; exec "$@"' \
  sh "$store" "$exe" -serve
# A session the client left behind stops by itself once its input has
# ended; the namespace (whose end kills everything in it) waits for that.
while pgrep -f "^$exe __oc-run" >/dev/null; do sleep 0.1; done
)sh";
    process::Launch launch;
    launch.program = VESK_SOURCE_DIR "/tests/polkit-session";
    launch.args = {"--exec", bundle.exe};
    launch.args.insert(launch.args.end(), o.flags.begin(), o.flags.end());
    launch.args.insert(launch.args.end(), {dir.path, "--", "/bin/sh", "-c", inner, "sh", o.user, o.agent, dir.path,
                                           bundle.exe, VESK_SOURCE_DIR, o.storePassword ? "yes" : "no"});
    client = Client::start(std::move(launch));
    ASSERT_TRUE(client) << "the client did not start in the bed";
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    InNetns in(client->proc->child->pid());
    return client->call(method, path, body);
  }
  nlohmann::json status() { return call("GET", "/api/status").body; }
  std::string state() {
    auto s = status();
    return s.is_object() ? s.value("state", "") : "";
  }
  // Connects and waits until the session has left "connecting".
  std::string connect(const std::string& otp) {
    Reply r = call("POST", "/api/connect", R"({"otp":")" + otp + "\"}");
    if (r.status != 202) return "refused: " + r.body.dump();
    std::string s;
    waitUntil([&] { return (s = state()) != "connecting"; }, 60s);
    return s;
  }
  void disconnect() {
    ASSERT_EQ(call("POST", "/api/disconnect").status, 200);
    ASSERT_TRUE(waitUntil([&] { return state() == "disconnected"; }, 20s));
  }
  std::vector<std::string> requests() { return lines(readFile(dir / "agent/requests")); }
  bool askpassWritten() { return fs::exists(dir / "home/.local/share/vesk-stormglider/askpass.sh"); }

  TempDir dir{fs::perms(0755)};
  Bundle bundle;
  std::string user;
  std::unique_ptr<Client> client;
};

// A member of netdev connects without being asked anything; the supervisor
// runs as root with the fixed environment and the credentials from the
// pipe, and stops openconnect when its input ends, also when the client is
// killed (pkexec passes on no parent-death signal).
TEST_F(Polkit, TrustedUserConnectsWithoutAPassword) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_EQ(connect("654321"), "connected") << client->proc->output();
  EXPECT_EQ(status()["ip"], kTunAddr);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(bundle.record("uid"), "0\n");
  EXPECT_EQ(bundle.record("stdin"), std::string(kVpnPassword) + "654321\n");
  EXPECT_EQ(bundle.record("env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\n");
  // The client raises its own limit for the API's connections; pkexec gets
  // the session's, since it walks every descriptor number below its limit
  // before it runs the supervisor (at a desktop's hard limit, 524288 calls).
  EXPECT_EQ(bundle.record("nofile"), "1024\n");
  EXPECT_FALSE(askpassWritten());
  disconnect();
  EXPECT_TRUE(bundle.interrupted());

  ASSERT_EQ(connect("111222"), "connected");
  pid_t clientPid = -1;
  for (pid_t p : processesWith(bundle.exe)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec) == bundle.exe &&
        readFile("/proc/" + std::to_string(p) + "/cmdline").ends_with(std::string("\0-serve\0", 8)))
      clientPid = p;
  }
  ASSERT_GT(clientPid, 0);
  kill(clientPid, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }, 20s));
  EXPECT_EQ(lines(bundle.record("events")).size(), 2u);
}

// Anyone else authenticates as an administrator once; polkit keeps that for
// the client's next connect.
TEST_F(Polkit, OtherUserAuthenticatesOnceAsAnAdministrator) {
  ASSERT_NO_FATAL_FAILURE(start({.user = "vesk-pk-plain", .agent = "answer", .flags = {}}));
  ASSERT_EQ(connect("654321"), "connected") << client->proc->output();
  EXPECT_EQ(requests(), std::vector<std::string>{"org.vesk.stormglider.connect vesk-pk-admin"});
  disconnect();
  ASSERT_EQ(connect("123123"), "connected");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(bundle.record("stdin"), std::string(kVpnPassword) + "123123\n");
}

// A connect that a check refuses (here: no stored password) asks nobody
// anything and leaves nothing running, whether polkit grants the action
// outright (the supervisor may then start beside the checks) or would ask
// an administrator (it may not: that start is the prompt).
TEST_F(Polkit, ARefusedConnectAsksNothingAndLeavesNothing) {
  for (const char* u : {"vesk-pk-trusted", "vesk-pk-plain"}) {
    SCOPED_TRACE(u);
    ASSERT_NO_FATAL_FAILURE(start({.user = u, .agent = "answer", .flags = {}, .storePassword = false}));
    Reply r = call("POST", "/api/connect", R"({"otp":"654321"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("error", ""), "no stored password — open settings and save your credentials");
    EXPECT_EQ(state(), "disconnected");
    EXPECT_TRUE(waitUntil([&] { return bundle.sessionProcesses().empty(); }, 10s));
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(bundle.has("stdin"));
    client.reset();
  }
}

// A refusal ends the session in "error" with its own reason; nothing of the
// session is left and nothing was started or written.
TEST_F(Polkit, RefusalsEndInErrorWithTheirReason) {
  struct Case {
    std::string agent;
    std::string error;
  } cases[] = {
      {"dismiss", "authentication dismissed — the VPN tunnel needs administrator rights"},
      {"wrong", "not authorised to open the VPN tunnel"},
      {"", "no authentication agent — polkit cannot ask for an administrator password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.empty() ? "no agent" : c.agent);
    ASSERT_NO_FATAL_FAILURE(start({.user = "vesk-pk-plain", .agent = c.agent, .flags = {}}));
    EXPECT_EQ(connect("654321"), "error");
    EXPECT_EQ(status()["error"], c.error);
    EXPECT_TRUE(bundle.sessionProcesses().empty());
    EXPECT_FALSE(bundle.has("stdin"));
    EXPECT_FALSE(askpassWritten());
    client.reset();
  }
}

// Without pkexec, without the action, or with an action for another
// executable, the client keeps to sudo (which here has no dialog to ask
// with, so it fails in its own words).
TEST_F(Polkit, ElsewhereTheSudoRoadStays) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-pkexec"}, {"--no-action"}, {"--exec", "/usr/bin/vesk-vpn-gui"}};
  for (const auto& flags : cases) {
    SCOPED_TRACE(flags[0]);
    ASSERT_NO_FATAL_FAILURE(start({.flags = flags}));
    EXPECT_EQ(connect("654321"), "error");
    EXPECT_TRUE(status()["error"].get<std::string>().starts_with("sudo: ")) << status();
    EXPECT_TRUE(askpassWritten());
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(bundle.has("stdin"));
    client.reset();
    fs::remove_all(dir / "home/.local");
  }
}

}  // namespace
}  // namespace vesk::testing
