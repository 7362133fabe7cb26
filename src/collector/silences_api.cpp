/*
 * Answers the silence endpoints in the shapes of Alertmanager's API: list, create or change, read
 * one, expire, and a status answer. A silence request is first checked for what needs no store, on
 * the calling thread; the rest runs on the work queue, where it reads the stored silences, takes
 * the time from the store's clock, saves if something changes, records the change and responds.
 * Each path through a handler must respond once, so every early answer returns at once. The status
 * answer needs no store and is given directly.
 */
#include "collector/silences_api.hpp"

#include <array>
#include <random>
#include <utility>

#include "alerts/silence.hpp"
#include "alerts/silence_json.hpp"
#include "alerts/silence_set.hpp"
#include "collector/changes.hpp"
#include "types/json_writer.hpp"
#include "types/log.hpp"
#include "types/text.hpp"

namespace nodeagent::collector {
namespace {

using silences::ApiRefusal;
using silences::Silence;

HttpResponse json(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = kJson;
  r.body = std::move(body);
  // What a silence's state is depends on the time of the request, so no cache may keep an answer.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

HttpResponse refused(const ApiRefusal& refusal) {
  return json(static_cast<unsigned>(refusal.status), refusal.body);
}

HttpResponse empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  // With no body there is no type to declare.
  r.contentType.clear();
  return r;
}

// The stored silences as values; a row that does not read is logged and left out.
Result<std::vector<Silence>> storedSilences(store::ReportStore& store) {
  auto rows = store.silences();
  if (!rows) return Error{rows.error()};
  std::vector<Silence> out;
  out.reserve(rows->size());
  for (const store::StoredSilence& row : *rows) {
    Result<Silence> s = silences::fromStored(row);
    if (!s) {
      // For the callers the row is then absent: a lookup of its id ends in a 404, and it does not
      // count towards the cap on silences in force.
      logLine("Silence left out: " + s.error());
      continue;
    }
    out.push_back(std::move(*s));
  }
  return out;
}

// The result points into ALL, so the vector must stay alive and unchanged while it is used; null
// when no id is equal.
const Silence* findSilence(const std::vector<Silence>& all, std::string_view id) {
  for (const Silence& s : all)
    if (s.id == id) return &s;
  return nullptr;
}

std::string newSilenceId() {
  std::random_device random;
  std::array<std::uint8_t, 16> bytes{};
  // Four draws of 32 bits fill the 16 bytes, the low byte first: a word 0x11223344 drawn at i = 4
  // sets bytes 4 to 7 to 44, 33, 22, 11.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const unsigned word = random();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return silences::silenceIdFrom(bytes);
}

// Whether TEXT is a UUID as Alertmanager's path parameter takes it.
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12. The version and variant
    // digits are not looked at.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// TEXT as the inside of a JSON string.
std::string jsonEscapedText(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  // Drops the quotes that appendJsonString puts around the text, so that the result can stand in
  // the middle of a message written by hand.
  return out.substr(1, out.size() - 2);
}

bool isJsonContentType(std::string_view type) {
  // Cuts off parameters, so "application/json; charset=utf-8" passes. An empty type is not equal
  // and gets the 415.
  const std::string_view media = type.substr(0, type.find(';'));
  return equalsIgnoringAsciiCase(trimSpace(media), "application/json");
}

std::string matchersText(const Silence& s) {
  std::string out = "{";
  for (std::size_t i = 0; i < s.matchers.size(); ++i) {
    if (i > 0) out += ", ";
    out += silences::matcherText(s.matchers[i]);
  }
  return out + "}";
}

std::string timeText(Nanos t) {
  std::string out;
  appendJsonTimeOrNull(out, t);
  // A written time loses its quotes here; a null has none and stays as the word null.
  if (out.size() >= 2 && out.front() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

// Runs BODY on the work threads, or answers 503.
template <class Body>
void onWorkThreads(Services& s, const Respond& respond, Body&& body) {
  // RESPOND is used here only when the queue refuses the body; an accepted body answers through
  // its own copy, so there is one answer either way.
  if (!s.work.submit(std::forward<Body>(body))) {
    s.counters.refusedRequest(Refusal::QueriesBusy);
    respond(text(503, "too many store calls waiting\n"));
  }
}

void listSilences(Services& s, const Target& target, Respond respond) {
  std::vector<std::string> filters;
  // The filter parameter may be repeated, and other parameters are ignored.
  for (const auto& [key, value] : target.query)
    if (key == "filter") filters.push_back(value);
  // Compiled before queueing, so a bad filter gets its 400 without taking a place among the store
  // calls.
  auto compiled = silences::parseFilters(filters);
  if (!compiled) return respond(refused(silences::refusal(400, compiled.error())));
  onWorkThreads(s, respond, [&s, filters = std::move(*compiled), respond]() {
    auto all = storedSilences(s.store);
    if (!all) {
      logLine("Store read failed: " + all.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    // One reading of the clock serves both the sorting and the states shown, so a silence that
    // ends meanwhile cannot be sorted as one state and shown as another.
    const Nanos now = s.clock.now();
    std::vector<Silence> shown;
    for (Silence& silence : *all)
      if (silences::passesFilter(silence, filters)) shown.push_back(std::move(silence));
    silences::sortForListing(shown, now);
    respond(json(200, silences::gettableSilences(shown, now)));
  });
}

void postSilence(Services& s, HttpRequest request, Respond respond) {
  if (auto no = refuseChange(s.config, request)) return respond(text(no->status, no->text));
  if (!isJsonContentType(request.contentType))
    return respond(json(415, "{\"code\":415,\"message\":\"unsupported media type " +
                                 jsonEscapedText(quote(shortened(request.contentType, 128))) +
                                 ", only [application/json] are allowed\"}"));
  auto parsed = silences::parsePostableSilence(request.body);
  if (auto* no = std::get_if<ApiRefusal>(&parsed)) return respond(refused(*no));
  // The request moves along because recordChange needs it after the save. The closure is mutable
  // so that the posted silence can be moved into the plan.
  onWorkThreads(
      s, respond,
      [&s, request = std::move(request),
       posted = std::get<silences::PostedSilence>(std::move(parsed)), respond]() mutable {
        auto all = storedSilences(s.store);
        if (!all) {
          logLine("Store read failed: " + all.error());
          return respond(text(503, "the store cannot be read now\n"));
        }
        const Nanos now = s.clock.now();
        const Silence* previous = nullptr;
        // An id in the post means a change to a stored silence, so an unknown one is refused and
        // not created. Without an id, previous stays null.
        if (posted.id) {
          previous = findSilence(*all, *posted.id);
          if (!previous) return respond(refused(silences::refusal(404, "silence not found")));
        }
        auto plan = silences::planPost(std::move(posted.silence), previous, now, newSilenceId());
        if (!plan) return respond(refused(silences::refusal(400, plan.error())));
        // Only a plan that creates is held to the cap, so a stored silence can still be changed
        // when the cap is reached. Pending silences count as well as active ones, and the count is
        // taken from the rows as they were read, before this plan is saved.
        if (plan->created) {
          std::size_t inForce = 0;
          for (const Silence& other : *all)
            if (silences::silenceState(other, now) != silences::SilenceState::expired) ++inForce;
          if (inForce >= kMaxSilencesInForce)
            return respond(refused(silences::refusal(429, "too many silences in force (" +
                                                              std::to_string(kMaxSilencesInForce) +
                                                              "): expire some first")));
        }
        // A replaced silence, already ended, and its successor go to the store in one call, so one
        // result decides the answer for both.
        std::vector<store::StoredSilence> rows;
        if (plan->expire) rows.push_back(silences::toStored(*plan->expire));
        rows.push_back(silences::toStored(plan->store));
        if (auto saved = s.store.saveSilences(rows); !saved) {
          logLine("Store write failed: " + saved.error());
          return respond(text(503, "the store cannot be written now\n"));
        }
        const Silence& stored = plan->store;
        // Comes after the save, so a write that failed is not recorded as a change. The poster's
        // comment is cut to 256 and quoted before it goes into the line.
        recordChange(
            s.config, s.counters, request, Change::Silence,
            std::string(plan->created ? "silenced " : "changed silence " + stored.id + ": ") +
                matchersText(stored) + " from " + timeText(stored.startsAt) + " to " +
                timeText(stored.endsAt) +
                (plan->created ? " (silence " + stored.id + ")" : std::string()) +
                (plan->expire ? ", replacing silence " + plan->expire->id : std::string()) + ": " +
                quote(shortened(stored.comment, 256)));
        respond(json(200, silences::postedSilenceAnswer(stored.id)));
      });
}

}  // namespace

void silencesResource(Services& s, HttpRequest request, const Target& target, Respond respond) {
  if (request.method == "POST") return postSilence(s, std::move(request), std::move(respond));
  // The route table lets only GET, HEAD and POST through to here, so whatever is not a POST is a
  // read.
  listSilences(s, target, std::move(respond));
}

void silenceResource(Services& s, HttpRequest request, const Target& target, Respond respond) {
  // The id is quoted and then escaped for JSON, so a quote or backslash in the path cannot end the
  // message string early.
  if (!isUuid(target.id))
    return respond(
        json(422, "{\"code\":601,\"message\":\"silenceID in path must be of type uuid: " +
                      jsonEscapedText(quote(target.id)) + "\"}"));
  const bool expire = request.method == "DELETE";
  // Only a DELETE changes something, so a read is not put through refuseChange.
  if (expire) {
    if (auto no = refuseChange(s.config, request)) return respond(text(no->status, no->text));
  }
  // The id is copied because target belongs to the caller and may be gone when the work thread
  // runs this.
  onWorkThreads(s, respond, [&s, request = std::move(request), id = target.id, expire, respond]() {
    auto all = storedSilences(s.store);
    if (!all) {
      logLine("Store read failed: " + all.error());
      return respond(text(503, "the store cannot be read now\n"));
    }
    const Silence* found = findSilence(*all, id);
    const Nanos now = s.clock.now();
    if (!expire) {
      // A read of an unknown id gets a 404 without a body, while a DELETE of one gets a 404 with a
      // refusal's body.
      if (!found) return respond(empty(404));
      std::string body;
      silences::appendGettableSilence(body, *found, now);
      return respond(json(200, std::move(body)));
    }
    if (!found) return respond(refused(silences::refusal(404, "silence not found")));
    // Expiring an expired silence changes nothing, and is no error (as in Alertmanager).
    if (auto ended = silences::expiredAt(*found, now)) {
      const std::vector<store::StoredSilence> rows{silences::toStored(*ended)};
      if (auto saved = s.store.saveSilences(rows); !saved) {
        logLine("Store write failed: " + saved.error());
        return respond(text(503, "the store cannot be written now\n"));
      }
      recordChange(s.config, s.counters, request, Change::Expire,
                   "expired silence " + id + " of " + matchersText(*found));
    }
    // Reached after a saved expiry and also when there was nothing left to end, so a repeated
    // DELETE gets the same 200 without a second write or record.
    respond(empty(200));
  });
}

void alertmanagerStatus(Services& s, HttpRequest, const Target&, Respond respond) {
  std::string body =
      "{\"cluster\":{\"peers\":[],\"status\":\"disabled\"},\"config\":{\"original\":\"\"},"
      "\"uptime\":";
  // Brings its own quotes, or writes null, so the text before it ends right at the colon.
  appendJsonTimeOrNull(body, s.startedAt);
  // The version is pasted in without escaping, so the constant must hold no quote or backslash.
  body +=
      ",\"versionInfo\":{\"branch\":\"node-collector\",\"buildDate\":\"\",\"buildUser\":\"\","
      "\"goVersion\":\"\",\"revision\":\"node-collector\",\"version\":\"" +
      std::string(kAlertmanagerApiVersion) + "\"}}";
  respond(json(200, std::move(body)));
}

}  // namespace nodeagent::collector
