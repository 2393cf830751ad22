#include "relay_server/core/outbox.hpp"

#include <algorithm>
#include <tuple>

namespace corvessa::relay_core {
namespace {

// What a datagram costs its sender's turn: its bytes, and at least one so
// that empty ones take turns too.
std::uint64_t cost_of(const SharedFrame& frame) { return std::max<std::size_t>(frame->size(), 1); }

}  // namespace

// ---- the pool

void OutboxPool::enrol(Outbox* outbox) {
  const std::lock_guard guard(lock_);
  outboxes_.insert(outbox);
}

void OutboxPool::withdraw(Outbox* outbox) {
  const std::lock_guard guard(lock_);
  outboxes_.erase(outbox);
}

void OutboxPool::make_room(std::size_t bytes) {
  const std::lock_guard guard(lock_);
  const std::size_t queued = metrics_.queued_bytes.load(std::memory_order_relaxed);
  if (queued + bytes <= max_bytes_) return;  // another push made room meanwhile
  const std::size_t target = max_bytes_ - max_bytes_ / 8;
  const std::size_t excess = queued + bytes - std::min(target, queued + bytes);

  // The largest queues are cut down to one level, the highest that frees
  // enough: a few members far behind lose their backlog, and the many that
  // hold a little lose nothing.
  std::vector<std::pair<std::size_t, Outbox*>> sizes;
  sizes.reserve(outboxes_.size());
  for (Outbox* outbox : outboxes_) {
    const std::size_t size = outbox->shown_bytes_.load(std::memory_order_relaxed);
    if (size != 0) sizes.emplace_back(size, outbox);
  }
  std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t level = 0;
  std::size_t cut = 0;
  std::size_t sum = 0;
  while (cut < sizes.size()) {
    sum += sizes[cut].first;
    ++cut;
    if (sum < excess) continue;
    level = (sum - excess) / cut;
    if (cut == sizes.size() || level >= sizes[cut].first) break;
  }
  for (std::size_t i = 0; i < cut; ++i) sizes[i].second->shed(level);
}

// ---- the queue

Outbox::Outbox(OutboxLimits limits, OutboxPool* pool) : limits_(limits), pool_(pool) {
  if (pool_) pool_->enrol(this);
}

Outbox::~Outbox() {
  if (!pool_) return;
  pool_->withdraw(this);
  pool_->metrics().queued_bytes.fetch_sub(datagram_bytes_, std::memory_order_relaxed);
}

void Outbox::account_locked(std::ptrdiff_t bytes) {
  datagram_bytes_ += static_cast<std::size_t>(bytes);
  shown_bytes_.store(datagram_bytes_, std::memory_order_relaxed);
  if (pool_) pool_->metrics().queued_bytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
}

Outbox::Push Outbox::push_locked(Item item) {
  control_items_.push_back(std::move(item));
  if (writing_) return {Outcome::Queued, false};
  writing_ = true;
  return {Outcome::Queued, true};
}

std::uint32_t Outbox::take_slot() {
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  slots_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

SharedFrame Outbox::remove_locked(std::uint16_t sender, std::uint32_t index) {
  Flow& flow = flows_[sender];
  Slot& slot = slots_[index];
  (slot.prev == NONE ? flow.head : slots_[slot.prev].next) = slot.next;
  (slot.next == NONE ? flow.tail : slots_[slot.next].prev) = slot.prev;
  const std::size_t size = slot.frame->size();
  flow.bytes -= size;
  --datagrams_;
  account_locked(-static_cast<std::ptrdiff_t>(size));
  free_slots_.push_back(index);
  return std::move(slot.frame);
}

bool Outbox::later(const Turn& a, const Turn& b) { return std::tie(a.start, a.order) > std::tie(b.start, b.order); }

void Outbox::sift_top_down_locked() {
  // The top's turn moved later: it sinks to its place, one pass instead of
  // a pop and a push for the sender that stays busy (the common case).
  const std::size_t size = turns_.size();
  std::size_t at = 0;
  const Turn moving = turns_[0];
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    if (child + 1 < size && later(turns_[child], turns_[child + 1])) ++child;
    if (!later(moving, turns_[child])) break;
    turns_[at] = turns_[child];
    at = child;
  }
  turns_[at] = moving;
}

void Outbox::add_turn_locked(std::uint16_t sender) {
  // Turns whose datagram went another way (dropped) linger until they reach
  // the top; past this many the heap is built again from the queues.
  if (turns_.size() > 2 * flows_.size() + 64) {
    turns_.clear();
    for (std::size_t s = 0; s < flows_.size(); ++s) {
      if (s == sender || flows_[s].head == NONE) continue;
      const Slot& head = slots_[flows_[s].head];
      turns_.push_back({head.start, head.order, static_cast<std::uint16_t>(s)});
    }
    std::make_heap(turns_.begin(), turns_.end(), later);
  }
  const Slot& head = slots_[flows_[sender].head];
  turns_.push_back({head.start, head.order, sender});
  std::push_heap(turns_.begin(), turns_.end(), later);
}

std::size_t Outbox::drop_stale_locked(Clock::time_point now) {
  std::size_t dropped = 0;
  for (std::size_t s = 0; s < flows_.size(); ++s) {
    const auto sender = static_cast<std::uint16_t>(s);
    bool moved = false;
    while (flows_[s].head != NONE && now - slots_[flows_[s].head].queued_at > limits_.max_datagram_age) {
      remove_locked(sender, flows_[s].head);
      ++dropped;
      moved = true;
    }
    if (moved && flows_[s].head != NONE) add_turn_locked(sender);
  }
  return dropped;
}

std::uint16_t Outbox::largest_flow_locked(std::uint16_t incoming, std::size_t extra) const {
  std::uint16_t largest = incoming;
  std::size_t most = incoming < flows_.size() ? flows_[incoming].bytes + extra : extra;
  for (std::size_t s = 0; s < flows_.size(); ++s) {
    if (flows_[s].bytes > most) {
      most = flows_[s].bytes;
      largest = static_cast<std::uint16_t>(s);
    }
  }
  return largest;
}

Outbox::Push Outbox::push_datagram(SharedFrame frame, std::uint16_t sender, Clock::time_point now) {
  const std::size_t size = frame->size();
  if (pool_ && pool_->metrics().queued_bytes.load(std::memory_order_relaxed) + size > pool_->max_bytes_) {
    pool_->make_room(size);
  }
  const std::lock_guard guard(lock_);
  if (closing_) return {Outcome::Closed};
  const auto over = [&] {
    return datagrams_ > 0 &&
           (datagrams_ >= limits_.max_datagrams || datagram_bytes_ + size > limits_.max_datagram_bytes);
  };
  std::size_t displaced = 0;
  if (over()) {
    if (const std::size_t stale = drop_stale_locked(now); stale != 0 && pool_) {
      pool_->metrics().count_drop(DropReason::Stale, stale);
    }
    while (over()) {
      const std::uint16_t victim = largest_flow_locked(sender, size);
      if (victim == sender) return {Outcome::Full, false, displaced + 1};
      Flow& flow = flows_[victim];
      const std::uint32_t newest = flow.tail;
      // Its turns go back to where they stood before the datagram came.
      flow.finish = slots_[newest].start;
      remove_locked(victim, newest);
      ++displaced;
    }
  }

  if (sender >= flows_.size()) flows_.resize(sender + std::size_t{1});
  Flow& flow = flows_[sender];
  const std::uint64_t cost = cost_of(frame);
  const std::uint32_t index = take_slot();
  Slot& slot = slots_[index];
  slot.frame = std::move(frame);
  slot.queued_at = now;
  // A sender that has had nothing queued lately starts where the queue is
  // now, so idle time earns it no burst; a busy one goes on from its own
  // last turn.
  slot.start = std::max(now_serving_, flow.finish);
  slot.order = next_order_++;
  slot.prev = flow.tail;
  slot.next = NONE;
  flow.finish = slot.start + cost;
  const bool was_idle = flow.head == NONE;
  (was_idle ? flow.head : slots_[flow.tail].next) = index;
  flow.tail = index;
  flow.bytes += size;
  ++datagrams_;
  account_locked(static_cast<std::ptrdiff_t>(size));
  if (was_idle) {
    // A member that keeps up has nothing queued when a datagram comes: its
    // turn is the only one, and there is no heap to keep.
    if (turns_.empty()) {
      turns_.push_back({slot.start, slot.order, sender});
    } else {
      add_turn_locked(sender);
    }
  }

  if (writing_) return {Outcome::Queued, false, displaced};
  writing_ = true;
  return {Outcome::Queued, true, displaced};
}

bool Outbox::cancel_join_locked(std::uint16_t peer) {
  const auto unsent = std::find(unsent_joins_.begin(), unsent_joins_.end(), peer);
  if (unsent == unsent_joins_.end()) return false;
  unsent_joins_.erase(unsent);
  // The newest items are the likeliest: a peer that joins and leaves again
  // at once has its PeerJoined near the back.
  for (auto item = control_items_.end(); item != control_items_.begin();) {
    --item;
    if (item->news.kind == PeerNews::Kind::Joined && item->news.peer == peer) {
      control_items_.erase(item);
      --control_;
      return true;
    }
  }
  return false;
}

void Outbox::clear_datagrams_locked() {
  if (datagram_bytes_ != 0) account_locked(-static_cast<std::ptrdiff_t>(datagram_bytes_));
  slots_.clear();
  free_slots_.clear();
  flows_.clear();
  turns_.clear();
  datagrams_ = 0;
}

Outbox::Push Outbox::push_control(SharedFrame frame, PeerNews news) {
  const std::lock_guard guard(lock_);
  if (closing_) return {Outcome::Closed};
  if (news.kind == PeerNews::Kind::Left && cancel_join_locked(news.peer)) return {Outcome::Cancelled};
  if (control_ >= limits_.max_control) {
    // A member this far behind on joins and leaves is not reading at all;
    // keeping its messages would let room churn grow the relay without bound.
    closing_ = true;
    control_items_.clear();
    unsent_joins_.clear();
    clear_datagrams_locked();
    control_ = 0;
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
  clear_datagrams_locked();
  return push_locked(Item{std::move(last), false, code, std::move(reason)});
}

bool Outbox::pop_batch(std::vector<Item>& batch, std::size_t byte_budget, Clock::time_point now) {
  const std::lock_guard guard(lock_);
  std::size_t taken = 0;
  bool took = false;
  while (!control_items_.empty() && (!took || taken < byte_budget)) {
    Item& item = control_items_.front();
    const std::size_t size = item.frame ? item.frame->size() : 0;
    if (!item.close_code) {
      --control_;
      if (item.news.kind == PeerNews::Kind::Joined) std::erase(unsent_joins_, item.news.peer);
    }
    // A bare Close weighs nothing but still counts as taken.
    taken += size;
    took = true;
    batch.push_back(std::move(item));
    control_items_.pop_front();
  }

  // This is the relay's forwarding path, once per datagram delivered: the
  // head is unlinked in place, the sender's next turn replaces the top of
  // the heap, and the bytes are accounted once for the whole batch.
  std::size_t stale = 0;
  std::size_t popped_bytes = 0;
  while (datagrams_ > 0 && (!took || taken < byte_budget)) {
    Turn& top = turns_.front();
    Flow& flow = flows_[top.sender];
    if (flow.head == NONE || slots_[flow.head].order != top.order) {  // dropped meanwhile
      std::pop_heap(turns_.begin(), turns_.end(), later);
      turns_.pop_back();
      continue;
    }
    const std::uint32_t index = flow.head;
    Slot& slot = slots_[index];
    now_serving_ = slot.start;
    const bool aged = now - slot.queued_at > limits_.max_datagram_age;
    SharedFrame frame = std::move(slot.frame);
    flow.head = slot.next;
    (flow.head == NONE ? flow.tail : slots_[flow.head].prev) = NONE;
    const std::size_t size = frame->size();
    flow.bytes -= size;
    popped_bytes += size;
    --datagrams_;
    free_slots_.push_back(index);
    if (flow.head != NONE) {
      top.start = slots_[flow.head].start;
      top.order = slots_[flow.head].order;
      sift_top_down_locked();
    } else {
      if (turns_.size() > 1) std::pop_heap(turns_.begin(), turns_.end(), later);
      turns_.pop_back();
    }
    if (aged) {
      ++stale;
      continue;
    }
    taken += size;
    took = true;
    batch.push_back(Item{std::move(frame), true, std::nullopt, {}});
  }
  if (popped_bytes != 0) account_locked(-static_cast<std::ptrdiff_t>(popped_bytes));
  if (stale != 0 && pool_) pool_->metrics().count_drop(DropReason::Stale, stale);
  if (!took) writing_ = false;
  return took;
}

std::size_t Outbox::shed(std::size_t keep) {
  const std::lock_guard guard(lock_);
  const std::size_t before = datagram_bytes_;
  std::size_t dropped = 0;
  while (datagrams_ > 0 && datagram_bytes_ > keep) {
    const std::uint16_t victim = largest_flow_locked(0, 0);
    Flow& flow = flows_[victim];
    const std::uint32_t newest = flow.tail;
    flow.finish = slots_[newest].start;
    remove_locked(victim, newest);
    ++dropped;
  }
  if (dropped != 0 && pool_) pool_->metrics().count_drop(DropReason::GlobalQueueFull, dropped);
  return before - datagram_bytes_;
}

void Outbox::shut() {
  const std::lock_guard guard(lock_);
  closing_ = true;
  control_items_.clear();
  unsent_joins_.clear();
  clear_datagrams_locked();
  control_ = 0;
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
