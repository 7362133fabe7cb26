// The standard-streams transport: requests on standard output, answers from standard input,
// here through pipes that the test holds the other ends of.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "rpc/stdio_stream.hpp"
#include "support/temp_dir.hpp"

namespace nodeagent {
namespace {

using namespace std::chrono_literals;

// Has no trailing line feed, so the text can be compared directly with what readLine returns. The
// id is a bare JSON number: request(1) holds "id":1, and its call is awaited under the text "1".
std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber"})";
}

// Folds failure, missing field and success into one string, so a mismatch in EXPECT_EQ shows the
// transport's error. The result is raw JSON text, which is why expected strings keep their quotes,
// as in "\"0x7\"".
std::string resultOf(const Result<RpcAnswer>& answer) {
  if (!answer) return "error: " + answer.error();
  const std::string* result = answer->find("result");
  return result ? *result : "no result";
}

// Owns both ends. A closed end is set to -1, so the tests can close one early and the destructor
// does not close that number again, which might by then belong to another descriptor.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// One line (without its line feed) from FD, or "" when none comes within LIMIT.
std::string readLine(int fd, std::chrono::milliseconds limit = 5s) {
  // The deadline is fixed once and covers the whole line, so bytes that trickle in cannot extend
  // the wait. End of file also gives "", and a line cut short is dropped.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    // One byte at a time, so nothing after the line feed is taken from the pipe and the next
    // readLine starts exactly there.
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

// Expects a single write to take the whole text, which suits short messages. ASSERT_EQ needs a
// void function and returns from this helper alone; the caller carries on after a failure.
void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The node's side: the agent's standard input and output.
class StdioTransportTest : public ::testing::Test {
 protected:
  // Gives null when opening fails, so callers assert on the pointer before using it.
  std::unique_ptr<RpcTransport> open(const StreamTimings& timings = {}) {
    auto transport = openStdioTransport(toAgent.readEnd(), fromAgent.writeEnd(), timings);
    EXPECT_TRUE(transport.ok()) << transport.error();
    // The transport has its own copies.
    toAgent.closeRead();
    // The fixture now keeps just the node's ends: the write end of toAgent and the read end of
    // fromAgent. Closing the former is then seen by the transport as the end of its input.
    fromAgent.closeWrite();
    return transport ? std::move(transport).value() : nullptr;
  }

  // Runs call ID in the background, answering it as the node once the request is read.
  Result<RpcAnswer> answeredCall(RpcTransport& transport, int id, const std::string& answer) {
    // roundTrip blocks until its answer comes, so it needs a thread of its own while this one
    // plays the node. The captured references stay valid because get() waits for that thread
    // before the function returns.
    auto call = std::async(std::launch::async, [&] {
      return transport.roundTrip(request(id), std::to_string(id), 5s);
    });
    EXPECT_EQ(readLine(fromAgent.readEnd()), request(id));
    writeAll(toAgent.writeEnd(), answer);
    return call.get();
  }

  Pipe toAgent;
  Pipe fromAgent;
};

TEST_F(StdioTransportTest, TheProcessesOwnStandardStreamsCarryTheCalls) {
  // openStdioTransport without arguments takes descriptors 0 and 1 as they are at that moment, so
  // the pipes are put there just for the call and the originals are kept for restoring.
  int savedIn = ::dup(0);
  int savedOut = ::dup(1);
  ASSERT_EQ(::dup2(toAgent.readEnd(), 0), 0);
  ASSERT_EQ(::dup2(fromAgent.writeEnd(), 1), 1);
  auto transport = openStdioTransport();
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);
  // Checked only after the restore: a failure here returns from the test, and its message has to
  // reach the real standard output rather than the pipe.
  ASSERT_TRUE(transport.ok()) << transport.error();
  toAgent.closeRead();
  fromAgent.closeWrite();
  // The descriptors 0 and 1 of the process keep their blocking mode.
  EXPECT_EQ(::fcntl(0, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(1, F_GETFL) & O_NONBLOCK, 0);

  EXPECT_EQ(resultOf(answeredCall(**transport, 1,
                                  R"({"jsonrpc":"2.0","id":1,"result":"0x7"})"
                                  "\n")),
            "\"0x7\"");
}

TEST_F(StdioTransportTest, AnswersArriveAmongOtherValuesInTheStream) {
  auto transport = open();
  ASSERT_TRUE(transport);
  auto call =
      std::async(std::launch::async, [&] { return transport->roundTrip(request(1), "1", 5s); });
  // Once the request has been read, the call is known to be under way when the values below
  // arrive.
  EXPECT_EQ(readLine(fromAgent.readEnd()), request(1));
  // The string id, a call (refused on standard output), then the answer in two pieces.
  writeAll(toAgent.writeEnd(),
           R"({"jsonrpc":"2.0","id":"1","result":"0x1"} {"jsonrpc":"2.0","id":9,"method":"x"})"
           "\n  \t"
           R"({"jsonrpc":"2.0","id":1,)");
  // This reply comes while the answer to 1 is still incomplete, so finished values are handled
  // without waiting for the rest. The two values before it share a line, so a line feed is not
  // what separates them.
  EXPECT_EQ(
      readLine(fromAgent.readEnd()),
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"the method x does not exist/is not available"}})");
  // No line feed follows: the closing brace alone completes the value. Getting "0x2" also shows
  // that the string id "1", which carried "0x1", did not complete the call.
  writeAll(toAgent.writeEnd(), R"("result":"0x2"})");
  EXPECT_EQ(resultOf(call.get()), "\"0x2\"");
}

TEST_F(StdioTransportTest, InvalidJsonIsAnsweredAndTheNextCallReadsOnFromTheSameStreams) {
  auto transport = open();
  ASSERT_TRUE(transport);
  // The colon after the key is missing, so the text cannot be parsed.
  auto failed = answeredCall(*transport, 1, "{\"jsonrpc\" 1}\n");
  ASSERT_FALSE(failed.ok());
  std::string reply = readLine(fromAgent.readEnd());
  EXPECT_EQ(reply.rfind(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":")", 0), 0u)
      << reply;
  // The parser's message goes both ways: to the caller as the call's error and to the node inside
  // the reply.
  EXPECT_NE(reply.find(failed.error()), std::string::npos) << reply;

  EXPECT_EQ(resultOf(answeredCall(*transport, 2,
                                  R"({"jsonrpc":"2.0","id":2,"result":"0x2"})"
                                  "\n")),
            "\"0x2\"");
}

TEST_F(StdioTransportTest, OnceStandardInputEndsEveryCallFailsAtOnce) {
  auto transport = open();
  ASSERT_TRUE(transport);
  auto call =
      std::async(std::launch::async, [&] { return transport->roundTrip(request(1), "1", 10s); });
  EXPECT_EQ(readLine(fromAgent.readEnd()), request(1));
  // This is the last write end of the pipe, so the transport reads end of file while call 1 is
  // waiting.
  toAgent.closeWrite();
  auto ended = call.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), "EOF");

  auto started = std::chrono::steady_clock::now();
  // The end is remembered: a call started afterwards gets a different text from the one that was
  // waiting, and its request is not written. The 2s bound against a 10s limit tells an immediate
  // failure from a timeout.
  auto later = transport->roundTrip(request(2), "2", 10s);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "stdio: standard input has ended");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(readLine(fromAgent.readEnd(), 200ms), "");  // nothing more was written
}

TEST_F(StdioTransportTest, AStandardOutputNobodyReadsHoldsNoCallLongerThanItsLimit) {
  // Without O_NONBLOCK the loop below would block forever on the full pipe; with it, write fails
  // and the loop ends. The filling has to come before open(), which closes this end.
  ASSERT_EQ(::fcntl(fromAgent.writeEnd(), F_SETFL, O_NONBLOCK), 0);
  std::string filler(4096, 'f');
  while (::write(fromAgent.writeEnd(), filler.data(), filler.size()) > 0) {
  }
  auto transport = open();
  ASSERT_TRUE(transport);
  // The second round shows that whatever the first call left unwritten does not hold up the next
  // one beyond its own 300ms.
  for (int id = 1; id <= 2; ++id) {
    auto started = std::chrono::steady_clock::now();
    auto stuck = transport->roundTrip(request(id), std::to_string(id), 300ms);
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.error(), "node did not answer within 300ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(StdioTransport, FilesAndDevicesThatCannotBePolledStillWork) {
  test::TempDir dir;
  // Standard output to a file: the request is written there.
  Pipe input;
  // On Linux, epoll refuses regular files, and /dev/null as well, so neither can be waited on the
  // way a pipe can.
  int out = ::open((dir.str() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto transport = openStdioTransport(input.readEnd(), out, StreamTimings{});
  ::close(out);
  input.closeRead();
  ASSERT_TRUE(transport.ok()) << transport.error();
  auto call =
      std::async(std::launch::async, [&] { return (*transport)->roundTrip(request(1), "1", 5s); });
  std::string written;
  // A file gives no signal when it grows, so it is reopened and read again, up to 500 times 10ms,
  // about the 5s the call is allowed.
  for (int i = 0; i < 500 && written.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream file(dir.str() + "/out");
    std::getline(file, written);
  }
  EXPECT_EQ(written, request(1));
  writeAll(input.writeEnd(), R"({"jsonrpc":"2.0","id":1,"result":"0x1"})");
  EXPECT_EQ(resultOf(call.get()), "\"0x1\"");

  // Standard input from /dev/null: start-up works, calls end at once.
  int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto empty = openStdioTransport(none, sink, StreamTimings{});
  ::close(none);
  ::close(sink);
  ASSERT_TRUE(empty.ok()) << empty.error();
  auto ended = (*empty)->roundTrip(request(1), "1", 5s);
  ASSERT_FALSE(ended.ok());
  // Both texts are right: the end of input may be noticed while the call waits or before it
  // starts.
  EXPECT_TRUE(ended.error() == "EOF" || ended.error() == "stdio: standard input has ended")
      << ended.error();
}

}  // namespace
}  // namespace nodeagent
