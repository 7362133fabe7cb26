#include "http/answer_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace nodeagent::collector {

class AnswerBudget::Waiter {
 public:
  Waiter(std::size_t bytes, Wake wake) : bytes(bytes), wake(std::move(wake)) {}
  const std::size_t bytes;
  Wake wake;
  std::list<std::shared_ptr<Waiter>>::iterator place;
  bool queued = true;
};

AnswerBudget::AnswerBudget(Options options, std::function<void(std::int64_t)> changed)
    : options_(options), changed_(std::move(changed)) {}

bool AnswerBudget::fits(std::size_t bytes) const {
  if (taken_ == 0) return true;
  const std::size_t room =
      bytes <= options_.smallAnswer ? options_.limit : options_.limit - options_.reserve;
  return taken_ + bytes <= room;
}

std::size_t AnswerBudget::cost(std::size_t bytes) const {
  return std::min(bytes, std::max(options_.limit - options_.reserve, options_.smallAnswer + 1));
}

bool AnswerBudget::take(std::size_t bytes, std::shared_ptr<Waiter>& waiter, Wake wake) {
  {
    std::lock_guard lock(mutex_);
    // Those already waiting come first, unless this is small and fits beside them.
    if (fits(bytes) && (waiting_.empty() || bytes <= options_.smallAnswer)) {
      taken_ += bytes;
    } else {
      waiter = std::make_shared<Waiter>(bytes, std::move(wake));
      waiter->place = waiting_.insert(waiting_.end(), waiter);
      return false;
    }
  }
  if (changed_) changed_(static_cast<std::int64_t>(bytes));
  return true;
}

void AnswerBudget::give(std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> woken;
  std::size_t granted = 0;
  {
    std::lock_guard lock(mutex_);
    taken_ -= std::min(bytes, taken_);
    // In their order; a large one that does not fit yet holds up the large ones behind it, not
    // the small ones. A look at the first few is enough: each give wakes at most a few.
    std::size_t looked = 0;
    bool largeBlocked = false;
    for (auto it = waiting_.begin(); it != waiting_.end() && looked < 64; ++looked) {
      Waiter& w = **it;
      const bool small = w.bytes <= options_.smallAnswer;
      if ((small || !largeBlocked) && fits(w.bytes)) {
        taken_ += w.bytes;
        granted += w.bytes;
        w.queued = false;
        woken.push_back(*it);
        it = waiting_.erase(it);
        continue;
      }
      if (!small) largeBlocked = true;
      if (taken_ + options_.smallAnswer > options_.limit) break;  // not even a small one fits
      ++it;
    }
  }
  if (changed_) changed_(static_cast<std::int64_t>(granted) - static_cast<std::int64_t>(bytes));
  for (auto& w : woken) w->wake();
}

bool AnswerBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter->queued) return false;
  waiting_.erase(waiter->place);
  waiter->queued = false;
  return true;
}

std::size_t AnswerBudget::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace nodeagent::collector
