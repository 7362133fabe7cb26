/*
 * Checks the text reported for a node's block height: a decimal number, "N/A" without a client, or
 * "fetch error:" followed by the reason. A scripted transport stands in for the network, so each
 * test sets a response body or a failure, asks for the height through a real client and compares
 * the whole string. The body goes through the real answer parser, which means parsing, error
 * precedence, quantity decoding and text cutting are exercised together. The transport also
 * records requests and ids, which shows how the client numbers its calls.
 */
#include "metrics/node_height.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/node_client.hpp"

namespace nodeagent {
namespace {

// Answers every call with the same node body, read as the HTTP transport reads it, or fails.
struct ScriptedTransport : RpcTransport {
  std::string body;
  // When set, it takes precedence over the body, which is then not parsed at all.
  std::optional<std::string> failure;
  std::vector<std::string> requests;
  std::vector<std::string> ids;

  Result<RpcAnswer> roundTrip(const std::string& request, const std::string& id,
                              std::chrono::milliseconds) override {
    // Recorded before the failure check, so a request that fails still appears in the lists.
    requests.push_back(request);
    ids.push_back(id);
    if (failure) return Error{*failure};
    return parseRpcAnswer(body);
  }
};

struct Node {
  // Points at the transport owned by the client, so a test can change the script after handing
  // ownership over. It must not be used once the client is gone.
  ScriptedTransport* transport;
  NodeClient client;
  Node() : Node(std::make_unique<ScriptedTransport>()) {}
  // Members are initialised in declaration order, so the raw pointer is taken while t still owns
  // the object. Declaring client first would move t away and leave this pointer null.
  explicit Node(std::unique_ptr<ScriptedTransport> t) : transport(t.get()), client(std::move(t)) {}

  std::string heightFor(std::string body) {
    transport->body = std::move(body);
    return getNodeHeight(&client);
  }
};

// The raw text is inserted as JSON without added quotes, so a case for a string result must bring
// its own and a case can equally pass a number, null or an object.
std::string answerWithResult(std::string_view raw) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(raw) + "}";
}

TEST(NodeHeight, IsNotAvailableWithoutANode) { EXPECT_EQ(getNodeHeight(nullptr), "N/A"); }

TEST(NodeHeight, DecodesHexadecimalQuantities) {
  const std::string mismatch = "fetch error:cannot decode string ";
  // The number cases cover both prefix spellings, mixed-case digits and the largest 64-bit value;
  // "0X1A" is 1 * 16 + 10 = 26. An empty string counts as 0, but a bare prefix is an error. The
  // expected messages also pin which complaint wins: "0x0g" is reported for its leading zero, not
  // for the bad digit, while "0xg1" is an invalid string. Sixteen hexadecimal digits fit, and a
  // seventeenth gives the message about 64 bits.
  struct Case {
    std::string result;
    std::string height;
  } cases[] = {
      {R"("0x0")", "0"},
      {R"("0x10")", "16"},
      {R"("0X1A")", "26"},
      {R"("0xffffffffffffffff")", "18446744073709551615"},
      {R"("0xAbCdEf")", "11259375"},
      {R"("")", "0"},
      {R"("0x")", mismatch + R"("0x" into hexadecimal uint64: hex string "0x")"},
      {R"("0X")", mismatch + R"("0X" into hexadecimal uint64: hex string "0x")"},
      {R"("0x01")",
       mismatch + R"("0x01" into hexadecimal uint64: hex number with leading zero digits)"},
      {R"("0x0g")",
       mismatch + R"("0x0g" into hexadecimal uint64: hex number with leading zero digits)"},
      {R"("0x10000000000000000")",
       mismatch + R"("0x10000000000000000" into hexadecimal uint64: hex number > 64 bits)"},
      {R"("0xg1")", mismatch + R"("0xg1" into hexadecimal uint64: invalid hex string)"},
      {R"("0x1 ")", mismatch + R"("0x1 " into hexadecimal uint64: invalid hex string)"},
      {R"("1a")", mismatch + R"("1a" into hexadecimal uint64: hex string without 0x prefix)"},
      {R"("0")", mismatch + R"("0" into hexadecimal uint64: hex string without 0x prefix)"},
      {R"("x10")", mismatch + R"("x10" into hexadecimal uint64: hex string without 0x prefix)"},
      // Escapes stay as written: \u0030 is not the digit 0 here.
      {R"("\u0030x1")",
       mismatch + R"("\u0030x1" into hexadecimal uint64: hex string without 0x prefix)"},
      {"16", "fetch error:cannot decode non-string number into hexadecimal uint64"},
      {"null", "fetch error:cannot decode non-string null into hexadecimal uint64"},
      {R"({"x":1})", "fetch error:cannot decode non-string object into hexadecimal uint64"},
      {"[]", "fetch error:cannot decode non-string array into hexadecimal uint64"},
      {"true", "fetch error:cannot decode non-string boolean into hexadecimal uint64"},
  };
  Node node;
  for (const auto& c : cases)
    EXPECT_EQ(node.heightFor(answerWithResult(c.result)), c.height) << c.result;
}

// Whatever a node answers, the height text stays short: an error message is cut after 4096
// bytes (never inside a UTF-8 sequence) with "..." appended, a bad quantity is shown cut, and a
// value too long to show is named by its kind.
TEST(NodeHeight, CutsEveryTextTheNodeControls) {
  const std::size_t kMiB = 1024 * 1024;
  // The caller supplies one complete member, name included, and the closing braces end first the
  // error object and then the answer.
  auto errorWith = [](const std::string& member) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,)" + member + "}}";
  };
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  // The limit applies to decoded bytes: each escaped control character is six characters in the
  // body but one byte of the message. For three-byte characters 1365 * 3 = 4095 fits and one more
  // would make 4098. The leading "x" shifts the four-byte characters off the limit: 1 + 1023 * 4 =
  // 4093, and another would reach 4097. Without it 1024 of them would fill 4096 exactly and no
  // sequence would be at risk. A message of exactly 4096 bytes gets no dots.
  struct Case {
    std::string name;
    std::string body;
    std::string height;
  } cases[] = {
      {"message of a megabyte", errorWith("\"message\":\"" + std::string(kMiB, '<') + "\""),
       "fetch error:" + std::string(4096, '<') + "..."},
      {"message of exactly the limit", errorWith("\"message\":\"" + std::string(4096, 'm') + "\""),
       "fetch error:" + std::string(4096, 'm')},
      {"message of escaped control bytes",
       errorWith("\"message\":\"" + repeated("\\u0001", kMiB) + "\""),
       "fetch error:" + std::string(4096, '\x01') + "..."},
      // Three bytes each: the cut falls before the sequence that would cross 4096.
      {"message of three-byte characters",
       errorWith("\"message\":\"" + repeated("\xE2\x82\xAC", 100000) + "\""),
       "fetch error:" + repeated("\xE2\x82\xAC", 1365) + "..."},
      {"message of escaped surrogate pairs",
       errorWith("\"message\":\"x" + repeated("\\ud83d\\ude00", 100000) + "\""),
       "fetch error:x" + repeated("\xF0\x9F\x98\x80", 1023) + "..."},
      {"message that is a huge object",
       errorWith("\"message\":{\"a\":\"" + std::string(kMiB, 'a') + "\"}"),
       "fetch error:cannot decode object into JSON-RPC error message"},
      {"code of a million digits", errorWith("\"code\":" + std::string(kMiB, '7')),
       "fetch error:cannot decode number into JSON-RPC error code"},
      {"result of a megabyte", answerWithResult("\"0x" + std::string(kMiB, 'f') + "\""),
       "fetch error:cannot decode string \"0x" + std::string(64, 'f') +
           "...\" into hexadecimal uint64: hex number > 64 bits"},
  };
  Node node;
  for (const auto& c : cases) {
    const std::string height = node.heightFor(c.body);
    // The bound is the 12 bytes of "fetch error:", the message limit and the three dots.
    EXPECT_LE(height.size(), 12 + 4096 + 3) << c.name;
    // Compared as a boolean so that a failure prints just the start of the height and not two
    // texts that may be very long.
    EXPECT_TRUE(height == c.height) << c.name << ": " << height.substr(0, 120);
  }
}

TEST(NodeHeight, ReadsTheAnswerInOrderErrorThenResult) {
  struct Case {
    const char* body;
    const char* height;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"header not found"}})",
       "fetch error:header not found"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":""}})",
       "fetch error:json-rpc error -32000"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000}})", "fetch error:json-rpc error -32000"},
      {R"({"jsonrpc":"2.0","id":1,"error":{}})", "fetch error:json-rpc error 0"},
      {R"({"jsonrpc":"2.0","id":1,"result":"0x5","error":{"code":3,"message":"execution reverted"}})",
       "fetch error:execution reverted"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"line\nnext \u00e9"}})",
       "fetch error:line\nnext \xC3\xA9"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":""}})",
       "fetch error:cannot decode string into JSON-RPC error code"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5}})",
       "fetch error:cannot decode number 1.5 into JSON-RPC error code"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":7}})",
       "fetch error:cannot decode number into JSON-RPC error message"},
      // An "error" that is no object is no error: the result decides.
      {R"({"jsonrpc":"2.0","id":1,"error":null,"result":"0x7"})", "7"},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom","result":"0x8"})", "8"},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", "fetch error:JSON-RPC response has no result"},
      {R"({"jsonrpc":"2.0","id":1})", "fetch error:JSON-RPC response has no result"},
      {R"({})", "fetch error:JSON-RPC response has no result"},
      // Neither "jsonrpc" nor "id" is checked.
      {R"({"id":"other","result":"0x2a"})", "42"},
  };
  Node node;
  for (const auto& c : cases) EXPECT_EQ(node.heightFor(c.body), c.height) << c.body;
}

// The transport's failure text must appear unchanged behind the prefix. The failed probe uses up
// id 1, so the two that succeed carry 2 and 3, and three recorded requests for three probes show
// that a failure is not retried.
TEST(NodeHeight, CarriesTheTransportsFailureAndSendsOneRequestPerProbe) {
  Node node;
  node.transport->failure = "Post \"http://127.0.0.1:1\": connection refused";
  EXPECT_EQ(getNodeHeight(&node.client),
            "fetch error:Post \"http://127.0.0.1:1\": connection refused");
  // Clearing the failure makes the transport answer from the body again, on the same client, so
  // the numbering continues.
  node.transport->failure.reset();
  EXPECT_EQ(node.heightFor(answerWithResult(R"("0x1")")), "1");
  EXPECT_EQ(node.heightFor(answerWithResult(R"("0x2")")), "2");
  EXPECT_THAT(node.transport->requests,
              ::testing::ElementsAre(R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})",
                                     R"({"jsonrpc":"2.0","id":2,"method":"eth_blockNumber"})",
                                     R"({"jsonrpc":"2.0","id":3,"method":"eth_blockNumber"})"));
  // The id passed beside the request is the text form of the number inside it, so the two have to
  // stay in step.
  EXPECT_THAT(node.transport->ids, ::testing::ElementsAre("1", "2", "3"));
}

}  // namespace
}  // namespace nodeagent
