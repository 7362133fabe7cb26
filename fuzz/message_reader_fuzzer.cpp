// What a node sends on a stream: the same bytes fed in random chunks or in one piece must frame
// and classify alike; every reply the agent writes back is valid JSON in the error-response form;
// a fatal result stops the reader. One WebSocket message and the HTTP answer reader
// (parseRpcAnswer) run on the same bytes, the latter checked against Boost.JSON's own reading.

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "rpc/json_reader.hpp"
#include "rpc/message_reader.hpp"
#include "rpc/rpc_answer.hpp"
#include "types/text.hpp"

namespace {

namespace json = boost::json;
using nodeagent::MessageReader;
using nodeagent::RpcAnswer;

// What the reader gave: answers in order with the replies and the fatal text.
struct ReaderOutput {
  std::vector<std::pair<std::string, RpcAnswer>> answers;
  std::vector<std::string> replies;
  std::optional<std::string> fatal;
};

nodeagent::AnswerHandler collect(ReaderOutput& out) {
  return [&out](std::string_view id, RpcAnswer answer) {
    out.answers.emplace_back(std::string(id), std::move(answer));
  };
}

void take(ReaderOutput& to, nodeagent::ReaderOutput& from) {
  for (auto& reply : from.replies) to.replies.push_back(std::move(reply));
  if (from.fatal) to.fatal = std::move(from.fatal);
}

std::size_t replyBytes(const ReaderOutput& out) {
  std::size_t bytes = 0;
  for (const std::string& reply : out.replies) bytes += reply.size() + 1;
  return bytes;
}

json::parse_options nodeOptions() {
  json::parse_options options;
  options.max_depth = 10000;
  options.allow_invalid_utf8 = true;
  return options;
}

std::string describe(const ReaderOutput& out) {
  std::string text;
  for (const auto& [id, answer] : out.answers) {
    text += "answer " + fuzz::show(id) + " {";
    for (std::size_t k = 0; k < RpcAnswer::kNames.size(); ++k)
      if (answer.members[k])
        text += fuzz::show(RpcAnswer::kNames[k]) + ":" + fuzz::show(*answer.members[k]) + " ";
    text += "}\n";
  }
  for (const std::string& reply : out.replies) text += "reply " + fuzz::show(reply) + "\n";
  if (out.fatal) text += "fatal " + fuzz::show(*out.fatal) + "\n";
  return text;
}

// Boost.JSON words and places a syntax error by the path its parser took, and that depends on
// how much of the value one write held: a bad literal ("trux") or escape is reported at its first
// byte or at the bad one, a lone "\uDFF2" as an illegal leading or trailing surrogate. So two
// chunkings must fail at the same value, with a syntax message each; its words may differ.
bool sameSyntaxText(const std::string& a, const std::string& b) {
  static constexpr std::string_view kAt = "invalid JSON at offset ";
  const std::size_t pa = a.find(kAt), pb = b.find(kAt);
  if (pa == std::string::npos || pa != pb) return a == b;
  return a.compare(0, pa, b, 0, pb) == 0;
}

bool same(const ReaderOutput& a, const ReaderOutput& b) {
  if (a.replies.size() != b.replies.size() || a.fatal.has_value() != b.fatal.has_value() ||
      (a.fatal && !sameSyntaxText(*a.fatal, *b.fatal)) || a.answers.size() != b.answers.size())
    return false;
  for (std::size_t i = 0; i < a.replies.size(); ++i)
    if (!sameSyntaxText(a.replies[i], b.replies[i])) return false;
  for (std::size_t i = 0; i < a.answers.size(); ++i) {
    if (a.answers[i].first != b.answers[i].first ||
        a.answers[i].second.members != b.answers[i].second.members)
      return false;
  }
  return true;
}

// Replies go to the node as they are: each must be strict JSON (valid UTF-8 included) of the form
// {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":TEXT}}.
void checkReplies(const ReaderOutput& out) {
  for (std::size_t i = 0; i < out.replies.size(); ++i) {
    const std::string& reply = out.replies[i];
    json::error_code ec;
    const json::value v = json::parse(reply, ec);
    FUZZ_CHECK(!ec, "reply is not JSON (" + ec.message() + "): " + fuzz::show(reply));
    FUZZ_CHECK(v.is_object() && v.get_object().size() == 3, fuzz::show(reply));
    const json::object& o = v.get_object();
    auto it = o.begin();
    FUZZ_CHECK(it->key() == "jsonrpc" && it->value() == "2.0", fuzz::show(reply));
    ++it;
    FUZZ_CHECK(it->key() == "id" && !it->value().is_object() && !it->value().is_array(),
               fuzz::show(reply));
    ++it;
    FUZZ_CHECK(it->key() == "error" && it->value().is_object(), fuzz::show(reply));
    const json::object& error = it->value().get_object();
    FUZZ_CHECK(error.size() == 2 && error.begin()->key() == "code" && error.contains("message") &&
                   error.at("message").is_string(),
               fuzz::show(reply));
    const json::value& code = error.at("code");
    FUZZ_CHECK(code == -32700 || code == -32600 || code == -32601, fuzz::show(reply));
    if (code == -32700) {
      FUZZ_CHECK(out.fatal && i + 1 == out.replies.size(),
                 "a parse-error reply must be the last before the stream closes");
      FUZZ_CHECK(error.at("message").get_string() == *out.fatal, fuzz::show(reply));
    }
  }
  for (const auto& [id, answer] : out.answers) {
    json::error_code ec;
    const json::value v = json::parse(id, ec, {}, nodeOptions());
    FUZZ_CHECK(!ec && !v.is_object() && !v.is_array(), "answer id " + fuzz::show(id));
    const std::string* version = answer.find("jsonrpc");
    FUZZ_CHECK(
        version && nodeagent::decodeJsonString(*version) == std::optional<std::string>("2.0"),
        "answer without version 2.0");
    FUZZ_CHECK(!answer.find("method") && (answer.find("result") || answer.find("error")),
               "answer members");
  }
}

// parseRpcAnswer against Boost.JSON's reading of the first value.
void checkRpcObject(std::string_view text) {
  const nodeagent::Result<nodeagent::RpcAnswer> got = nodeagent::parseRpcAnswer(text);

  json::stream_parser parser({}, nodeOptions());
  json::error_code ec;
  std::size_t start = 0;
  while (start < text.size() && nodeagent::isJsonSpace(text[start])) ++start;
  if (start == text.size()) {
    FUZZ_CHECK(!got && got.error() == "EOF",
               "blank text: " + (got ? std::string("ok") : got.error()));
    return;
  }
  const std::size_t used = parser.write_some(text.data() + start, text.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    FUZZ_CHECK(!got,
               "accepted what Boost.JSON refuses (" + ec.message() + "): " + fuzz::show(text));
    return;
  }
  const json::value value = parser.release();
  if (!value.is_object()) {
    FUZZ_CHECK(!got && got.error().rfind("cannot decode ", 0) == 0,
               "non-object: " + (got ? std::string("ok") : got.error()));
    // A batch: its elements as the reader splits them, against Boost.JSON's.
    if (value.is_array()) {
      const std::string_view raw = nodeagent::trimJsonSpace(text.substr(start, used));
      std::vector<std::string_view> elements;
      std::size_t pos = 0;
      while (auto element = nodeagent::nextJsonElement(raw, pos)) elements.push_back(*element);
      const json::array& want = value.get_array();
      FUZZ_CHECK(elements.size() == want.size(), "batch split: " + fuzz::show(raw));
      for (std::size_t i = 0; i < elements.size(); ++i) {
        json::error_code elementEc;
        const json::value element = json::parse(elements[i], elementEc, {}, nodeOptions());
        FUZZ_CHECK(!elementEc && element == want[i],
                   "batch element " + fuzz::show(elements[i]) + " of " + fuzz::show(raw));
      }
    }
    return;
  }
  FUZZ_CHECK(got.ok(), "refused an object (" + got.error() + "): " + fuzz::show(text));
  const json::object& object = value.get_object();
  // Exactly the members the agent reads are kept, each as Boost.JSON reads it.
  for (std::size_t k = 0; k < RpcAnswer::kNames.size(); ++k) {
    const std::string name(RpcAnswer::kNames[k]);
    const auto it = object.find(name);
    const std::optional<std::string>& raw = got->members[k];
    FUZZ_CHECK(raw.has_value() == (it != object.end()),
               "member " + fuzz::show(name) + " in " + fuzz::show(text));
    if (!raw) continue;
    json::error_code memberEc;
    const json::value member = json::parse(*raw, memberEc, {}, nodeOptions());
    FUZZ_CHECK(
        !memberEc && member == it->value(),
        "member " + fuzz::show(name) + " raw " + fuzz::show(*raw) + " in " + fuzz::show(text));
    if (member.is_string()) {
      const std::optional<std::string> decoded = nodeagent::decodeJsonString(*raw);
      const json::string& want = member.get_string();
      FUZZ_CHECK(decoded && *decoded == std::string_view(want.data(), want.size()),
                 "string member " + fuzz::show(*raw));
      const std::optional<std::string> cut = nodeagent::decodeJsonStringShortened(*raw, 16);
      FUZZ_CHECK(cut && *cut == nodeagent::shortened(*decoded, 16),
                 "cut string member " + fuzz::show(*raw));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t capChoice = in.byte();
  std::uint32_t seed = in.raw<std::uint32_t>();
  const std::string_view stream = in.rest();
  // Mostly a cap beyond the input, where chunking must change nothing; sometimes a tiny one.
  const std::size_t cap = capChoice < 192 ? std::size_t{1} << 24 : std::size_t{capChoice} - 191;

  // Each feed is repeated until the reader has taken every byte, as a transport does after
  // writing the replies; one feed never returns far more than its share of replies.
  auto feedAll = [](MessageReader& reader, std::string_view bytes, ReaderOutput& into) {
    while (!bytes.empty()) {
      nodeagent::ReaderOutput step;
      const std::size_t taken = reader.feed(bytes, step);
      FUZZ_CHECK(taken > 0 && taken <= bytes.size(), "a feed took " + std::to_string(taken));
      FUZZ_CHECK(!into.fatal || (step.replies.empty() && !step.fatal),
                 "the reader went on after a fatal result");
      std::size_t bytesOut = 0;
      for (const std::string& reply : step.replies) bytesOut += reply.size() + 1;
      FUZZ_CHECK(bytesOut <= nodeagent::kRepliesPerFeed + nodeagent::kReplyBudget,
                 "one feed built too many replies");
      take(into, step);
      bytes.remove_prefix(taken);
    }
  };

  ReaderOutput whole;
  {
    MessageReader reader(cap, collect(whole));
    feedAll(reader, stream, whole);
  }
  checkReplies(whole);

  ReaderOutput chunked;
  {
    MessageReader reader(cap, collect(chunked));
    std::size_t pos = 0;
    while (pos < stream.size()) {
      seed = seed * 1664525u + 1013904223u;
      std::size_t length = 1 + (seed >> 24) % 16;
      if ((seed >> 8) % 8 == 0) length = 1 + (seed >> 11) % 512;
      if (length > stream.size() - pos) length = stream.size() - pos;
      const std::size_t answersBefore = chunked.answers.size();
      const bool fatalBefore = chunked.fatal.has_value();
      feedAll(reader, stream.substr(pos, length), chunked);
      FUZZ_CHECK(!fatalBefore || chunked.answers.size() == answersBefore,
                 "the reader went on after a fatal result");
      pos += length;
    }
  }
  FUZZ_CHECK(same(whole, chunked), "chunking changed the outcome on " + fuzz::show(stream) +
                                       "\nwhole:\n" + describe(whole) + "chunked:\n" +
                                       describe(chunked));

  ReaderOutput message;
  {
    MessageReader reader(cap, collect(message));
    nodeagent::ReaderOutput out;
    reader.readMessage(stream, out);
    take(message, out);
  }
  checkReplies(message);
  FUZZ_CHECK(replyBytes(message) <= nodeagent::kReplyBudget + 1024,
             "replies to one message beyond the budget");

  checkRpcObject(stream);
  return 0;
}
