// Why a session ended in "error", as a stable code beside the reason's
// text: the text is for people and may be worded anew, the code is what
// programs (the page's hints) choose by.
#pragma once

#include <deque>
#include <string>
#include <string_view>

namespace vesk::vpn {

// The code of a failure read from the session child's last lines (the
// failure's own text among them or not): what openconnect, sudo and the
// tunnel device said. "session_failed" when none of them tells more.
std::string_view failureCode(std::string_view failure, const std::deque<std::string>& lines);

// The codes pkexec's own refusals get; see pkexecFailure.
inline constexpr std::string_view kPolkitDismissed = "polkit_dismissed";
inline constexpr std::string_view kPolkitNoAgent = "polkit_no_agent";
inline constexpr std::string_view kPolkitRefused = "polkit_refused";

}  // namespace vesk::vpn
