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
  MessageReader reader(kMaxValueBytes);
  ReaderOutput out;
  for (auto _ : state) {
    out.answers.clear();
    std::string_view rest = stream;
    if (chunk == 0) {
      reader.feed(rest, out);
    } else {
      while (!rest.empty()) {
        std::size_t n = rest.size() < chunk ? rest.size() : chunk;
        reader.feed(rest.substr(0, n), out);
        rest.remove_prefix(n);
      }
    }
    if (out.answers.size() != expectedAnswers || out.fatal || !out.replies.empty()) {
      state.SkipWithError("the reader did not return every answer");
      break;
    }
    benchmark::DoNotOptimize(out.answers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expectedAnswers));
}

void BM_FeedOneAnswerWhole(benchmark::State& state) {
  feedStream(state, answer(7) + "\n", 0, 1);
}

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

void BM_ReadWebSocketMessage(benchmark::State& state) {
  const std::string message = answer(7);
  ReaderOutput out;
  for (auto _ : state) {
    out.answers.clear();
    MessageReader::readMessage(message, out);
    if (out.answers.size() != 1) {
      state.SkipWithError("the message was not read as an answer");
      break;
    }
    benchmark::DoNotOptimize(out.answers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_ReadWebSocketBatch(benchmark::State& state) {
  const std::string message = batch(16);
  ReaderOutput out;
  for (auto _ : state) {
    out.answers.clear();
    MessageReader::readMessage(message, out);
    if (out.answers.size() != 16) {
      state.SkipWithError("the batch was not read as answers");
      break;
    }
    benchmark::DoNotOptimize(out.answers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

BENCHMARK(BM_FeedOneAnswerWhole);
BENCHMARK(BM_FeedOneAnswerInChunks)->Arg(1)->Arg(8)->Arg(16);
BENCHMARK(BM_FeedManyAnswersWhole);
BENCHMARK(BM_FeedBatch)->Arg(4)->Arg(64);
BENCHMARK(BM_ReadWebSocketMessage);
BENCHMARK(BM_ReadWebSocketBatch);

}  // namespace
