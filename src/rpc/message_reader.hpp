#pragma once
// One reader for the three streaming transports: frames JSON values out of a byte stream (or takes
// the first value of a WebSocket message), splits batches, classifies messages and builds the
// error replies. A transport only moves bytes and reports its own failures.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/rpc_answer.hpp"

namespace nodeagent {

// Receives each answer as soon as it is read, with the exact JSON text of its id (a view valid
// for the call); the transport completes the waiting call whose id text is equal and drops the
// rest.
using AnswerHandler = std::function<void(std::string_view id, RpcAnswer answer)>;

// Error replies to one node value (a batch counts as one) are at most this many bytes, line
// feeds included; a value that needs more closes the stream after those that fit.
inline constexpr std::size_t kReplyBudget = 1024 * 1024;
// A feed returns once the replies it built reach this many bytes, so that many small values in
// one read are answered a part at a time.
inline constexpr std::size_t kRepliesPerFeed = 64 * 1024;

struct ReaderOutput {
  // JSON texts to write back to the node, in order, each without its line feed.
  std::vector<std::string> replies;
  // Set when the stream must be closed after the replies are written; a waiting call fails
  // with this text.
  std::optional<std::string> fatal;
};

class MessageReader {
 public:
  MessageReader(std::size_t maxValueBytes, AnswerHandler onAnswer);
  ~MessageReader();
  MessageReader(MessageReader&&) noexcept;
  MessageReader& operator=(MessageReader&&) noexcept;

  // Reads values from BYTES of a stream (Unix socket, standard input) and returns how many bytes
  // it took: all of them, unless the replies built reached kRepliesPerFeed first; the caller
  // writes them and feeds the rest. After a fatal result the reader takes (and drops) everything.
  std::size_t feed(std::string_view bytes, ReaderOutput& out);

  // Memory held for a value still arriving.
  std::size_t heldBytes() const;

  // Takes the first JSON value of one WebSocket message.
  void readMessage(std::string_view message, ReaderOutput& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodeagent
