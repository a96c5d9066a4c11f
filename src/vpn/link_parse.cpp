/*
 * Splits text into words and reads from it an interface's address and its byte counters. Both
 * readers work on views into the caller's text through fields(), so that text must stay alive
 * until they return; what they return holds no view.
 */
#include "base/number.h"
#include "base/unicode.h"
#include "vpn/link.h"

namespace vesk::vpn {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    auto r = unicode::decode(s.substr(i));
    if (unicode::isSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string inetAddress(std::string_view ifconfigOutput) {
  auto tokens = fields(ifconfigOutput);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == "inet") return std::string(tokens[i + 1]);
  return "";
}

std::optional<counters> parseCounters(std::string_view source, std::string_view iface) {
  while (!source.empty()) {
    auto nl = source.find('\n');
    std::string_view line = source.substr(0, nl);
    source = nl == std::string_view::npos ? std::string_view() : source.substr(nl + 1);
    // One over-long line gives up the whole parse, even if the interface's row would come later.
    if (line.size() > kMaxCounterLine) return std::nullopt;

    auto t = fields(line);
    if (t.size() < 8 || t[0] != iface || t[2].size() < 6 || !t[2].starts_with("<Link#")) continue;
    // Counted from the end, so a column missing before the counters does no harm: 11 words give
    // indexes 6 and 9, 10 words give 5 and 8.
    auto rx = number::parseUint(t[t.size() - 5]);
    auto tx = number::parseUint(t[t.size() - 2]);
    if (!rx || !tx) return std::nullopt;
    return counters{*rx, *tx, TimePoint::now()};
  }
  return std::nullopt;
}

}  // namespace vesk::vpn
