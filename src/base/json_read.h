// Reading JSON request bodies the way the page and older clients expect:
// the first value counts and whatever follows it is ignored; member names
// match exactly or without regard to letter case, the last match winning.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace vesk::json {

using Value = nlohmann::ordered_json;

// Decodes the first JSON value of text. Empty, malformed or incomplete
// input is an error.
Result<Value> decodeFirst(std::string_view text);

// Reads the text member `name` of obj into out. A missing member or null
// leaves out alone; a member of another kind is an error. A non-object obj
// is an error unless it is null.
Status textMember(const Value& obj, std::string_view name, std::string& out);
Status textMember(const Value& obj, std::string_view name, SecretBytes& out);

// Wipes every text value inside v before v goes away: for a decoded
// request that carried a password or a code. Member names stay.
void wipeTexts(Value& v);

}  // namespace vesk::json
