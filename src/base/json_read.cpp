#include "base/json_read.h"

#include "base/secret.h"
#include "base/unicode.h"

namespace vesk::json {

Result<Value> decodeFirst(std::string_view text) {
  Value result;
  try {
    nlohmann::detail::json_sax_dom_parser<Value> sax(result, false);
    bool ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                               /*strict=*/false);
    if (!ok || sax.is_errored() || result.is_discarded()) return fail("invalid JSON");
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
  return result;
}

namespace {

// Assigns from the document's own text, so no temporary copy is made (for
// a secret, none is left behind unwiped).
template <class Text>
Status readText(const Value& obj, std::string_view name, Text& out) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return fail("not a JSON object");
  for (const auto& [key, v] : obj.items()) {
    if (key != name && !unicode::equalFold(key, name)) continue;
    if (v.is_null()) continue;
    if (!v.is_string()) return fail("member " + std::string(name) + " is not a text");
    out = std::string_view(v.template get_ref<const std::string&>());
  }
  return {};
}

}  // namespace

Status textMember(const Value& obj, std::string_view name, std::string& out) { return readText(obj, name, out); }

Status textMember(const Value& obj, std::string_view name, SecretBytes& out) { return readText(obj, name, out); }

void wipeTexts(Value& v) {
  // A walk with a stack of its own: a body may nest as deep as its length
  // allows, far deeper than a thread's stack would take in recursion.
  std::vector<Value*> todo{&v};
  while (!todo.empty()) {
    Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_string()) {
      wipe(cur->get_ref<std::string&>());
    } else if (cur->is_structured()) {
      for (auto& e : *cur) todo.push_back(&e);
    }
  }
}

}  // namespace vesk::json
