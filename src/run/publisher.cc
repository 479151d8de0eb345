/*
 * Fans each published event out to the subscribers' queues and keeps the recent ones for replay.
 * One mutex covers delivery, the window and the closed flag, so a Subscribe cannot fall between an
 * event's delivery and its entry into the window. The publisher owns its subscriptions while each
 * points back weakly, which avoids an ownership cycle. The methods ending in Locked expect the
 * caller to hold the mutex.
 */
#include "run/publisher.h"

#include <algorithm>

namespace tessarune::run {

void subscription::Close() {
  if (auto p = p_.lock()) p->remove(this);
  ch_.close();  // closing twice is harmless
}

std::shared_ptr<publisher> publisher::make(bool replay) {
  return std::shared_ptr<publisher>(new publisher(replay));
}

void publisher::setProgress(Progress hook) {
  std::lock_guard lock(mu_);
  onProgress_ = std::move(hook);
}

void publisher::dropLocked(size_t i) {
  subs_[i]->ch_.close();
  subs_[i] = std::move(subs_.back());
  subs_.pop_back();
}

void publisher::Publish(contract::RunEvent ev) {
  std::lock_guard lock(mu_);
  publishLocked(std::move(ev));
}

void publisher::publishLocked(contract::RunEvent ev) {
  if (closed_) return;
  if (ev.Kind == contract::RunEventKind::run_error) errorPublished_ = true;
  if (onProgress_) onProgress_();
  for (size_t i = 0; i < subs_.size();) {
    subscription& s = *subs_[i];
    if (s.ch_.try_send(ev)) {
      ++i;
      continue;
    }
    // A queue its reader closed is no reader falling behind.
    if (!s.ch_.closed()) s.truncated_.store(true, std::memory_order_release);
    // The last subscriber now sits at index i, so i must not advance. The flag was set before the
    // queue closes here, so a reader that reaches the end also sees it.
    dropLocked(i);
  }
  window_.push_back(std::move(ev));
  if (window_.size() > kReplayWindow) window_.pop_front();
}

std::shared_ptr<subscription> publisher::Subscribe() {
  auto s = std::make_shared<subscription>(weak_from_this());
  std::lock_guard lock(mu_);
  if (replay_) {
    // A full replay takes 1000 of the 1064 slots, which leaves 64 for live events before the
    // reader takes any.
    for (const contract::RunEvent& ev : window_) s->ch_.try_send(ev);  // always fits: queue > window
  }
  if (closed_) {
    s->ch_.close();
  } else {
    subs_.push_back(s);
  }
  return s;
}

void publisher::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

void publisher::closeLocked() {
  closed_ = true;
  for (const auto& s : subs_) s->ch_.close();
  subs_.clear();
}

void publisher::Finish(std::optional<contract::RunEvent> terminal) {
  std::lock_guard lock(mu_);
  // Both steps share one hold of the lock, so no other event can land after terminal.
  if (terminal && !errorPublished_) publishLocked(std::move(*terminal));
  closeLocked();
}

void publisher::remove(const subscription* s) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& p) { return p.get() == s; });
  if (it != subs_.end()) dropLocked(static_cast<size_t>(it - subs_.begin()));
}

bool publisher::empty() const {
  std::lock_guard lock(mu_);
  return subs_.empty();
}

size_t publisher::watcherCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace tessarune::run
