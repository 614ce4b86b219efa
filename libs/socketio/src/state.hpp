#pragma once
// The state shared by all sessions of one server: the settings, the connect handler, the
// session table (by sid) and the members of "/".
//
// Threading: any thread; one mutex guards the table and the members, held only for the
// few steps of each call.

#include "socketio/socketio.hpp"

#include "base/string_map.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace socketio::detail {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class State {
 public:
  State(asio::any_io_executor executor, Settings settings, ConnectHandler on_connect);

  const asio::any_io_executor executor;
  const Settings settings;
  const ConnectHandler on_connect;

  // Enters a session that has not joined "/" yet into the table; false, and nothing
  // entered, when settings.max_unjoined_sessions such sessions are there already.
  bool admit(const SessionPtr& s);
  SessionPtr find(std::string_view sid);
  // Drops the session from the table and from "/".
  void remove(Session& s);
  void join(const SessionPtr& s);
  void leave(Session& s);
  // The members of "/" as one immutable list, rebuilt only after a change.
  std::shared_ptr<const std::vector<SessionPtr>> members();
  std::size_t member_count();
  // Empties the table and "/", handing back every session.
  std::vector<SessionPtr> take_all();

  // Session objects in memory, in the table or not: one that ended is gone once its
  // transports and timers let go of it.
  std::atomic<std::size_t> alive{0};

 private:
  std::mutex mu_;
  std::size_t unjoined_ = 0;  // sessions in the table that have not joined "/" yet
  base::StringMap<SessionPtr> sessions_;
  std::vector<SessionPtr> members_;
  std::shared_ptr<const std::vector<SessionPtr>> snapshot_;
};

}  // namespace socketio::detail
