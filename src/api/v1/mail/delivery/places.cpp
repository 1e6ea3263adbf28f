/*
 * Moves sessions and places between mails, idle lists and waiters without blocking: a waiter's
 * fields are filled first, then a posted timer cancel wakes it. Take grants at once or queues the
 * waiter; Back and FreePlace serve that queue before a session turns idle or a place free. Leave
 * and FreePlace may erase the group, so a reference to it must not be used after them.
 */
#include "api/v1/mail/delivery/places.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace mail::session_pool {

namespace {

// The keeper learns of a change at once (on the home thread, where its
// timer belongs) rather than at the end of its wait.
void TellKeeper(const std::shared_ptr<Session>& s) {
  boost::asio::post(s->home, [s] {
    if (s->timer != nullptr) s->timer->cancel();
  });
}

}  // namespace

Group& Places::GroupOf(const std::string& key) {
  std::unique_ptr<Group>& g = groups_[key];
  if (!g) {
    g = std::make_unique<Group>();
    g->key = key;
  }
  return *g;
}

Grant Places::Take(Group& g, Waiter* w) {
  Grant grant;
  if (!w->fresh && !g.idle.empty()) {
    grant.session = std::move(g.idle.back());
    g.idle.pop_back();
    grant.session->stage = Session::Stage::kLeased;
    return grant;
  }
  if (g.taken < bound_) {
    ++g.taken;
    ++taken_;
    grant.place = true;
    return grant;
  }
  if (w->fresh && !g.idle.empty()) {
    std::shared_ptr<Session> oldest = std::move(g.idle.front());
    g.idle.erase(g.idle.begin());
    // The quitting session still holds its place, so the waiter is queued below all the same.
    w->promised = true;
    Quit(oldest);
  }
  g.waiters.push_back(w);
  return grant;
}

void Places::Leave(Group& g, Waiter* w) {
  auto it = std::find(g.waiters.begin(), g.waiters.end(), w);
  if (it != g.waiters.end()) {
    g.waiters.erase(it);
    DropIfUnused(g);
  } else if (w->session) {
    // Without this the session would stay leased with no mail to return it.
    Back(std::move(w->session));
  } else if (w->place) {
    FreePlace(g);
  }
}

std::shared_ptr<Session> Places::Opened(Group& g, boost::asio::any_io_executor home) {
  return std::make_shared<Session>(&g, std::move(home));
}

void Places::Back(std::shared_ptr<Session> s) {
  Group& g = *s->group;
  for (auto it = g.waiters.begin(); it != g.waiters.end(); ++it) {
    Waiter* w = *it;
    // With a promised waiter first and a plain one second, the session goes to the second.
    if (w->promised) continue;
    if (w->fresh) {
      w->promised = true;
      Quit(s);
    } else {
      g.waiters.erase(it);
      w->session = std::move(s);
      Wake(w);
    }
    return;
  }
  s->stage = Session::Stage::kIdle;
  s->idle_since = Clock::now();
  g.idle.push_back(std::move(s));
}

void Places::Quit(const std::shared_ptr<Session>& s) {
  s->stage = Session::Stage::kQuitting;
  TellKeeper(s);
}

void Places::Closed(Session& s, bool keep_place) {
  s.stage = Session::Stage::kClosed;
  // A second call ends here, so no place is given up twice and a group possibly erased is left
  // alone.
  if (!s.holds_place) return;
  s.holds_place = false;
  if (!keep_place) FreePlace(*s.group);
}

void Places::FreePlace(Group& g) {
  if (!g.waiters.empty()) {
    Waiter* w = g.waiters.front();
    g.waiters.pop_front();
    // The place only changes hands: with two taken, both counts stay as they are.
    w->place = true;
    Wake(w);
    return;
  }
  --g.taken;
  --taken_;
  DropIfUnused(g);
}

bool Places::QuitIfIdleFor(Session& s, Clock::duration idle) {
  // A session leased since the keeper's wait began fails the stage test; one that passes is on the
  // idle list, so the search below finds it.
  if (s.stage != Session::Stage::kIdle || Clock::now() - s.idle_since < idle) return false;
  std::vector<std::shared_ptr<Session>>& list = s.group->idle;
  list.erase(std::find_if(list.begin(), list.end(),
                          [&s](const std::shared_ptr<Session>& p) { return p.get() == &s; }));
  s.stage = Session::Stage::kQuitting;
  return true;
}

// The waiter's task resumes on its own executor; the cancel is posted
// there because a timer belongs to its executor's thread.
void Places::Wake(Waiter* w) {
  w->woken = true;
  boost::asio::post(w->executor, [timer = w->timer] { timer->cancel(); });
}

void Places::DropIfUnused(Group& g) {
  if (g.taken == 0 && g.waiters.empty() && g.idle.empty()) groups_.erase(g.key);
}

}  // namespace mail::session_pool
