#include "relay_server/core/outbox.hpp"

#include <algorithm>

namespace corvessa::relay_core {

Outbox::Push Outbox::push_locked(Item item) {
  items_.push_back(std::move(item));
  if (writing_) return {Outcome::Queued, false};
  writing_ = true;
  return {Outcome::Queued, true};
}

Outbox::Push Outbox::push_datagram(SharedFrame frame) {
  const std::lock_guard guard(lock_);
  if (closing_) return {Outcome::Closed};
  const std::size_t size = frame->size();
  if (datagrams_ > 0 &&
      (datagrams_ >= limits_.max_datagrams || datagram_bytes_ + size > limits_.max_datagram_bytes)) {
    return {Outcome::Full};
  }
  ++datagrams_;
  datagram_bytes_ += size;
  return push_locked(Item{std::move(frame), true, std::nullopt, {}});
}

bool Outbox::cancel_join_locked(std::uint16_t peer) {
  const auto unsent = std::find(unsent_joins_.begin(), unsent_joins_.end(), peer);
  if (unsent == unsent_joins_.end()) return false;
  unsent_joins_.erase(unsent);
  // The newest items are the likeliest: a peer that joins and leaves again
  // at once has its PeerJoined near the back.
  for (auto item = items_.end(); item != items_.begin();) {
    --item;
    if (item->news.kind == PeerNews::Kind::Joined && item->news.peer == peer) {
      items_.erase(item);
      --control_;
      return true;
    }
  }
  return false;
}

Outbox::Push Outbox::push_control(SharedFrame frame, PeerNews news) {
  const std::lock_guard guard(lock_);
  if (closing_) return {Outcome::Closed};
  if (news.kind == PeerNews::Kind::Left && cancel_join_locked(news.peer)) return {Outcome::Cancelled};
  if (control_ >= limits_.max_control) {
    // A member this far behind on joins and leaves is not reading at all;
    // keeping its messages would let room churn grow the relay without bound.
    closing_ = true;
    items_.clear();
    unsent_joins_.clear();
    datagrams_ = datagram_bytes_ = control_ = 0;
    return {Outcome::Full};
  }
  ++control_;
  if (news.kind == PeerNews::Kind::Joined) unsent_joins_.push_back(news.peer);
  return push_locked(Item{std::move(frame), false, std::nullopt, {}, news});
}

Outbox::Push Outbox::push_close(SharedFrame last, std::uint16_t code, std::string reason) {
  const std::lock_guard guard(lock_);
  if (closing_) return {Outcome::Closed};
  closing_ = true;
  // Datagrams are stale to a member we are sending away; joins and leaves
  // already queued still go out before the Close, in order.
  std::erase_if(items_, [](const Item& item) { return item.datagram; });
  datagrams_ = datagram_bytes_ = 0;
  return push_locked(Item{std::move(last), false, code, std::move(reason)});
}

bool Outbox::pop_batch(std::vector<Item>& batch, std::size_t byte_budget) {
  const std::lock_guard guard(lock_);
  if (items_.empty()) {
    writing_ = false;
    return false;
  }
  std::size_t taken = 0;
  while (!items_.empty() && (taken == 0 || taken < byte_budget)) {
    Item& item = items_.front();
    const std::size_t size = item.frame ? item.frame->size() : 0;
    if (item.datagram) {
      --datagrams_;
      datagram_bytes_ -= size;
    } else if (!item.close_code) {
      --control_;
      if (item.news.kind == PeerNews::Kind::Joined) std::erase(unsent_joins_, item.news.peer);
    }
    // A bare Close weighs nothing but still counts as taken.
    taken += std::max<std::size_t>(size, 1);
    batch.push_back(std::move(item));
    items_.pop_front();
  }
  return true;
}

void Outbox::shut() {
  const std::lock_guard guard(lock_);
  closing_ = true;
  items_.clear();
  unsent_joins_.clear();
  datagrams_ = datagram_bytes_ = control_ = 0;
}

std::size_t Outbox::queued_datagrams() const {
  const std::lock_guard guard(lock_);
  return datagrams_;
}

std::size_t Outbox::queued_datagram_bytes() const {
  const std::lock_guard guard(lock_);
  return datagram_bytes_;
}

std::size_t Outbox::queued_control() const {
  const std::lock_guard guard(lock_);
  return control_;
}

}  // namespace corvessa::relay_core
