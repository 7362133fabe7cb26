// node-collector over a store that keeps nothing: the same flags, server, parser, fleet view and
// group commit, but every report is "stored" at once on the thread that read it (the group
// commit hands nothing to its writer and back: what is left is the HTTP side, the parser and the
// fleet). Its rate is the ceiling of the HTTP side on this machine, against which
// bench/ingest_load.sh measures the real engines. A separate program, so that no -db value of
// the shipped collector can silently drop reports.

#include <memory>
#include <string>

#include "collector/collector.hpp"
#include "store/report_store.hpp"

namespace {

using namespace nodeagent;
using namespace nodeagent::store;

class DiscardingStore final : public ReportStore {
 public:
  Result<void> append(std::span<const Report>) override { return {}; }
  bool appendsAtOnce() const override { return true; }
  Result<MaintenanceStep> maintain(Nanos) override { return MaintenanceStep{}; }
  Result<void> checkWritable(Nanos) override { return {}; }
  Result<std::vector<NodeState>> latest() override { return std::vector<NodeState>{}; }
  Result<std::optional<History>> history(const HistoryQuery&) override {
    return std::optional<History>{};
  }
  Result<std::vector<Report>> reports(std::string_view, Nanos, Nanos, std::size_t) override {
    return std::vector<Report>{};
  }
  Result<bool> forget(std::string_view, Nanos, ForgottenHistory) override { return false; }
  Result<void> saveSilences(std::span<const StoredSilence>) override { return {}; }
  Result<std::vector<ForgottenNode>> forgotten(Nanos) override {
    return std::vector<ForgottenNode>{};
  }
  Result<std::vector<StoredSilence>> silences() override { return std::vector<StoredSilence>{}; }
  std::string_view engine() const override { return "discard"; }
  const std::string& shownName() const override { return name_; }

 private:
  const std::string name_ = "(keeps nothing)";
};

}  // namespace

int main(int argc, char** argv) {
  return collector::runCollector(argc, argv, [](std::string_view, const StoreOptions&) {
    return Result<std::unique_ptr<ReportStore>>(std::make_unique<DiscardingStore>());
  });
}
