'use strict';
// Fixtures of the browser suite: the bundle with a fake openconnect, the
// `-serve` process, and the browser. See browser.test.js.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { ROOT } = require('./load-app.js');

const BINARY = path.resolve(ROOT, process.env.VESK_BINARY || path.join('build', 'vesk-vpn-gui'));
const CHROMIUM = process.env.VESK_CHROMIUM || '/usr/bin/chromium';
const IFACE = 'utun79';
const TUN_ADDR = '10.201.0.50';
// A code that makes the fake fail the way a refused login does.
const FAILING_OTP = '999999';
// The pin of the fake server's key. Without --servercert the fake refuses
// the certificate and names this pin, as openconnect does for a
// self-signed server; with another pin it reports that none matches.
const SERVER_PIN = 'pin-sha256:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=';

// The fake openconnect. "--version" answers the probe. A run logs its
// arguments, its environment and its standard input, then either fails
// like a refused login (code 999999) or brings up utun79 with an address,
// optionally feeds received traffic into it, and runs until SIGINT, when
// it removes the interface again. While the bundle's gate file exists it
// waits before the interface comes up.
const FAKE = `#!/bin/sh
log='@LOG@'
traffic='@TRAFFIC@'
gate='@GATE@'
if [ "$#" -eq 1 ] && [ "$1" = "--version" ]; then
  echo "OpenConnect version v9.12-fake"
  exit 0
fi
{
  printf 'ARGS'; for a in "$@"; do printf ' %s' "$a"; done; printf '\\n'
  printf 'ENV '; tr '\\000' '\\n' < /proc/$$/environ | sort | tr '\\n' ' '; printf '\\n'
} >> "$log"
IFS= read -r line || line=''
printf 'STDIN %s\\n' "$line" >> "$log"
for host; do :; done
case " $* " in
  *" --servercert=${SERVER_PIN} "*) ;;
  *" --servercert="*)
    echo "Server certificate verify failed: signer not found"
    echo "None of the 1 fingerprint(s) specified via --servercert match server's certificate: ${SERVER_PIN}"
    echo "SSL connection failure: Error in the certificate."
    echo "Failed to complete authentication"
    exit 1 ;;
  *)
    echo "Server certificate verify failed: signer not found"
    echo
    echo "Certificate from VPN server \\"$host\\" failed verification."
    echo "Reason: signer not found"
    echo "To trust this server in future, perhaps add this to your command line:"
    echo "    --servercert ${SERVER_PIN}"
    echo "SSL connection failure: Error in the certificate."
    echo "Failed to complete authentication"
    exit 1 ;;
esac
case "$line" in
  *${FAILING_OTP})
    echo "POST https://127.0.0.1/"
    echo "Login failed." >&2
    exit 1 ;;
esac
# The interrupt is caught before the interface exists: the client sees
# the address (and may be told to disconnect) before this script has gone
# on, and a persistent tun device outlives a shell killed meanwhile.
tp=''
sl=''
down() {
  [ -n "$tp" ] && kill "$tp" 2>/dev/null
  [ -n "$sl" ] && kill "$sl" 2>/dev/null
  sleep 0.2
  ip link set ${IFACE} down 2>/dev/null
  ip tuntap del dev ${IFACE} mode tun 2>/dev/null
  echo "DOWN" >> "$log"
  exit 0
}
trap down INT TERM
# A test that looks at the connecting state holds the tunnel back.
while [ -e "$gate" ]; do sleep 0.05; done
ip tuntap add dev ${IFACE} mode tun || exit 1
ip addr add ${TUN_ADDR}/32 dev ${IFACE}
ip link set ${IFACE} up
if [ -x /usr/bin/python3 ]; then
  /usr/bin/python3 "$traffic" &
  tp=$!
fi
echo "UP" >> "$log"
echo "Connected as ${TUN_ADDR}, using SSL"
while :; do
  sleep 3600 &
  sl=$!
  wait "$sl"
done
`;

// Received traffic for the tunnel: UDP packets from the tunnel's own
// address to itself, written into the tun device ten times a second. The
// kernel counts them as received and drops them as martians, so nothing
// answers and nothing leaves the machine. Ends with its parent, or after
// ten minutes at most.
const TRAFFIC = `import fcntl, os, struct, socket, time
TUNSETIFF = 0x400454ca
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
fd = os.open('/dev/net/tun', os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', b'${IFACE}', IFF_TUN | IFF_NO_PI))
def csum(b):
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    s = (s >> 16) + (s & 0xffff)
    s += s >> 16
    return ~s & 0xffff
a = socket.inet_aton('${TUN_ADDR}')
payload = bytes(1222)
udp = struct.pack('!HHHH', 9, 9, 8 + len(payload), 0) + payload
hdr = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0, a, a)
pkt = hdr[:10] + struct.pack('!H', csum(hdr)) + hdr[12:] + udp
parent = os.getppid()
end = time.monotonic() + 600
while os.getppid() == parent and time.monotonic() < end:
    try:
        os.write(fd, pkt)
    except OSError:
        break
    time.sleep(0.1)
`;

// A bundle: <dir>/MacOS/vesk-vpn-gui (a copy of the binary) with the
// password store's module beside it, and
// <dir>/Resources/openconnect/bin/openconnect (the fake).
function makeBundle(dir) {
  const exe = path.join(dir, 'bundle', 'MacOS', 'vesk-vpn-gui');
  const fake = path.join(dir, 'bundle', 'Resources', 'openconnect', 'bin', 'openconnect');
  const log = path.join(dir, 'fake.log');
  const traffic = path.join(dir, 'traffic.py');
  const gate = path.join(dir, 'tunnel.hold');
  fs.mkdirSync(path.dirname(exe), { recursive: true });
  fs.mkdirSync(path.dirname(fake), { recursive: true });
  fs.copyFileSync(BINARY, exe);
  fs.chmodSync(exe, 0o755);
  const secretModule = path.join(path.dirname(BINARY), 'vesk-vpn-gui-secret.so');
  if (fs.existsSync(secretModule)) fs.copyFileSync(secretModule, path.join(path.dirname(exe), 'vesk-vpn-gui-secret.so'));
  fs.writeFileSync(fake, FAKE.replace('@LOG@', log).replace('@TRAFFIC@', traffic).replace('@GATE@', gate), { mode: 0o755 });
  fs.writeFileSync(traffic, TRAFFIC);
  fs.writeFileSync(log, '');
  // holdTunnel(): the fake's tunnel stays down until the returned function
  // is called, so "connecting" lasts as long as a test looks at it.
  const holdTunnel = () => {
    fs.writeFileSync(gate, '');
    return () => fs.rmSync(gate, { force: true });
  };
  return { exe, fake, log, readLog: () => fs.readFileSync(log, 'utf8'), holdTunnel };
}

// Starts `exe -serve` with a temporary HOME; resolves once it has printed
// its URL.
function startServer(exe, home) {
  const env = {
    HOME: home,
    PATH: process.env.PATH || '/usr/sbin:/usr/bin:/sbin:/bin',
    LANG: 'C',
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS || '',
  };
  const proc = spawn(exe, ['-serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`no URL from ${exe} -serve within 10 s; it said:\n${output}`));
    }, 10000);
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${exe} -serve ended with ${code}; it said:\n${output}`));
    });
    proc.stderr.on('data', (d) => {
      output += d;
      const m = output.match(/serving at (http:\/\/127\.0\.0\.1:\d+\/\?token=([0-9a-f]{64}))/);
      if (!m) return;
      clearTimeout(timer);
      proc.removeAllListeners('exit');
      const url = m[1];
      const origin = new URL(url).origin;
      resolve({
        proc,
        url,
        origin,
        token: m[2],
        output: () => output,
        async stop() {
          if (proc.exitCode !== null || proc.signalCode !== null) return;
          const ended = new Promise((r) => proc.once('exit', r));
          proc.kill('SIGTERM');
          const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
          await ended;
          clearTimeout(t);
        },
      });
    });
  });
}

function ifaceExists() {
  return spawnSync('ip', ['link', 'show', IFACE], { stdio: 'ignore' }).status === 0;
}

function removeIface() {
  spawnSync('ip', ['tuntap', 'del', 'dev', IFACE, 'mode', 'tun'], { stdio: 'ignore' });
}

async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Chromium as this machine runs it: headless, no sandbox (root), no GPU,
// no background traffic, a fresh profile (playwright gives each launch a
// new --user-data-dir).
async function launchBrowser() {
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

function shotsDir() {
  const dir = process.env.VESK_WEB_SHOTS || path.join(os.tmpdir(), 'vesk-web-shots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Why the browser suite cannot run here, or '' when it can.
function unavailable() {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
    return 'no D-Bus session with a keyring: run the suite inside tests/keyring-session';
  }
  if (!fs.existsSync(BINARY)) return `no binary at ${BINARY} (build it, or set VESK_BINARY)`;
  if (!fs.existsSync(CHROMIUM)) return `no chromium at ${CHROMIUM}`;
  try {
    require.resolve('playwright-core');
  } catch (_) {
    return 'playwright-core is not installed (npm ci)';
  }
  return '';
}

module.exports = {
  BINARY, IFACE, TUN_ADDR, FAILING_OTP, SERVER_PIN, makeBundle, startServer, ifaceExists, removeIface, waitFor,
  launchBrowser, shotsDir, unavailable,
};
