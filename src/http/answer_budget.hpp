#pragma once
// The bytes of answers made and not yet taken by their clients, one budget for the whole
// process: a connection takes room before it makes an answer (or the next document it writes in
// pieces) and gives it back once the bytes are written, so that clients that read slowly or not
// at all hold a bounded amount of memory between them, however many they are. A connection
// that finds no room waits its turn (first come, first served); part of the budget is kept for
// small answers, so that a report's 200 never waits behind megabytes of documents.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace nodeagent::collector {

class AnswerBudget {
 public:
  struct Options {
    std::size_t limit = 64 << 20;
    std::size_t smallAnswer = 64 << 10;  // answers up to this may use the whole limit...
    std::size_t reserve = 16 << 20;      // ...larger ones all but this
  };
  // Called once the room a waiter asked for is its own; from the thread that gave room back.
  using Wake = std::function<void()>;
  class Waiter;

  // CHANGED is told every change of the bytes taken (for the collector's figures).
  AnswerBudget(Options options, std::function<void(std::int64_t)> changed);

  // Takes BYTES when there is room now (true). Otherwise WAITER becomes the caller's place in
  // the queue and WAKE is called once the room is taken for it (false). A request larger than
  // the whole limit is granted when nothing else is held.
  bool take(std::size_t bytes, std::shared_ptr<Waiter>& waiter, Wake wake);

  // What an answer of BYTES takes: its size, or all the room large answers may have when it is
  // larger, so that it waits for the others' room rather than for an empty budget (the one
  // answer beyond that room is counted short by its excess, until it is written).
  std::size_t cost(std::size_t bytes) const;

  // Gives BYTES back, and the room to those waiting that now fit, in their order.
  void give(std::size_t bytes);

  // Leaves the queue: true when WAITER was still waiting; false when its room was taken for it
  // meanwhile (its wake is on its way, and the room is the caller's to give back).
  bool withdraw(const std::shared_ptr<Waiter>& waiter);

  std::size_t taken() const;

 private:
  bool fits(std::size_t bytes) const;  // with mutex_ held

  const Options options_;
  const std::function<void(std::int64_t)> changed_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace nodeagent::collector
