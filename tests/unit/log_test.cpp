// The session log behind GET /api/log: its bounds, the lines as printed,
// and the refused certificate read from openconnect's own output.
#include "vpn/log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vpn/manager.h"
#include "vpn/tail.h"
#include "support/manager_access.h"
#include "support/session_steps.h"

namespace vesk::vpn {
namespace {

// Has to stay above the sample outputs: they splice it in while they are being initialised, and
// objects in one source file are initialised in order of definition.
const std::string kPin = "pin-sha256:k80+/XaP+daiotES64ZNCxH+Sht7JnDDR86D6THxObk=";

// openconnect 9.01 against a self-signed server with no pin given.
const std::string kNoPin =
    "POST https://10.200.0.1:4443/\nConnected to 10.200.0.1:4443\nSSL negotiation with 10.200.0.1\n"
    "Server certificate verify failed: signer not found\n\n"
    "Certificate from VPN server \"10.200.0.1\" failed verification.\nReason: signer not found\n"
    "To trust this server in future, perhaps add this to your command line:\n"
    "    --servercert " + kPin + "\n"
    "SSL connection failure: Error in the certificate.\nFailed to open HTTPS connection to 10.200.0.1\n"
    "Failed to complete authentication\n";

// The same server with a pin that is not its key's.
const std::string kWrongPin =
    "SSL negotiation with 10.200.0.1\nServer certificate verify failed: signer not found\n"
    "None of the 1 fingerprint(s) specified via --servercert match server's certificate: " + kPin + "\n"
    "SSL connection failure: Error in the certificate.\nFailed to complete authentication\n";

// Splits at line feeds the way the log expects its input, one call per line without the feed. An
// empty line in the middle is kept and a final line feed adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> linesOf(const std::string& output) {
  sessionLog log;
  for (std::size_t at = 0; at < output.size();) {
    auto nl = output.find('\n', at);
    // On a last line without a feed nl is npos, and substr cuts the oversized length down to what
    // is left.
    log.add(std::string_view(output).substr(at, nl - at));
    at = nl == std::string::npos ? output.size() : nl + 1;
  }
  return log.lines();
}

// The lines pass through one log and then into a second, so the certificate is looked for in lines
// that have already been trimmed and bounded as stored.
std::optional<untrustedCert> certOf(const std::string& output) {
  sessionLog log;
  for (const std::string& l : linesOf(output)) log.add(l);
  return log.refusedCert();
}

// An offer needs two lines in order: the one naming the server in quotes, then a --servercert line
// with a usable pin. A later certificate line starts over, so kNoPin followed by a refusal without
// a pin offers nothing. A connection that went on after the refusal withdraws the offer as well.
// The mismatch text of kWrongPin contains both "--servercert" and a pin, but must not be taken for
// an offer.
TEST(SessionLog, RefusedCertificate) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> host;  // none: no certificate to offer
  };
  const std::vector<Case> cases = {
      {"no pin given: the host and the pin openconnect named", kNoPin, "10.200.0.1"},
      {"a host name in quotes", "Certificate from VPN server \"vpn.example.com\" failed verification.\n"
                                "    --servercert " + kPin + "\n", "vpn.example.com"},
      {"a pin that does not match is a changed certificate, not one to trust", kWrongPin, std::nullopt},
      {"the connection went on after the certificate: nothing refused",
       kNoPin + "Connected to HTTPS on 10.200.0.1 with ciphersuite x\nLogin failed.\n", std::nullopt},
      {"a later attempt that named no pin replaces an earlier one",
       kNoPin + "Certificate from VPN server \"10.200.0.9\" failed verification.\nReason: expired\n", std::nullopt},
      {"a pin without the certificate line before it", "    --servercert " + kPin + "\n", std::nullopt},
      {"a pin in a form the settings would refuse",
       "Certificate from VPN server \"h\" failed verification.\n    --servercert pin-sha256:not base64!\n", std::nullopt},
      {"a sha1 fingerprint is not offered", "Certificate from VPN server \"h\" failed verification.\n"
                                            "    --servercert sha1:0123456789abcdef0123456789abcdef01234567\n",
       std::nullopt},
      {"empty host", "Certificate from VPN server \"\" failed verification.\n    --servercert " + kPin + "\n",
       std::nullopt},
      {"no output", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = certOf(c.output);
    // Stops the test on a mismatch, since the host of the case is dereferenced below.
    ASSERT_EQ(cert.has_value(), c.host.has_value());
    if (cert) {
      EXPECT_EQ(cert->host, *c.host);
      EXPECT_EQ(cert->pin, kPin);
    }
  }
}

TEST(SessionLog, BoundsAndLinesAsPrinted) {
  sessionLog log;
  // Both trailing carriage returns are dropped, while the leading spaces stay, as they are part of
  // the printed line.
  log.add("    --servercert x\r\r");
  log.add("");
  // The two bytes of the accented letter sit on either side of the limit. Cutting at kMaxLine
  // would leave half a character, so the whole letter goes and the line ends one byte short of the
  // limit.
  std::string wide = std::string(sessionLog::kMaxLine - 1, 'a') + "\xc3\xa9" + "tail";  // é across the cut
  log.add(wide);
  auto l = log.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "    --servercert x");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], std::string(sessionLog::kMaxLine - 1, 'a'));

  for (std::size_t i = 0; i < sessionLog::kMaxLines + 5; ++i) log.add("line " + std::to_string(i));
  l = log.lines();
  ASSERT_EQ(l.size(), sessionLog::kMaxLines);
  EXPECT_EQ(l.front(), "line 5");
  EXPECT_EQ(l.back(), "line " + std::to_string(sessionLog::kMaxLines + 4));

  log.clear();
  EXPECT_TRUE(log.lines().empty());
}

// The tail feeds the log every line of the merged output whole, however
// the chunks fall, and hands over an unfinished last line at the end.
TEST(SessionLog, FedByTheTail) {
  auto log = std::make_shared<sessionLog>();
  {
    // The inner block ends the tail's life before the last check, because its destruction is what
    // hands over "no line feed". The log is shared and outlives it.
    tailWriter t(nullptr, log);
    // The chunk ends in the middle of a word, so a tail that passed chunks straight on would store
    // two broken lines.
    t.Write("Certificate from VPN server \"10.200.0.1\" fail");
    t.Write("ed verification.\r\n    --servercert " + kPin + "\n\n");
    t.Write("no line feed");
    EXPECT_EQ(log->lines().size(), 3u) << "an unfinished line waits";
  }
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"Certificate from VPN server \"10.200.0.1\" failed verification.",
                                                    "    --servercert " + kPin, "", "no line feed"}));
  auto log2 = std::make_shared<sessionLog>();
  tailWriter t(nullptr, log2);
  t.Write("Login failed.\nPassword:");
  // Asking for the reason also flushes the unfinished line, as the next check shows "Password:" in
  // the log while the tail still exists. The prompt is not taken as the reason; the line before it
  // is.
  EXPECT_EQ(t.reason(), "Login failed.");
  EXPECT_EQ(log2->lines(), (std::vector<std::string>{"Login failed.", "Password:"}));
}

TEST(SessionLog, TheAnswerOffersTheCertificateOnlyAfterAFailedSession) {
  // Sessions cannot be run in every environment; the helper returns the reason, or an empty text
  // when they can.
  if (auto why = steps::whyNoSession(); !why.empty()) GTEST_SKIP() << why;
  auto mgr = Manager::NewWithoutMonitor();
  const std::string& says = kNoPin;
  auto offered = [&](State want) {
    SCOPED_TRACE(want);
    EXPECT_EQ(mgr->Snapshot().State, want);
    LogView v = mgr->Log();
    // The sample has twelve lines, counting its empty one. The second session prints them again
    // and the count stays twelve, so a new session starts with a cleared log, while the end of a
    // session leaves its lines readable.
    EXPECT_EQ(v.lines.size(), 12u);
    return v.cert.has_value();
  };
  // A session the user ends, through each of its states.
  steps::connect(*mgr, says);
  // The log already holds the complete refusal at this point, so it is the state of the session
  // that holds the offer back, not the text.
  EXPECT_FALSE(offered(State::kConnecting));
  steps::connected(*mgr);
  EXPECT_FALSE(offered(State::kConnected));
  steps::disconnect(*mgr);
  EXPECT_FALSE(offered(State::kDisconnected));
  // One the server ends.
  steps::connect(*mgr, says);
  // The same output as before, but ending in the error state, is what brings the offer out.
  steps::serverEnds(*mgr);
  EXPECT_TRUE(offered(State::kError));
  std::string json = mgr->Log().toJSON();
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix.
  EXPECT_EQ(json.rfind("{\"lines\":[\"POST https://10.200.0.1:4443/\",", 0), 0u) << json;
  EXPECT_NE(json.find("\"\",\"Certificate from VPN server \\\"10.200.0.1\\\" failed verification.\""), std::string::npos);
  EXPECT_TRUE(json.ends_with("],\"cert\":{\"host\":\"10.200.0.1\",\"pin\":\"" + kPin + "\"}}")) << json;
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((LogView{{"<b>&"}, std::nullopt}.toJSON()), "{\"lines\":[\"\\u003cb\\u003e\\u0026\"],\"cert\":null}");
}

}  // namespace
}  // namespace vesk::vpn
