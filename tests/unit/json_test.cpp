/*
 * Pins the exact bytes of the JSON output, from single strings and numbers through the Writer up
 * to a complete Snapshot. Comparisons are on whole texts, so a change in key order, spacing or
 * number format fails here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "vpn/manager.h"

namespace {

// Invalid UTF-8 gives one replacement character per bad byte: the three bytes of the surrogate
// give three. Inputs with a zero byte pass an explicit length, since a plain literal would end at
// that byte.
TEST(JsonString, EscapesLikeTheApiPromises) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f", "\"\x7f\""},
      {"already connected — disconnect first", "\"already connected — disconnect first\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // astral plane passes through
      {"\xe2\x82", R"("\ufffd\ufffd")"},               // truncated
  };
  for (const auto& c : cases) {
    std::string out;
    vesk::json::appendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Plain decimals hold from 1e-6 up to below 1e21; beyond either end an exponent appears. The
// digits are the fewest that read back as the same double, so 0.1 + 0.2 keeps its seventeen
// digits.
TEST(JsonFloat, ShortestFormWithExponentOnlyAtTheEnds) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},          {8e6, "8000000"},  {0.5, "0.5"},     {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},  {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},   {1.25e-10, "1.25e-10"},
      {-2.5, "-2.5"},    {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    vesk::json::appendFloat(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, CompactAndIndentedObjects) {
  vesk::json::Writer c;
  // The largest 64-bit count must come out digit for digit; passing through a double would round
  // it to 18446744073709551616.
  c.beginObject().key("a").string("x").key("n").number(std::uint64_t{18446744073709551615ull})
      .key("b").boolean(false).key("e").beginObject().endObject().endObject();
  EXPECT_EQ(c.str(), R"({"a":"x","n":18446744073709551615,"b":false,"e":{}})");

  // The constructor's text is the indent for one level, so the list items, two levels deep, get
  // four spaces.
  vesk::json::Writer i("  ");
  i.beginObject().key("server").string("vpn").key("list").beginArray().number(1).number(2).endArray().endObject();
  EXPECT_EQ(i.str(), "{\n  \"server\": \"vpn\",\n  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(Snapshot, FreshManagerIsTheDisconnectedObject) {
  auto m = vesk::vpn::Manager::NewWithoutMonitor();
  EXPECT_EQ(m->Snapshot().toJSON(),
            R"({"state":"disconnected","server":"","username":"","ip":"","error":"","errorCode":"","since":0,"uptime":0,)"
            R"("downBps":0,"upBps":0,"rxBytes":0,"txBytes":0,"latencyMs":0,"reconnecting":false})");
}

TEST(Snapshot, UptimeFollowsTheMonotonicClockAndTruncates) {
  using namespace std::chrono;
  vesk::vpn::Snapshot s;
  s.State = vesk::vpn::State::kConnected;
  // The wall clock says long ago, the monotonic clock 59.9 s: uptime must
  // come from the monotonic reading.
  const auto now = steady_clock::now();
  // Both values are cut, not rounded: 1700000000.9 s becomes 1700000000 and 59.9 s becomes 59. The
  // same now is used for the start and the reading, so the time the test itself takes cannot shift
  // the result.
  s.setTimes({system_clock::from_time_t(1700000000) + milliseconds(900), now - milliseconds(59900), true}, now);
  EXPECT_EQ(s.Since, 1700000000);
  EXPECT_EQ(s.Uptime, 59);
  s.DownBps = 1.5;
  s.UpBps = 8e6;
  s.RxBytes = 10;
  s.TxBytes = 20;
  s.LatencyMs = 0.883;
  EXPECT_EQ(s.toJSON(), R"({"state":"connected","server":"","username":"","ip":"","error":"","errorCode":"",)"
                        R"("since":1700000000,"uptime":59,"downBps":1.5,"upBps":8000000,"rxBytes":10,"txBytes":20,"latencyMs":0.883,)"
                        R"("reconnecting":false})");
}

}  // namespace
