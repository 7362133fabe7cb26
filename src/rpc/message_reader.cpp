#include "rpc/message_reader.hpp"

#include <boost/json/parse.hpp>

#include <exception>

#include "types/report_body.hpp"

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

std::string errorReply(std::string_view idRaw, int code, std::string_view message) {
  std::string reply = R"({"jsonrpc":"2.0","id":)";
  appendReplyId(reply, idRaw);
  reply += R"(,"error":{"code":)";
  reply += std::to_string(code);
  reply += R"(,"message":)";
  appendJsonString(reply, message);
  reply += "}}";
  return reply;
}

// An id the agent can match or echo: anything but an object or a list.
bool usableId(const std::string& raw) {
  return !raw.empty() && raw.front() != '{' && raw.front() != '[';
}

void classifyMessage(std::string_view raw, ReaderOutput& out) {
  if (raw.empty() || raw.front() != '{') {
    out.replies.push_back(errorReply("null", kInvalidRequestCode, "invalid request"));
    return;
  }
  RpcAnswer message = readJsonObject(raw);
  const std::string* version = message.find("jsonrpc");
  const std::string* id = message.find("id");
  const std::string* method = message.find("method");
  const bool isV2 = version && decodeJsonString(*version) == std::optional<std::string>("2.0");
  const bool hasUsableId = id && usableId(*id);

  if (isV2 && hasUsableId && !method && !message.find("params") &&
      (message.find("result") || message.find("error"))) {
    std::string idText = *id;
    out.answers.emplace_back(std::move(idText), std::move(message));
    return;
  }
  // A method that is not a string names nothing the agent could report, so the message is
  // treated as malformed.
  std::optional<std::string> methodName = method ? decodeJsonString(*method) : std::nullopt;
  if (isV2 && methodName) {
    if (hasUsableId) {
      out.replies.push_back(errorReply(
          *id, kMethodNotFoundCode, "the method " + *methodName + " does not exist/is not available"));
    }
    if (hasUsableId || !id) return;  // a notification gets no reply
  }
  out.replies.push_back(
      errorReply(hasUsableId ? std::string_view(*id) : "null", kInvalidRequestCode, "invalid request"));
}

void classifyValue(std::string_view value, ReaderOutput& out) {
  if (value.front() != '[') {
    classifyMessage(value, out);
    return;
  }
  std::vector<std::string_view> elements = splitJsonArray(value);
  if (elements.empty()) {
    out.replies.push_back(errorReply("null", kInvalidRequestCode, "invalid request"));
    return;
  }
  for (std::string_view element : elements) classifyMessage(element, out);
}

void rejectInvalid(std::size_t offset, std::string_view reason, ReaderOutput& out) {
  std::string message = jsonSyntaxMessage(offset, reason);
  out.replies.push_back(errorReply("null", kParseErrorCode, message));
  out.fatal = std::move(message);
}

}  // namespace

// Room kept between values; a value that needed more gives its buffer back.
constexpr std::size_t kKeptPending = 1024 * 1024;

struct MessageReader::Impl {
  explicit Impl(std::size_t cap) : maxValueBytes(cap) {}

  std::size_t maxValueBytes;
  JsonFramer framer;
  std::string pending;  // bytes of the value begun in an earlier feed
  bool closed = false;

  void feed(std::string_view bytes, ReaderOutput& out) {
    while (!bytes.empty() && !closed) {
      if (pending.empty()) {
        std::size_t start = 0;
        while (start < bytes.size() && isJsonSpace(bytes[start])) ++start;
        bytes.remove_prefix(start);
        if (bytes.empty()) return;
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
          return;
        case JsonFramer::Status::NeedMore:
          if (pending.size() + step.consumed > maxValueBytes) return tooLarge(out);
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
          if (value.size() > maxValueBytes) return tooLarge(out);
          classifyValue(value, out);
          pending.clear();
          // One large message must not hold its buffer for the rest of the stream's life.
          if (pending.capacity() > kKeptPending) std::string().swap(pending);
          framer.reset();
          break;
        }
      }
      bytes.remove_prefix(step.consumed);
    }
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

MessageReader::MessageReader(std::size_t maxValueBytes)
    : impl_(std::make_unique<Impl>(maxValueBytes)) {}
MessageReader::~MessageReader() = default;
std::size_t MessageReader::heldBytes() const { return impl_->pending.capacity(); }
MessageReader::MessageReader(MessageReader&&) noexcept = default;
MessageReader& MessageReader::operator=(MessageReader&&) noexcept = default;

void MessageReader::feed(std::string_view bytes, ReaderOutput& out) {
  try {
    impl_->feed(bytes, out);
  } catch (const std::exception& e) {
    // Only allocation can throw here; the stream can't be followed any further.
    out.fatal = std::string("reading node message: ") + e.what();
    impl_->close();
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
    classifyValue(trimJsonSpace(message.substr(0, step.consumed)), out);
  } catch (const std::exception& e) {
    out.fatal = std::string("reading node message: ") + e.what();
  }
}

}  // namespace nodeagent
