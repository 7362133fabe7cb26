/*
 * Maps alert states to and from the texts kept in the state column, and picks the PostgreSQL or
 * SQLite store by the form of the location.
 */
#include "store/alert_store.hpp"

#include "store/alert_store_internal.hpp"
#include "store/store_internal.hpp"

namespace nodeagent::store {

std::string_view alertStateName(AlertState s) {
  switch (s) {
    case AlertState::pending: return "pending";
    case AlertState::firing: return "firing";
    case AlertState::resolved: return "resolved";
  }
  return "resolved";
}

std::optional<AlertState> alertStateOf(std::string_view name) {
  if (name == "pending") return AlertState::pending;
  if (name == "firing") return AlertState::firing;
  if (name == "resolved") return AlertState::resolved;
  // readAlert() turns this nullopt into resolved, so a row with an unknown state text reads as an
  // ended alert.
  return std::nullopt;
}

Result<std::unique_ptr<AlertStore>> openAlertStore(std::string_view location,
                                                   const StoreOptions& options) {
  if (isPostgresLocation(location)) return openPostgresAlertStore(location, options);
  return openSqliteAlertStore(location, options);
}

}  // namespace nodeagent::store
