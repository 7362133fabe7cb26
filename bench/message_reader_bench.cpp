// Cost of reading what a node sends: typical eth_blockNumber answers from a byte stream (Unix
// socket, standard input) fed whole or in small chunks, a batch, and WebSocket messages.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "rpc/message_reader.hpp"

namespace {

using nodeagent::MessageReader;
using nodeagent::ReaderOutput;

constexpr std::size_t kMaxValueBytes = 32 * 1024 * 1024;

std::string answer(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":"0x12ab34"})";
}

// A stream of COUNT answers, one per line, as a node writes them.
std::string answerStream(int count) {
  std::string stream;
  for (int id = 1; id <= count; ++id) stream += answer(id) + "\n";
  return stream;
}

std::string batch(int count) {
  std::string text = "[";
  for (int id = 1; id <= count; ++id) {
    if (id > 1) text += ",";
    text += answer(id);
  }
  return text + "]\n";
}

// Feeds STREAM in pieces of CHUNK bytes (0: whole) to a reader that lives across iterations, as a
// transport's reader does; checks that every answer came out.
void feedStream(benchmark::State& state, const std::string& stream, std::size_t chunk,
                std::size_t expectedAnswers) {
  std::size_t answers = 0;
  MessageReader reader(kMaxValueBytes, [&answers](std::string_view, nodeagent::RpcAnswer answer) {
    benchmark::DoNotOptimize(answer);
    ++answers;
  });
  ReaderOutput out;
  for (auto _ : state) {
    answers = 0;
    std::string_view rest = stream;
    while (!rest.empty()) {
      std::size_t n = chunk == 0 || rest.size() < chunk ? rest.size() : chunk;
      std::string_view piece = rest.substr(0, n);
      while (!piece.empty()) piece.remove_prefix(reader.feed(piece, out));
      rest.remove_prefix(n);
    }
    if (answers != expectedAnswers || out.fatal || !out.replies.empty()) {
      state.SkipWithError("the reader did not return every answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expectedAnswers));
}

void BM_FeedOneAnswerWhole(benchmark::State& state) { feedStream(state, answer(7) + "\n", 0, 1); }

void BM_FeedOneAnswerInChunks(benchmark::State& state) {
  feedStream(state, answer(7) + "\n", static_cast<std::size_t>(state.range(0)), 1);
}

void BM_FeedManyAnswersWhole(benchmark::State& state) {
  feedStream(state, answerStream(64), 0, 64);
}

void BM_FeedBatch(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  feedStream(state, batch(count), 0, static_cast<std::size_t>(count));
}

// Reads MESSAGE as one WebSocket message per iteration; checks that every answer came out.
void readMessages(benchmark::State& state, const std::string& message,
                  std::size_t expectedAnswers) {
  std::size_t answers = 0;
  MessageReader reader(kMaxValueBytes, [&answers](std::string_view, nodeagent::RpcAnswer answer) {
    benchmark::DoNotOptimize(answer);
    ++answers;
  });
  ReaderOutput out;
  for (auto _ : state) {
    answers = 0;
    reader.readMessage(message, out);
    if (answers != expectedAnswers) {
      state.SkipWithError("the message was not read as answers");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_ReadWebSocketMessage(benchmark::State& state) { readMessages(state, answer(7), 1); }

void BM_ReadWebSocketBatch(benchmark::State& state) { readMessages(state, batch(16), 16); }

BENCHMARK(BM_FeedOneAnswerWhole);
BENCHMARK(BM_FeedOneAnswerInChunks)->Arg(1)->Arg(8)->Arg(16);
BENCHMARK(BM_FeedManyAnswersWhole);
BENCHMARK(BM_FeedBatch)->Arg(4)->Arg(64);
BENCHMARK(BM_ReadWebSocketMessage);
BENCHMARK(BM_ReadWebSocketBatch);

}  // namespace
