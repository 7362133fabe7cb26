#pragma once
// Connection slots: every connection holds one from its accept to its close, counted in all
// and per client address. When all are taken, the connection idle longest (a kept-alive one
// between requests, a new one that has not sent a byte, a TLS handshake) gives way to a new
// one; when an address holds its share, its own connection idle longest gives way, so that
// clients behind one address that open new connections while their old ones idle are not
// locked out until those time out. With none idle, the new connection is refused. The slots
// also keep the registry of open connections that a stop closes and waits for. Any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nodeagent::collector {

// A connection as the slots and the stop see it: what they may ask of it from another thread.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;
  // Closes the connection if it is still idle: its slot goes to a new one.
  virtual void giveWay() = 0;

 private:
  friend class ConnectionSlots;
  std::list<std::weak_ptr<SessionBase>>::iterator registration;
  // Guarded by the slots' mutex.
  std::list<std::weak_ptr<SessionBase>>::iterator idlePlace;
  std::list<std::weak_ptr<SessionBase>>::iterator idleOfClientPlace;
  std::string idleClient;  // whose per-client list holds it
  bool listedIdle = false;
};

class ConnectionSlots {
 public:
  enum class Slot { Taken, TakenFromIdle, NoneLeft, NoneForClient };

  ConnectionSlots(std::size_t maxConnections, std::size_t maxPerClient);

  // A slot for a new connection of CLIENT: free, or one an idle connection is giving way with
  // (it is counted until that one has closed), or none.
  Slot take(const std::string& client);

  // A connection with its slot taken is open until it leaves (from its destructor).
  void enroll(const std::shared_ptr<SessionBase>& session);
  void leave(SessionBase& session, const std::string& client);

  // A connection waiting for a request (or its TLS handshake) may give way to a new one; the one
  // that waited longest goes first.
  void markIdle(const std::shared_ptr<SessionBase>& session, const std::string& client);
  void markBusy(SessionBase& session, const std::string& client);

  // The connections open now.
  std::vector<std::shared_ptr<SessionBase>> live();
  // Waits up to WITHIN for every connection to close; returns how many are still open.
  std::size_t waitForClose(std::chrono::nanoseconds within);

 private:
  // With slotMutex_ held.
  void unlistIdle(SessionBase& session, const std::string& client);
  // The connection idle longest, of CLIENT alone when given; with slotMutex_ held.
  std::shared_ptr<SessionBase> takeIdle(const std::string* client);

  const std::size_t maxConnections_;
  const std::size_t maxPerClient_;

  std::mutex slotMutex_;
  std::size_t slotsOpen_ = 0;
  std::unordered_map<std::string, std::size_t> slotsPerClient_;
  std::list<std::weak_ptr<SessionBase>> idle_;  // longest idle first
  std::unordered_map<std::string, std::list<std::weak_ptr<SessionBase>>> idlePerClient_;

  std::mutex registryMutex_;
  std::condition_variable sessionsChanged_;
  std::list<std::weak_ptr<SessionBase>> sessions_;
  std::size_t openSessions_ = 0;
};

}  // namespace nodeagent::collector
