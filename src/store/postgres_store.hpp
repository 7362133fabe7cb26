#pragma once
// The PostgreSQL engine: libpq over a postgres:// URL, one writer connection and a pool of
// readers; several collectors may share one database.

#include <memory>
#include <string_view>

#include "store/report_store.hpp"

namespace nodeagent::store {

Result<std::unique_ptr<ReportStore>> openPostgresStore(std::string_view url,
                                                       const StoreOptions& options);

}  // namespace nodeagent::store
