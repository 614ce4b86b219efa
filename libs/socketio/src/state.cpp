/*
 * Keeps the session table, the members of "/" and the count of sessions still to join in step
 * under one mutex. admit() enters and counts a session, join() turns it into a member, and
 * remove() or take_all() undoes both. Each session stores its own index and counted flag, so
 * repeated calls change nothing twice.
 */
#include "state.hpp"

#include "session.hpp"

#include <utility>

namespace socketio::detail {

namespace {

constexpr std::size_t no_index = static_cast<std::size_t>(-1);

}  // namespace

State::State(asio::any_io_executor ex, Settings s, ConnectHandler h)
    : executor(std::move(ex)), settings(std::move(s)), on_connect(std::move(h)) {}

bool State::admit(const SessionPtr& s) {
  std::lock_guard lk(mu_);
  if (unjoined_ >= settings.max_unjoined_sessions) return false;
  sessions_.emplace(s->sid(), s);
  s->unjoined = true;
  ++unjoined_;
  return true;
}

SessionPtr State::find(std::string_view sid) {
  std::lock_guard lk(mu_);
  const auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

namespace {

void drop_member(std::vector<SessionPtr>& members, Session& s) {
  const std::size_t i = s.member_index;
  if (i == no_index) return;
  // The last member fills the gap, so no search or shifting is needed but the order changes: when
  // A leaves [A, B, C], the list becomes [C, B].
  members[i] = std::move(members.back());
  members[i]->member_index = i;
  members.pop_back();
  // Must come last: if s was the final member, the index was just written back to it.
  s.member_index = no_index;
}

}  // namespace

// The caller must hold its own reference, since both of the State's may be dropped while s is
// still in use.
void State::remove(Session& s) {
  std::lock_guard lk(mu_);
  const auto it = sessions_.find(s.sid());
  if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
  if (std::exchange(s.unjoined, false)) --unjoined_;
  if (s.member_index != no_index) {
    drop_member(members_, s);
    // Lists already handed out stay valid; only the next members() call builds a new one.
    snapshot_.reset();
  }
}

void State::join(const SessionPtr& s) {
  std::lock_guard lk(mu_);
  if (std::exchange(s->unjoined, false)) --unjoined_;
  if (s->member_index != no_index) return;
  s->member_index = members_.size();
  members_.push_back(s);
  snapshot_.reset();
}

void State::leave(Session& s) {
  std::lock_guard lk(mu_);
  if (s.member_index == no_index) return;
  drop_member(members_, s);
  snapshot_.reset();
}

std::shared_ptr<const std::vector<SessionPtr>> State::members() {
  std::lock_guard lk(mu_);
  if (!snapshot_) snapshot_ = std::make_shared<const std::vector<SessionPtr>>(members_);
  return snapshot_;
}

std::size_t State::member_count() {
  std::lock_guard lk(mu_);
  return members_.size();
}

std::vector<SessionPtr> State::take_all() {
  std::lock_guard lk(mu_);
  std::vector<SessionPtr> all;
  all.reserve(sessions_.size());
  for (auto& [sid, s] : sessions_) {
    s->unjoined = false;
    all.push_back(std::move(s));
  }
  sessions_.clear();
  unjoined_ = 0;
  for (auto& m : members_) m->member_index = no_index;
  members_.clear();
  snapshot_.reset();
  return all;
}

}  // namespace socketio::detail
