// AccountTable: the relay accounts a send rate keeps state for.
//
// The accounts come from the callers (a mail may name its own), so the
// table is bounded. It holds at most `cap` accounts at once: Find gives
// null for a new one past that, and Full says so. An account is forgotten
// once it has been unused for a window (Used marks a use) with nobody
// waiting and no pause; one still waited for or paused when Forget meets
// it counts as used then. The least recently used come first, so Forget
// costs what it drops.
//
// `State` has a TurnQueue `queue` and a time point `paused_until`. Entries
// stay where they are until forgotten. Not locked: the owner's mutex
// guards it.
#ifndef MAILNOTIFY_API_V1_MAIL_LIMITS_ACCOUNT_TABLE_H_
#define MAILNOTIFY_API_V1_MAIL_LIMITS_ACCOUNT_TABLE_H_

#include <boost/intrusive/list.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/error.h"

namespace mail {

template <class State>
class AccountTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    const std::string* key = nullptr;  // its key in the table
    boost::intrusive::list_member_hook<> by_use;
    Clock::time_point last_use;
    State state;
  };

  AccountTable(Clock::duration window, std::size_t cap) : window_(window), cap_(cap) {}
  ~AccountTable() { by_use_.clear(); }  // unlinked before the entries go
  AccountTable(const AccountTable&) = delete;
  AccountTable& operator=(const AccountTable&) = delete;

  // The account's entry, made (and used now) when it has none and there is room.
  Entry* Find(const std::string& key, Clock::time_point now) {
    auto it = entries_.find(key);
    if (it != entries_.end()) return &it->second;
    if (entries_.size() >= cap_) return nullptr;
    it = entries_.try_emplace(key).first;
    Entry& e = it->second;
    e.key = &it->first;
    e.last_use = now;
    by_use_.push_back(e);
    return &e;
  }

  void Used(Entry& e, Clock::time_point now) {
    e.last_use = now;
    by_use_.erase(by_use_.iterator_to(e));
    by_use_.push_back(e);
  }

  void Forget(Clock::time_point now) {
    while (!by_use_.empty() && now - by_use_.front().last_use >= window_) {
      Entry& e = by_use_.front();
      if (!e.state.queue.empty() || now < e.state.paused_until) {
        Used(e, now);
        continue;
      }
      by_use_.pop_front();
      entries_.erase(entries_.find(*e.key));
    }
  }

  std::size_t size() const { return entries_.size(); }

  // The failure of a mail whose account found no room.
  platform::Error Full() const {
    return platform::Error(fmt::format("more than {} relay accounts in use", cap_));
  }

 private:
  using ByUse = boost::intrusive::list<
      Entry, boost::intrusive::member_hook<Entry, boost::intrusive::list_member_hook<>, &Entry::by_use>>;

  const Clock::duration window_;
  const std::size_t cap_;
  std::unordered_map<std::string, Entry> entries_;
  ByUse by_use_;  // least recently used first
};

}  // namespace mail

#endif  // MAILNOTIFY_API_V1_MAIL_LIMITS_ACCOUNT_TABLE_H_
