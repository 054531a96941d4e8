// A state for the inbox's tests: a temporary application directory, a recording host and a
// virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_host.h"
#include "vyr/test/support.h"
#include "vyr/inbox/state.h"
#include "vyr/util/clock.h"
#include "vyr/util/file.h"

namespace vyr::inbox::testing {

inline Envelope make_envelope(std::string id, std::string topic, std::string title,
                              std::string ts = "2025-01-01T00:00:00Z") {
  Envelope e;
  e.id = std::move(id);
  e.topic_id = std::move(topic);
  e.title = std::move(title);
  e.ts = std::move(ts);
  return e;
}

// `count` envelopes of `topic`, ids "{topic}{i}", one a second from second `first` on, newest
// first as the service lists a topic's page.
inline std::vector<Envelope> topic_history(const std::string& topic, int count, int first) {
  std::vector<Envelope> page;
  for (int i = count - 1; i >= 0; --i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-03-01T%02d:%02d:%02dZ", (first + i) / 3600,
                  (first + i) / 60 % 60, (first + i) % 60);
    page.push_back(make_envelope(topic + std::to_string(i), topic, "h", ts));
  }
  return page;
}

inline Subscription make_sub(std::string topic, uint8_t loudness = 3, std::string digest = "off") {
  Subscription s;
  s.topic_id = std::move(topic);
  s.loudness = loudness;
  s.digest = std::move(digest);
  return s;
}

class InboxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<VirtualClock>(from_unix_millis(1735689600000), true);
    pacing_clock_ = std::make_shared<VirtualClock>(from_unix_millis(1735689600000), true);
  }
  void TearDown() override {
    if (state_) state_->stopping = true;
  }

  // Builds the state from `config`; the store and batches start empty unless loaded.
  AppState& make_state(Config config = {}) {
    AppData data;
    data.config = std::move(config);
    data.data_dir = dir_.string();
    Host host = host_.host();
    host.start_sync = start_sync_supervisor;
    state_ = std::make_shared<AppState>(std::move(data), nullptr, std::move(host), clock_);
    state_->pacing.clock = pacing_clock_;
    return *state_;
  }

  // Reads a file of the data folder once the inbox's write-behind saves are done.
  std::string read(const std::string& name) {
    flush_store_files();
    auto r = read_file((dir_ / name).string());
    if (!r.ok() || !r->has_value()) return "";
    return **r;
  }
  // Writes a file of the data folder once no written-behind save can land on it afterwards.
  void write(const std::string& name, const std::string& text) {
    flush_store_files();
    ASSERT_OK(write_whole_file((dir_ / name).string(), text));
  }
  // Sets the virtual wall time to a Unix second.
  void at(uint64_t unix_secs) {
    clock_->set(from_unix_millis(static_cast<int64_t>(unix_secs) * 1000));
  }

  test::ScratchDir scratch_{"inbox"};
  const std::filesystem::path dir_ = scratch_.path();
  std::shared_ptr<VirtualClock> clock_;
  // Paces what the state announces to the main thread (coalescing under a burst).
  std::shared_ptr<VirtualClock> pacing_clock_;
  RecordingHost host_;
  std::shared_ptr<AppState> state_;
};

}  // namespace vyr::inbox::testing
