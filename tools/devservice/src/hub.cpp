#include "hub.h"

namespace vyr::devservice {

void Hub::add(const std::string& topic, const std::shared_ptr<FrameSink>& sink) {
  {
    std::lock_guard lock(mu_);
    sinks_.emplace(topic, sink);
  }
  changed_.notify_all();
}

void Hub::remove(const std::string& topic, const FrameSink* sink) {
  {
    std::lock_guard lock(mu_);
    auto [lo, hi] = sinks_.equal_range(topic);
    for (auto it = lo; it != hi;) {
      auto p = it->second.lock();
      if (!p || p.get() == sink)
        it = sinks_.erase(it);
      else
        ++it;
    }
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<FrameSink>> Hub::live(const std::string* topic) const {
  std::vector<std::shared_ptr<FrameSink>> out;
  std::lock_guard lock(mu_);
  auto add = [&](const std::weak_ptr<FrameSink>& w) {
    if (auto p = w.lock()) out.push_back(std::move(p));
  };
  if (topic) {
    auto [lo, hi] = sinks_.equal_range(*topic);
    for (auto it = lo; it != hi; ++it) add(it->second);
  } else {
    for (const auto& [t, w] : sinks_) add(w);
  }
  return out;
}

std::size_t Hub::broadcast(const std::string& topic, std::shared_ptr<const std::string> bytes,
                           bool binary) {
  // Send outside the lock: a sink only queues, but it should never wait on the registry.
  auto sinks = live(&topic);
  for (auto& s : sinks) s->send(bytes, binary);
  return sinks.size();
}

std::size_t Hub::drop_all(bool graceful) {
  auto sinks = live(nullptr);
  for (auto& s : sinks) s->drop(graceful);
  return sinks.size();
}

std::size_t Hub::silence_all() {
  auto sinks = live(nullptr);
  // Waits until every session has stopped reading, so a ping sent after this returns is never
  // answered. Bounded: a session whose loop has stopped can never report back.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = sinks.size();
  for (auto& s : sinks) {
    s->silence([pending] {
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  std::unique_lock lock(pending->mu);
  pending->cv.wait_for(lock, std::chrono::seconds(5), [&] { return pending->left == 0; });
  return sinks.size();
}

void Hub::park(std::shared_ptr<FrameSink> sink) {
  std::lock_guard lock(mu_);
  parked_.push_back(std::move(sink));
}

void Hub::release_parked() {
  std::vector<std::shared_ptr<FrameSink>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(parked_);
  }
  // Destroyed outside the lock: the last reference closes the socket.
}

std::size_t Hub::count(const std::string& topic) const { return live(&topic).size(); }

bool Hub::wait_for(const std::string& topic, std::size_t n,
                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    auto [lo, hi] = sinks_.equal_range(topic);
    for (auto it = lo; it != hi; ++it)
      if (!it->second.expired()) ++c;
    return c >= n;
  });
}

}  // namespace vyr::devservice
