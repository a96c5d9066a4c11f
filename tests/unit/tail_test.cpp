/*
 * Feeds chunks of output to the tail writer and checks what comes back: the kept lines, the one
 * line chosen as the reason, the words passed to a listener and the bytes copied downstream. The
 * first test runs a table of cases, each with a fresh writer, so no case depends on another. The
 * last two tests swap descriptor 2 of the whole process for another target, so they save it first,
 * call flushStderrCopies while the swap still stands, and only then put the saved one back.
 */
#include "vpn/tail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vesk::vpn {
namespace {

// Each chunk goes in with one Write call of its own, so where the text is cut belongs to the
// input: "connecting\nLog" and "in failed: bad\r\nnext" must give one line, "Login failed: bad".
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> kept;  // after reason(), oldest first
  std::string reason;
};

// Both ends are included: numbered(2, 13) gives twelve lines without newlines, the form in which
// kept lines are compared.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

std::string joined(int from, int to) {
  std::string s;
  for (auto& l : numbered(from, to)) s += l + "\n";
  return s;
}

// The reason is the newest line of the highest pattern found, or the newest line of all if no
// pattern matches. Lines can also leave early: "Configured as" empties the list and is not kept
// itself, while "Connected to HTTPS" is kept and takes out earlier failures to connect or to
// verify the certificate, though not the "Read error on SSL session" line.
TEST(TailWriter, KeptLinesAndReason) {
  // In the overlong case "Login failed " is 13 bytes, so kMaxLine - 13 times x fills the line to
  // exactly kMaxLine. The second chunk goes on with the same line, so its y bytes are dropped up
  // to the newline and "ok" starts afresh.
  const std::vector<Case> cases = {
      {"split line, CRLF, unfinished last line",
       {"connecting\nLog", "in failed: bad\r\nnext"},
       {"connecting", "Login failed: bad", "next"},
       "Login failed: bad"},
      {"older higher pattern beats newer lower one",
       {"Login failed.\n", "Unknown host x\n", "bye\n"},
       {"Login failed.", "Unknown host x", "bye"},
       "Login failed."},
      {"newest of two lines with the same pattern",
       {"Unknown host a\nUnknown host b\n"},
       {"Unknown host a", "Unknown host b"},
       "Unknown host b"},
      {"one line with two patterns is found by the higher",
       {"Failed to connect to host: Connection refused\nConnection refused again\n"},
       {"Failed to connect to host: Connection refused", "Connection refused again"},
       "Failed to connect to host: Connection refused"},
      {"letter case matters",
       {"login failed: no\nsomething else\n"},
       {"login failed: no", "something else"},
       "something else"},
      {"sudo after a wrong password: the newest line",
       {"Sorry, try again.\nSorry, try again.\nSorry, try again.\nsudo: 3 incorrect password attempts\n"},
       {"Sorry, try again.", "Sorry, try again.", "Sorry, try again.", "sudo: 3 incorrect password attempts"},
       "sudo: 3 incorrect password attempts"},
      {"blank lines and white space are never kept",
       {"\n  \t\r\n\r\n", "\xc2\xa0 padded \xe2\x80\x83\n", "   "},
       {"padded"},
       "padded"},
      {"only blank output", {"\n\r\n   \n"}, {}, ""},
      {"no output", {}, {}, ""},
      {"thirteen lines: the first is gone",
       {"Login failed first\n" + joined(2, 13)},
       numbered(2, 13),
       "line 13"},
      {"one byte at a time",
       {"F", "a", "i", "l", "e", "d to resolve host h", "\n", "x\n"},
       {"Failed to resolve host h", "x"},
       "Failed to resolve host h"},
      {"a connected session ended by the server: lines from before the tunnel came up do not count",
       {"Server certificate verify failed: signer not found\nGot CONNECT response: HTTP/1.1 200 CONNECTED\n"
        "Configured as 10.201.0.50, with SSL connected and DTLS connected\n",
        "Received server disconnect\nSend BYE packet: Server request\nSession terminated by server; exiting.\n"},
       {"Received server disconnect", "Send BYE packet: Server request", "Session terminated by server; exiting."},
       "Session terminated by server; exiting."},
      {"a connected session that ends silently has no reason of its own",
       {"Server certificate verify failed: signer not found\nConfigured as 10.201.0.50, with SSL connected\n"},
       {},
       ""},
      {"the server restarted: the certificate line of the reconnection is no reason, openconnect's last words are",
       {"Configured as 10.201.0.50, with SSL connected and DTLS connected\n"
        "Read error on SSL session: The TLS connection was non-properly terminated.\n"
        "SSL negotiation with 10.200.0.1\nServer certificate verify failed: signer not found\n"
        "Connected to HTTPS on 10.200.0.1 with ciphersuite (TLS1.3)-(ECDHE-SECP256R1)\n"
        "Got inappropriate HTTP CONNECT response: HTTP/1.1 401 Cookie is not acceptable\n"
        "Cookie is no longer valid, ending session\nReconnect failed\nCookie was rejected by server; exiting.\n"},
       {"Read error on SSL session: The TLS connection was non-properly terminated.", "SSL negotiation with 10.200.0.1",
        "Connected to HTTPS on 10.200.0.1 with ciphersuite (TLS1.3)-(ECDHE-SECP256R1)",
        "Got inappropriate HTTP CONNECT response: HTTP/1.1 401 Cookie is not acceptable",
        "Cookie is no longer valid, ending session", "Reconnect failed", "Cookie was rejected by server; exiting."},
       "Cookie was rejected by server; exiting."},
      {"a server that could not be reached for a while, then was: only what came after counts",
       {"Failed to connect to host 10.200.0.1\nFailed to reconnect to host 10.200.0.1: Connection refused\n"
        "Connected to HTTPS on 10.200.0.1 with ciphersuite x\nLogin failed.\nFailed to complete authentication\n"},
       {"Connected to HTTPS on 10.200.0.1 with ciphersuite x", "Login failed.", "Failed to complete authentication"},
       "Login failed."},
      {"a refused certificate stays the reason: no connection followed it",
       {"Server certificate verify failed: signer not found\n"
        "None of the 1 fingerprint(s) specified via --servercert match server's certificate: pin-sha256:x=\n"
        "SSL connection failure: Error in the certificate.\nFailed to complete authentication\n"},
       {"Server certificate verify failed: signer not found",
        "None of the 1 fingerprint(s) specified via --servercert match server's certificate: pin-sha256:x=",
        "SSL connection failure: Error in the certificate.", "Failed to complete authentication"},
       "Server certificate verify failed: signer not found"},
      {"reconnecting timed out: openconnect's last word beats the refused attempts before it",
       {"Configured as 10.201.0.50, with SSL connected and DTLS connected\n"
        "Failed to reconnect to host 10.200.0.1: Connection refused\nsleep 100s, remaining timeout 20s\n"
        "Failed to reconnect to host 10.200.0.1: Connection refused\nReconnect failed\nCSTP reconnect failed; exiting.\n"},
       {"Failed to reconnect to host 10.200.0.1: Connection refused", "sleep 100s, remaining timeout 20s",
        "Failed to reconnect to host 10.200.0.1: Connection refused", "Reconnect failed", "CSTP reconnect failed; exiting."},
       "CSTP reconnect failed; exiting."},
      {"another address on reconnect",
       {"Configured as 10.201.0.50, with SSL connected\nCSTP connected. DPD 90, Keepalive 32400\n"
        "Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)\nUnknown error; exiting.\n"},
       {"CSTP connected. DPD 90, Keepalive 32400", "Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)",
        "Unknown error; exiting."},
       "Reconnect gave different Legacy IP address (10.201.0.9 != 10.201.0.50)"},
      {"an overlong line keeps its head",
       {"Login failed " + std::string(10000, 'x'), std::string(10000, 'y') + "\nok\n"},
       {"Login failed " + std::string(tailWriter::kMaxLine - 13, 'x'), "ok"},
       "Login failed " + std::string(tailWriter::kMaxLine - 13, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tailWriter t;
    for (const auto& ch : c.chunks) EXPECT_EQ(t.Write(ch), ch.size());
    EXPECT_EQ(t.reason(), c.reason);
    // Read after reason(), the state for which the expected lists are written; an unfinished last
    // line such as "next" must stand there as a line of its own.
    auto kept = t.lines();
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.end()), c.kept);
    EXPECT_EQ(t.reason(), c.reason) << "a second call gives the same answer";
  }
}

// openconnect's words about its connection to the server while the tunnel
// stands, and only those.
TEST(TailWriter, WordsOfTheConnection) {
  // Near misses stand beside the hits: the dead peer line counts for CSTP but not for DTLS, and
  // "sleep" alone is not enough. A carriage return left at the end does not spoil a match.
  const std::pair<const char*, sessionWord> cases[] = {
      {"CSTP Dead Peer Detection detected dead peer!", sessionWord::lost},
      {"DTLS Dead Peer Detection detected dead peer!", sessionWord::none},
      {"Caller paused the connection", sessionWord::lost},
      {"User requested reconnect", sessionWord::lost},
      {"Failed to reconnect to host 10.200.0.1: Network is unreachable", sessionWord::lost},
      {"sleep 10s, remaining timeout 300s", sessionWord::lost},
      {"sleep well", sessionWord::none},
      {"CSTP connected. DPD 90, Keepalive 32400\r", sessionWord::healed},
      {"Established DTLS connection (using GnuTLS). Ciphersuite (DTLS1.2)-(PSK)-(AES-256-GCM).", sessionWord::healed},
      {"Configured as 10.201.0.50, with SSL connected and DTLS established", sessionWord::none},
      {"Reconnect failed", sessionWord::none},
      {"  user requested reconnect", sessionWord::none},
  };
  for (const auto& [line, word] : cases) EXPECT_EQ(readWord(line), word) << line;
}

// The words reach the listener once their line is complete, in order, and
// outside the writer's lock (the listener may ask the writer again).
TEST(TailWriter, ListenerHearsCompletedLines) {
  tailWriter t;
  std::vector<sessionWord> heard;
  // This word is not replayed to a later listener: the first check below expects a single lost,
  // not two.
  t.Write("CSTP Dead Peer Detection detected dead peer!\n");  // before anyone listens
  // The call to lines() is the test of the lock: if Write still held a non-recursive one here, it
  // would never return.
  t.listen([&](sessionWord w) {
    heard.push_back(w);
    (void)t.lines();
  });
  // Only the first line yields a word: "noise" has none and "CSTP conn" still waits for its
  // newline.
  t.Write("User requested reconnect\nnoise\nCSTP conn");
  EXPECT_EQ(heard, (std::vector<sessionWord>{sessionWord::lost}));
  // The first bytes complete the waiting line. Two healed in a row are both reported, so equal
  // words are not merged, and they have arrived by the time Write returns.
  t.Write("ected. DPD 90, Keepalive 32400\nEstablished DTLS connection x\n");
  EXPECT_EQ(heard, (std::vector<sessionWord>{sessionWord::lost, sessionWord::healed, sessionWord::healed}));
}

TEST(TailWriter, CopiesEveryByteDownstream) {
  std::string copied;
  tailWriter t([&](std::string_view p) { copied.append(p); });
  const std::string a = "Login failed\r\n", b = "  half";
  EXPECT_EQ(t.Write(a), a.size());
  EXPECT_EQ(t.Write(b), b.size());
  // The copy is the raw input: the carriage return, the leading blanks and the unfinished "half"
  // all pass through, although kept lines are trimmed.
  EXPECT_EQ(copied, a + b);
}

// Standard error full or closed: every chunk still counts as written and
// its lines are still kept.
TEST(TailWriter, FailingStandardErrorIsNeverReported) {
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  // Writes to /dev/full fail for lack of space; the empty string selects the branch that closes
  // descriptor 2, where writes fail because it is not open.
  for (const char* target : {"/dev/full", ""}) {
    SCOPED_TRACE(*target ? target : "closed");
    if (*target) {
      int fd = open(target, O_WRONLY);
      ASSERT_GE(fd, 0);
      dup2(fd, 2);
      // Descriptor 2 now refers to the same open file, so the first number can go.
      close(fd);
    } else {
      close(2);
    }
    tailWriter t(tailWriter::toStderr());
    const std::string chunk = "Failed to open tun device: x\nrest";
    std::size_t n = t.Write(chunk);
    std::string why = t.reason();
    // Must come before the dup2 below, or copies still waiting would go to the real standard error
    // instead of the failing target.
    flushStderrCopies();
    dup2(saved, 2);
    EXPECT_EQ(n, chunk.size());
    EXPECT_EQ(why, "Failed to open tun device: x");
  }
  close(saved);
}

// The copies reach standard error whole and in order, from any number of
// sessions' writers, however the chunks were cut.
TEST(TailWriter, StandardErrorGetsEveryChunkInOrder) {
  // A writable array, because mkstemp replaces the X characters in place; unlink later needs the
  // resulting name.
  char path[] = "/tmp/vesk-tail-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(2);
  dup2(fd, 2);
  std::string want;
  {
    tailWriter a(tailWriter::toStderr()), b(tailWriter::toStderr());
    for (int i = 0; i < 2000; ++i) {
      std::string chunk = "line " + std::to_string(i) + (i % 3 ? "\n" : "");
      (i % 2 ? a : b).Write(chunk);
      want += chunk;
    }
  }
  // Both writers are gone by now, and their copies must still arrive in the file before descriptor
  // 2 is restored.
  flushStderrCopies();
  dup2(saved, 2);
  close(saved);
  // Seeking to the end returns the file size; pread then reads from offset 0 regardless of that
  // position.
  std::string got(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  close(fd);
  unlink(path);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vesk::vpn
