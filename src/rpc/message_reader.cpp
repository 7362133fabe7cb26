#include "rpc/message_reader.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <exception>

#include "rpc/json_reader.hpp"
#include "types/json_writer.hpp"

namespace nodeagent {
namespace {

constexpr int kParseErrorCode = -32700;
constexpr int kInvalidRequestCode = -32600;
constexpr int kMethodNotFoundCode = -32601;

// The id goes back as the node wrote it, but a reply must be valid JSON whatever the node sent:
// a string id holding bytes that are not UTF-8 is written again with each such byte as U+FFFD.
void appendReplyId(std::string& reply, std::string_view idRaw) {
  boost::json::error_code ec;
  boost::json::parse(boost::json::string_view(idRaw.data(), idRaw.size()), ec);
  std::optional<std::string> text = ec ? decodeJsonString(idRaw) : std::nullopt;
  if (text)
    appendJsonString(reply, *text);
  else
    reply += idRaw;
}

// The members that tell a message's kind.
constexpr std::array<std::string_view, 6> kMessageMembers = {"jsonrpc", "id",     "method",
                                                             "params",  "result", "error"};
enum MessageMember { kVersion, kId, kMethod, kParams, kResult, kError };

// The bytes of a reply besides its id and message: {"jsonrpc":"2.0","id":,"error":{"code":
// -32601,"message":""}} and the line feed.
constexpr std::size_t kReplyFrame = 61;
constexpr std::string_view kMethodNotFoundText = "the method  does not exist/is not available";

// Classifies one value: hands answers on at once and builds the replies within the value's
// budget.
class ValueReader {
 public:
  ValueReader(const AnswerHandler& onAnswer, ReaderOutput& out) : onAnswer_(onAnswer), out_(out) {}

  void read(std::string_view value) {
    if (value.front() != '[') {
      readMessage(value);
      return;
    }
    std::size_t pos = 0;
    bool empty = true;
    while (!out_.fatal) {
      std::optional<std::string_view> element = nextJsonElement(value, pos);
      if (!element) break;
      empty = false;
      readMessage(*element);
    }
    if (empty) reply("null", kInvalidRequestCode, "invalid request");
  }

  std::size_t replyBytes() const { return kReplyBudget - left_; }

 private:
  void readMessage(std::string_view raw) {
    if (raw.empty() || raw.front() != '{') {
      reply("null", kInvalidRequestCode, "invalid request");
      return;
    }
    std::array<std::optional<std::string_view>, kMessageMembers.size()> m;
    findJsonMembers(raw, kMessageMembers, m);
    const bool isV2 = m[kVersion] && isJsonString(*m[kVersion], "2.0");
    const bool hasUsableId = m[kId] && usableId(*m[kId]);

    if (isV2 && hasUsableId && !m[kMethod] && !m[kParams] && (m[kResult] || m[kError])) {
      RpcAnswer answer;
      for (std::size_t k = 0; k < RpcAnswer::kNames.size(); ++k) {
        for (std::size_t j = 0; j < kMessageMembers.size(); ++j) {
          if (kMessageMembers[j] == RpcAnswer::kNames[k] && m[j]) answer.members[k].emplace(*m[j]);
        }
      }
      onAnswer_(*m[kId], std::move(answer));
      return;
    }
    // A method that is not a string names nothing the agent could report, so the message is
    // treated as malformed.
    const bool namesMethod = m[kMethod] && !m[kMethod]->empty() && m[kMethod]->front() == '"';
    if (isV2 && namesMethod) {
      if (hasUsableId) {
        // The reply names the method whole: a name too long for the budget is not even decoded.
        if (!affordable(kReplyFrame + kMethodNotFoundText.size() + m[kMethod]->size() +
                        m[kId]->size()))
          return;
        reply(*m[kId], kMethodNotFoundCode,
              "the method " + decodeJsonString(*m[kMethod]).value_or("") +
                  " does not exist/is not available");
      }
      if (hasUsableId || !m[kId]) return;  // a notification gets no reply
    }
    reply(hasUsableId ? *m[kId] : "null", kInvalidRequestCode, "invalid request");
  }

  // Whether a reply of LEAST bytes (line feed included) still fits the budget; when not, the value
  // has spent it and the stream is to be closed.
  bool affordable(std::size_t least) {
    if (out_.fatal) return false;
    if (least <= left_) return true;
    out_.fatal =
        "error replies to a node message exceed " + std::to_string(kReplyBudget) + " bytes";
    return false;
  }

  void reply(std::string_view idRaw, int code, std::string_view message) {
    // An id or a method name longer than what is left is refused before it is decoded, escaped
    // and copied (which may take six times its size): what a reply may cost stays a small
    // multiple of the budget.
    if (!affordable(kReplyFrame + message.size() + idRaw.size())) return;
    std::string text = R"({"jsonrpc":"2.0","id":)";
    appendReplyId(text, idRaw);
    text += R"(,"error":{"code":)";
    text += std::to_string(code);
    text += R"(,"message":)";
    appendJsonString(text, message);
    text += "}}";
    if (!affordable(text.size() + 1)) return;
    left_ -= text.size() + 1;
    out_.replies.push_back(std::move(text));
  }

  // An id the agent can match or echo: anything but an object or a list.
  static bool usableId(std::string_view raw) {
    return !raw.empty() && raw.front() != '{' && raw.front() != '[';
  }

  const AnswerHandler& onAnswer_;
  ReaderOutput& out_;
  std::size_t left_ = kReplyBudget;
};

void rejectInvalid(std::size_t offset, std::string_view reason, ReaderOutput& out) {
  std::string message = jsonSyntaxMessage(offset, reason);
  out.replies.push_back(R"({"jsonrpc":"2.0","id":null,"error":{"code":)" +
                        std::to_string(kParseErrorCode) + R"(,"message":)");
  appendJsonString(out.replies.back(), message);
  out.replies.back() += "}}";
  out.fatal = std::move(message);
}

}  // namespace

// Room kept between values; a value that needed more gives its buffer back.
constexpr std::size_t kKeptPending = 1024 * 1024;

struct MessageReader::Impl {
  Impl(std::size_t cap, AnswerHandler handler) : maxValueBytes(cap), onAnswer(std::move(handler)) {}

  std::size_t maxValueBytes;
  AnswerHandler onAnswer;
  JsonFramer framer;
  std::string pending;  // bytes of the value begun in an earlier feed
  bool closed = false;

  std::size_t feed(std::string_view bytes, ReaderOutput& out) {
    const std::size_t total = bytes.size();
    std::size_t replyBytes = 0;
    while (!bytes.empty() && !closed) {
      if (pending.empty()) {
        std::size_t start = 0;
        while (start < bytes.size() && isJsonSpace(bytes[start])) ++start;
        bytes.remove_prefix(start);
        if (bytes.empty()) break;
      }
      // The parser sees at most one byte past the cap (enough to end a number of exactly the
      // cap's length), so a value that breaks the cap fails alike however the stream is cut.
      const std::size_t room = maxValueBytes - pending.size();
      const std::size_t window = room < bytes.size() ? room + 1 : bytes.size();
      JsonFramer::Step step = framer.write(bytes.substr(0, window), true);
      switch (step.status) {
        case JsonFramer::Status::Invalid:
          rejectInvalid(pending.size() + step.consumed, step.reason, out);
          close();
          return total;
        case JsonFramer::Status::NeedMore:
          if (pending.size() + step.consumed > maxValueBytes) {
            tooLarge(out);
            return total;
          }
          pending.append(bytes.data(), step.consumed);
          break;
        case JsonFramer::Status::Complete: {
          std::string_view value;
          if (pending.empty()) {
            value = trimJsonSpace(bytes.substr(0, step.consumed));
          } else {
            pending.append(bytes.data(), step.consumed);
            value = trimJsonSpace(pending);
          }
          if (value.size() > maxValueBytes) {
            tooLarge(out);
            return total;
          }
          ValueReader reader(onAnswer, out);
          reader.read(value);
          replyBytes += reader.replyBytes();
          pending.clear();
          // One large message must not hold its buffer for the rest of the stream's life.
          if (pending.capacity() > kKeptPending) std::string().swap(pending);
          framer.reset();
          if (out.fatal) {
            close();
            return total;
          }
          break;
        }
      }
      bytes.remove_prefix(step.consumed);
      if (replyBytes >= kRepliesPerFeed) break;
    }
    return closed ? total : total - bytes.size();
  }

  void tooLarge(ReaderOutput& out) {
    out.fatal = "node message exceeds " + std::to_string(maxValueBytes) + " bytes";
    close();
  }

  void close() {
    closed = true;
    std::string().swap(pending);
  }
};

MessageReader::MessageReader(std::size_t maxValueBytes, AnswerHandler onAnswer)
    : impl_(std::make_unique<Impl>(maxValueBytes, std::move(onAnswer))) {}
MessageReader::~MessageReader() = default;
std::size_t MessageReader::heldBytes() const { return impl_->pending.capacity(); }
MessageReader::MessageReader(MessageReader&&) noexcept = default;
MessageReader& MessageReader::operator=(MessageReader&&) noexcept = default;

std::size_t MessageReader::feed(std::string_view bytes, ReaderOutput& out) {
  try {
    return impl_->feed(bytes, out);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the stream can't be followed any further.
    out.fatal = std::string("reading node message: ") + e.what();
    impl_->close();
    return bytes.size();
  }
}

void MessageReader::readMessage(std::string_view message, ReaderOutput& out) {
  try {
    std::size_t start = 0;
    while (start < message.size() && isJsonSpace(message[start])) ++start;
    message.remove_prefix(start);
    JsonFramer framer;
    JsonFramer::Step step = framer.write(message, false);
    if (step.status != JsonFramer::Status::Complete) {
      rejectInvalid(step.consumed, step.reason.empty() ? "incomplete JSON" : step.reason, out);
      return;
    }
    ValueReader(impl_->onAnswer, out).read(trimJsonSpace(message.substr(0, step.consumed)));
  } catch (const std::exception& e) {
    out.fatal = std::string("reading node message: ") + e.what();
  }
}

}  // namespace nodeagent
