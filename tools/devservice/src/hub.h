// The gateway's registry of open connections by topic, and the fan-out of frames to them.
// It knows nothing of sockets: a connection registers itself as a FrameSink.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vyr::devservice {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Queues one frame; never blocks. May be called from any thread.
  virtual void send(std::shared_ptr<const std::string> bytes, bool binary) = 0;
  // Ends the connection: with a close frame when graceful, else by cutting the TCP connection.
  virtual void drop(bool graceful) = 0;
  // Leaves the registry and stops reading and writing while the TCP connection stays open (a
  // peer that is gone without saying so). The sink parks itself in the hub until released.
  // Calls `done` once the connection is deaf and mute (or was already gone).
  virtual void silence(std::function<void()> done) = 0;
};

class Hub {
 public:
  void add(const std::string& topic, const std::shared_ptr<FrameSink>& sink);
  void remove(const std::string& topic, const FrameSink* sink);

  // Returns the number of connections the frame was queued to.
  std::size_t broadcast(const std::string& topic, std::shared_ptr<const std::string> bytes,
                        bool binary);
  std::size_t drop_all(bool graceful);
  std::size_t silence_all();

  // Keeps a silenced connection (and so its socket) alive until release_parked(), which cuts
  // them all.
  void park(std::shared_ptr<FrameSink> sink);
  void release_parked();

  std::size_t count(const std::string& topic) const;
  bool wait_for(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::vector<std::shared_ptr<FrameSink>> live(const std::string* topic) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Protected by mu_. Weak: a connection's lifetime is its own; it removes itself when it ends.
  std::multimap<std::string, std::weak_ptr<FrameSink>> sinks_;
  std::vector<std::shared_ptr<FrameSink>> parked_;
};

}  // namespace vyr::devservice
