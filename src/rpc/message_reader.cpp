// Stand-in until the real implementation lands.
#include "rpc/message_reader.hpp"
namespace nodeagent {
struct MessageReader::Impl {};
MessageReader::MessageReader(std::size_t) : impl_(std::make_unique<Impl>()) {}
MessageReader::~MessageReader() = default;
MessageReader::MessageReader(MessageReader&&) noexcept = default;
MessageReader& MessageReader::operator=(MessageReader&&) noexcept = default;
void MessageReader::feed(std::string_view, ReaderOutput& out) { out.fatal = "not implemented"; }
void MessageReader::readMessage(std::string_view, ReaderOutput& out) { out.fatal = "not implemented"; }
}  // namespace nodeagent
