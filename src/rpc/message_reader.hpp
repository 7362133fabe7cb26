#pragma once
// One reader for the three streaming transports: frames JSON values out of a byte stream (or takes
// the first value of a WebSocket message), splits batches, classifies messages and builds the
// error replies. A transport only moves bytes and reports its own failures.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/rpc_message.hpp"

namespace nodeagent {

struct ReaderOutput {
  // Answers, each with the exact JSON text of its id; the transport completes the waiting call
  // whose id text is equal and drops the rest.
  std::vector<std::pair<std::string, RpcAnswer>> answers;
  // JSON texts to write back to the node, in order, each without its line feed.
  std::vector<std::string> replies;
  // Set when the stream must be closed after the replies are written; a waiting call fails
  // with this text.
  std::optional<std::string> fatal;
};

class MessageReader {
 public:
  explicit MessageReader(std::size_t maxValueBytes);
  ~MessageReader();
  MessageReader(MessageReader&&) noexcept;
  MessageReader& operator=(MessageReader&&) noexcept;

  // Feeds bytes of a stream (Unix socket, standard input). After a fatal result the reader takes
  // nothing more.
  void feed(std::string_view bytes, ReaderOutput& out);

  // Memory held for a value still arriving.
  std::size_t heldBytes() const;

  // Takes the first JSON value of one WebSocket message.
  static void readMessage(std::string_view message, ReaderOutput& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nodeagent
