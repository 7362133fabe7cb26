#pragma once
// The SQLite engine: one file in WAL mode, one writer connection and a pool of readers.

#include <memory>
#include <string_view>

#include "store/report_store.hpp"

namespace nodeagent::store {

Result<std::unique_ptr<ReportStore>> openSqliteStore(std::string_view path,
                                                     const StoreOptions& options);

}  // namespace nodeagent::store
