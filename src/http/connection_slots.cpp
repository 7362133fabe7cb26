#include "http/connection_slots.hpp"

namespace nodeagent::collector {

ConnectionSlots::ConnectionSlots(std::size_t maxConnections, std::size_t maxPerClient)
    : maxConnections_(maxConnections), maxPerClient_(maxPerClient) {}

void ConnectionSlots::enroll(const std::shared_ptr<SessionBase>& session) {
  std::lock_guard lock(registryMutex_);
  session->registration = sessions_.insert(sessions_.end(), session);
  ++openSessions_;
}

void ConnectionSlots::leave(SessionBase& session, const std::string& client) {
  {
    std::lock_guard lock(slotMutex_);
    unlistIdle(session, client);
    if (auto it = slotsPerClient_.find(client); it != slotsPerClient_.end() && --it->second == 0)
      slotsPerClient_.erase(it);
    --slotsOpen_;
  }
  {
    std::lock_guard lock(registryMutex_);
    sessions_.erase(session.registration);
    --openSessions_;
  }
  sessionsChanged_.notify_all();
}

void ConnectionSlots::markIdle(const std::shared_ptr<SessionBase>& session,
                               const std::string& client) {
  std::lock_guard lock(slotMutex_);
  if (session->listedIdle) return;
  session->idlePlace = idle_.insert(idle_.end(), session);
  auto& ofClient = idlePerClient_[client];
  session->idleOfClientPlace = ofClient.insert(ofClient.end(), session);
  session->idleClient = client;
  session->listedIdle = true;
}

void ConnectionSlots::markBusy(SessionBase& session, const std::string& client) {
  std::lock_guard lock(slotMutex_);
  unlistIdle(session, client);
}

void ConnectionSlots::unlistIdle(SessionBase& session, const std::string& client) {
  if (!session.listedIdle) return;
  idle_.erase(session.idlePlace);
  if (auto it = idlePerClient_.find(client); it != idlePerClient_.end()) {
    it->second.erase(session.idleOfClientPlace);
    if (it->second.empty()) idlePerClient_.erase(it);
  }
  session.listedIdle = false;
}

std::shared_ptr<SessionBase> ConnectionSlots::takeIdle(const std::string* client) {
  std::list<std::weak_ptr<SessionBase>>* list = &idle_;
  if (client != nullptr) {
    const auto it = idlePerClient_.find(*client);
    if (it == idlePerClient_.end()) return nullptr;
    list = &it->second;
  }
  // An entry that no longer locks belongs to a session being destroyed: its own leave() unlists
  // it (erasing it here too would erase it twice).
  for (const auto& entry : *list) {
    if (auto session = entry.lock()) {
      // Its slot stays counted under its own client until it has closed.
      unlistIdle(*session, session->idleClient);
      return session;
    }
  }
  return nullptr;
}

ConnectionSlots::Slot ConnectionSlots::take(const std::string& client) {
  std::shared_ptr<SessionBase> givesWay;
  {
    std::lock_guard lock(slotMutex_);
    std::size_t& mine = slotsPerClient_[client];
    if (mine >= maxPerClient_) {
      // The address's own connection idle longest gives way, as any does when all slots are
      // taken: a client behind one address (NAT, a proxy) that opens a new connection while its
      // old ones idle is not locked out until they time out.
      givesWay = takeIdle(&client);
      if (!givesWay) return Slot::NoneForClient;
    } else if (slotsOpen_ >= maxConnections_) {
      givesWay = takeIdle(nullptr);
      if (!givesWay) {
        if (mine == 0) slotsPerClient_.erase(client);
        return Slot::NoneLeft;
      }
    }
    ++mine;
    ++slotsOpen_;
  }
  if (!givesWay) return Slot::Taken;
  // Its slot is free once it closed, a moment from now: until then one more is open.
  givesWay->giveWay();
  return Slot::TakenFromIdle;
}

std::vector<std::shared_ptr<SessionBase>> ConnectionSlots::live() {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(registryMutex_);
  for (auto& weak : sessions_)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  return live;
}

std::size_t ConnectionSlots::waitForClose(std::chrono::nanoseconds within) {
  std::unique_lock lock(registryMutex_);
  sessionsChanged_.wait_for(lock, within, [this] { return openSessions_ == 0; });
  return openSessions_;
}

}  // namespace nodeagent::collector
