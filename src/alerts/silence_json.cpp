/*
 * Translates between silences and the JSON of Alertmanager's API, and builds the bodies of
 * refusals. A posted body goes through checks of shape and type in parsePostableSilence, where the
 * first failure returns a ready ApiRefusal; how the times relate and whether the matchers compile
 * is left to planPost. On the way out, gettableSilences writes each silence with its state at the
 * given now. appendMatchers and parseMatchers share one form, so a change to the writer needs one
 * in the reader.
 */
#include "alerts/silence_json.hpp"

#include <boost/json.hpp>
#include <utility>

#include "types/json_writer.hpp"
#include "types/rfc3339.hpp"

namespace nodeagent::silences {
namespace {

namespace json = boost::json;

// The deepest a PostableSilence nests is 3 (body, matchers, matcher); a little room for members
// it ignores.
constexpr unsigned kMaxDepth = 8;

// go-swagger's codes for a member that is missing, and for too many or too few items.
constexpr int kRequiredCode = 602;
constexpr int kMaxItemsCode = 611;
constexpr int kMinItemsCode = 612;

// The code goes into the body and may differ from the HTTP status: a missing member has status 422
// and the body {"code":602,"message":"..."}.
ApiRefusal swaggerRefusal(int status, int code, std::string_view message) {
  ApiRefusal r{status, "{\"code\":"};
  appendJsonInt(r.body, code);
  r.body += ",\"message\":";
  appendJsonString(r.body, message);
  r.body += '}';
  return r;
}

ApiRefusal unreadable(const std::string& why) {
  return swaggerRefusal(400, 400, "parsing silence body failed, because " + why);
}
ApiRefusal wrong(const std::string& where, std::string_view want) {
  return unreadable(where + ": want " + std::string(want));
}
// An absent member is answered with 422, while one of the wrong type gets 400 through wrong.
ApiRefusal missing(const std::string& where) {
  return swaggerRefusal(422, kRequiredCode, where + " in body is required");
}

// JSON null counts as absent: a null isEqual takes its default, and a null startsAt is refused as
// missing, not as a wrong type.
const json::value* member(const json::object& o, std::string_view key) {
  const auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// A member that must be there, of the type CHECK tests; WHERE names it as go-swagger does.
template <class Check>
std::variant<const json::value*, ApiRefusal> required(const json::object& o, std::string_view key,
                                                      const std::string& where, Check check,
                                                      std::string_view want) {
  // The pointer returned leads into the parsed document, so it holds only as long as that does;
  // parsePostableSilence copies the values out while its v is alive.
  const json::value* v = member(o, key);
  if (!v) return missing(where + std::string(key));
  if (!check(*v)) return wrong(where + std::string(key), want);
  return v;
}

}  // namespace

ApiRefusal refusal(int status, std::string_view message) {
  // The body is a bare JSON string, unlike the object that swaggerRefusal writes.
  ApiRefusal r{status, {}};
  appendJsonString(r.body, message);
  return r;
}

namespace {

// NANOS since the epoch as RFC 3339 in UTC.
void appendTime(std::string& out, Nanos nanos) {
  constexpr Nanos kPerSecond = 1'000'000'000;
  Time t;
  // Division rounds toward zero, so a time before 1970 has to borrow a second: -1 gives second 0
  // and rest -1, turned into second -1 and 999999999 nanoseconds.
  t.unixSeconds = nanos / kPerSecond;
  Nanos rest = nanos % kPerSecond;
  if (rest < 0) {
    rest += kPerSecond;
    --t.unixSeconds;
  }
  t.nanos = static_cast<std::int32_t>(rest);
  if (!appendJsonTime(out, t)) out += "null";  // every year of 64-bit nanoseconds is written
}

}  // namespace

// Checks the id, the matchers, the times and then the texts, and answers with the first fault
// alone. The silence's own id stays empty; a posted id is returned beside it.
std::variant<PostedSilence, ApiRefusal> parsePostableSilence(std::string_view body) {
  // An empty body is answered as a missing one, with 422, before the parser can call it malformed
  // with 400.
  if (body.empty()) return missing("silence");
  json::parse_options options;
  // Nesting deeper than this ends in a parse error and so is answered with 400, like malformed
  // JSON.
  options.max_depth = kMaxDepth;
  json::error_code ec;
  const json::value v = json::parse(body, ec, {}, options);
  if (ec) return unreadable("malformed JSON: " + ec.message());
  if (!v.is_object()) return unreadable("the body must be one JSON object");
  const json::object& o = v.get_object();
  const auto isString = [](const json::value& x) { return x.is_string(); };
  const auto isBool = [](const json::value& x) { return x.is_bool(); };

  PostedSilence posted;
  Silence& s = posted.silence;
  if (const json::value* id = member(o, "id")) {
    if (!id->is_string()) return wrong("id", "a string");
    // An empty id leaves posted.id untouched, the same as no id at all.
    if (!id->get_string().empty()) posted.id = std::string(id->get_string());
  }
  auto matchers = required(
      o, "matchers", "", [](const json::value& x) { return x.is_array(); }, "an array");
  if (auto* r = std::get_if<ApiRefusal>(&matchers)) return std::move(*r);
  const json::array& list = std::get<const json::value*>(matchers)->get_array();
  if (list.empty())
    return swaggerRefusal(422, kMinItemsCode, "matchers in body should have at least 1 items");
  // The count is checked before the items, so an oversized list is refused whatever its items
  // hold.
  if (list.size() > kMaxMatchers)
    return swaggerRefusal(
        422, kMaxItemsCode,
        "matchers in body should have at most " + std::to_string(kMaxMatchers) + " items");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string where = "matchers." + std::to_string(i);
    if (!list[i].is_object()) return wrong(where, "an object");
    const json::object& mo = list[i].get_object();
    auto name = required(mo, "name", where + ".", isString, "a string");
    if (auto* r = std::get_if<ApiRefusal>(&name)) return std::move(*r);
    auto value = required(mo, "value", where + ".", isString, "a string");
    if (auto* r = std::get_if<ApiRefusal>(&value)) return std::move(*r);
    auto isRegex = required(mo, "isRegex", where + ".", isBool, "true or false");
    if (auto* r = std::get_if<ApiRefusal>(&isRegex)) return std::move(*r);
    // The one matcher member that may be left out; the matcher then counts as an equal one.
    bool isEqual = true;
    if (const json::value* e = member(mo, "isEqual")) {
      if (!e->is_bool()) return wrong(where + ".isEqual", "true or false");
      isEqual = e->get_bool();
    }
    s.matchers.push_back(Matcher{std::string(std::get<const json::value*>(name)->get_string()),
                                 std::string(std::get<const json::value*>(value)->get_string()),
                                 std::get<const json::value*>(isRegex)->get_bool(), isEqual});
  }
  // Each key goes with the field it fills, so both times pass the same checks, and a fault in
  // startsAt is reported before one in endsAt.
  for (const auto& [key, field] : {std::pair{"startsAt", &s.startsAt}, {"endsAt", &s.endsAt}}) {
    auto t = required(o, key, "", isString, "an RFC 3339 time");
    if (auto* r = std::get_if<ApiRefusal>(&t)) return std::move(*r);
    const std::optional<Time> parsed = parseRfc3339(std::get<const json::value*>(t)->get_string());
    if (!parsed) return wrong(key, "an RFC 3339 time");
    // The time is well formed by now but may not fit 64-bit nanoseconds since the epoch, as one in
    // the year 3000 doesn't.
    const std::optional<std::int64_t> nanos = unixNanosOf(*parsed);
    if (!nanos) return wrong(key, "a time from 1678 to 2261");
    *field = *nanos;
  }
  for (const auto& [key, field] : {std::pair{"createdBy", &s.createdBy}, {"comment", &s.comment}}) {
    auto t = required(o, key, "", isString, "a string");
    if (auto* r = std::get_if<ApiRefusal>(&t)) return std::move(*r);
    *field = std::string(std::get<const json::value*>(t)->get_string());
  }
  return posted;
}

void appendMatchers(std::string& out, std::span<const Matcher> matchers) {
  out += '[';
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    const Matcher& m = matchers[i];
    if (i > 0) out += ',';
    out += "{\"isEqual\":";
    out += m.isEqual ? "true" : "false";
    out += ",\"isRegex\":";
    out += m.isRegex ? "true" : "false";
    out += ",\"name\":";
    appendJsonString(out, m.name);
    out += ",\"value\":";
    appendJsonString(out, m.value);
    out += '}';
  }
  out += ']';
}

// Stricter than the posted form: all four members must be there, isEqual too, as appendMatchers
// writes them. An empty array gives an empty list, and one bad item refuses the whole text.
Result<std::vector<Matcher>> parseMatchers(std::string_view text) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return makeError("matchers are not a JSON array");
  std::vector<Matcher> out;
  for (const json::value& item : v.get_array()) {
    // Null when the item is no object; the lookups below are then null too, and the item ends in
    // the same error as one that lacks a member.
    const json::object* o = item.if_object();
    const json::value* name = o ? o->if_contains("name") : nullptr;
    const json::value* value = o ? o->if_contains("value") : nullptr;
    const json::value* isRegex = o ? o->if_contains("isRegex") : nullptr;
    const json::value* isEqual = o ? o->if_contains("isEqual") : nullptr;
    if (!name || !name->is_string() || !value || !value->is_string() || !isRegex ||
        !isRegex->is_bool() || !isEqual || !isEqual->is_bool())
      return makeError("a matcher lacks its name, value, isRegex or isEqual");
    out.push_back(Matcher{std::string(name->get_string()), std::string(value->get_string()),
                          isRegex->get_bool(), isEqual->get_bool()});
  }
  return out;
}

void appendGettableSilence(std::string& out, const Silence& s, Nanos now) {
  out += "{\"id\":";
  appendJsonString(out, s.id);
  out += ",\"status\":{\"state\":";
  // The state is worked out for now on each call, so the same silence can be listed as pending
  // once and as active later.
  appendJsonString(out, silenceStateName(silenceState(s, now)));
  out += "},\"updatedAt\":";
  appendTime(out, s.updatedAt);
  out += ",\"comment\":";
  appendJsonString(out, s.comment);
  out += ",\"createdBy\":";
  appendJsonString(out, s.createdBy);
  out += ",\"endsAt\":";
  appendTime(out, s.endsAt);
  out += ",\"matchers\":";
  appendMatchers(out, s.matchers);
  out += ",\"startsAt\":";
  appendTime(out, s.startsAt);
  out += '}';
}

std::string gettableSilences(std::span<const Silence> silences, Nanos now) {
  std::string out = "[";
  for (const Silence& s : silences) {
    // Anything longer than the opening bracket means that a silence has been written already.
    if (out.size() > 1) out += ',';
    appendGettableSilence(out, s, now);
  }
  out += ']';
  return out;
}

std::string postedSilenceAnswer(std::string_view id) {
  std::string out = "{\"silenceID\":";
  appendJsonString(out, id);
  out += '}';
  return out;
}

Result<std::vector<CompiledMatcher>> parseFilters(std::span<const std::string> filters) {
  std::vector<CompiledMatcher> out;
  for (const std::string& f : filters) {
    Result<Matcher> m = parseMatcherText(f);
    if (!m) return makeError(m.error());
    Result<CompiledMatcher> c = CompiledMatcher::compile(*m);
    if (!c) {
      // Alertmanager compiles a filter's expression anchored, and its error shows it so.
      if (m->isRegex && validLabelName(m->name)) {
        // Compiled only for its error text: env=~"(" is tried again as ^(?:()$ and the message
        // comes from that. The label name is known to be valid here, so the fault is looked for in
        // the expression. If this form compiles after all, the first error is returned.
        Result<LabelRegex> anchored = LabelRegex::compile("^(?:" + m->value + ")$");
        if (!anchored) return makeError(anchored.error());
      }
      return makeError(c.error());
    }
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace nodeagent::silences
