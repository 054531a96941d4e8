// Every file the app stores, through its real save and read functions: a save that fails part-way
// keeps the previous file, and a process killed at any moment leaves every file readable, holding
// its last completed save or the one in progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/digest/digest.h"
#include "vyr/inbox/state.h"
#include "vyr/inbox/store.h"
#include "vyr/platform/credential_store.h"
#include "vyr/records/read_marks.h"
#include "vyr/state/app_state.h"
#include "vyr/util/file.h"
#include "vyr/util/env.h"
#include "vyr/util/file_faults.h"
#include "vyr/util/json.h"
#include "vyr/util/log.h"
#include "vyr/test/support.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// One stored file: how the app saves version `v` of it (with the saver's answer, for the savers
// that give one), which version the file holds now (or the reader's error), what the app's own
// loader takes from it (0: it started empty or with the defaults) and a text of the right JSON but
// with a wrong type in it.
struct StoredFile {
  std::string name;
  bool durable;
  std::function<Status(int v)> saved;
  std::function<Result<int>()> version;
  std::function<int()> load;
  std::string wrong_types;

  void save(int v) const { (void)saved(v); }
};

Result<int> number_after(const std::string& text, size_t prefix) {
  try {
    return std::stoi(text.substr(prefix));
  } catch (...) {
    return err("no version in " + text);
  }
}

std::string text_of(const fs::path& p) {
  auto r = read_file(p.string());
  return r.ok() && r->has_value() ? **r : std::string();
}

std::vector<StoredFile> stored_files(const fs::path& dir) {
  const Endpoints endpoints = Endpoints::from_build();
  std::vector<StoredFile> files;
  files.push_back({"config.json", true,
                   [=](int v) {
                     Config c = default_config(endpoints);
                     c.topic_id = "t_" + std::to_string(v);
                     return write_config(dir / "config.json", c);
                   },
                   [=]() -> Result<int> {
                     auto c = parse_config_json(text_of(dir / "config.json"), endpoints);
                     if (!c.ok()) return std::move(c).take_error();
                     return number_after(c->topic_id, 2);
                   },
                   [=] {
                     MemEnv env;
                     std::string topic = load_config(dir, endpoints, env).topic_id;
                     return topic.empty() ? 0 : number_after(topic, 2).value_or(-1);
                   },
                   R"({"topic_id": 7})"});
  files.push_back({"read.json", true,
                   [=](int v) {
                     save_read_ids(dir.string(), {"m_" + std::to_string(v)});
                     return Status{};
                   },
                   [=]() -> Result<int> {
                     auto ids = json::parse<std::vector<std::string>>(text_of(dir / "read.json"));
                     if (!ids.ok()) return std::move(ids).take_error();
                     if (ids->size() != 1) return err("not one read mark");
                     return number_after(ids->front(), 2);
                   },
                   [=] {
                     std::unordered_set<std::string> ids;
                     load_read_ids(dir.string(), ids);
                     return ids.empty() ? 0 : number_after(*ids.begin(), 2).value_or(-1);
                   },
                   R"(["m_1", 2])"});
  files.push_back(
      {"digest.json", true,
       [=](int v) {
         Pending p;
         p.topic_id = "t_digest";
         p.mode = DigestMode::kHourly;
         p.titles = {"Build " + std::to_string(v)};
         p.count = 1;
         write_digest_file((dir / "digest.json").string(), {{"t_digest", p}});
         return Status{};
       },
       [=]() -> Result<int> {
         auto m = read_digest_store(text_of(dir / "digest.json"));
         if (!m.ok()) return std::move(m).take_error();
         if (m->size() != 1 || m->begin()->second.titles.size() != 1) {
           return err("not one batch");
         }
         return number_after(m->begin()->second.titles.front(), 6);
       },
       [=] {
         AppData data;
         data.data_dir = dir.string();
         inbox::load_digest_store(data);
         if (data.digest.empty()) return 0;
         return number_after(data.digest.begin()->second.titles.front(), 6).value_or(-1);
       },
       R"({"pending": []})"});
  files.push_back({"envelopes.json", false,
                   [=](int v) {
                     // A full store, so that a write takes long enough to be cut by a kill.
                     AppData data;
                     data.data_dir = dir.string();
                     for (int i = 0; i < 200; ++i) {
                       Envelope e;
                       e.id = "m_" + std::to_string(v) + "_" + std::to_string(i);
                       e.topic_id = "t_0123456789abcdef01234567";
                       e.ts = "2025-01-01T00:00:00Z";
                       e.title = "Build finished";
                       e.sha256 = std::string(64, 'a');
                       e.preview = std::string(300, 'p');
                       data.envelopes.push_back(std::move(e));
                     }
                     inbox::write_envelopes_json(data);
                     flush_store_files();
                     return Status{};
                   },
                   [=]() -> Result<int> {
                     auto list = read_envelope_list(text_of(dir / "envelopes.json"));
                     if (!list.ok()) return std::move(list).take_error();
                     if (list->size() != 200) return err("not 200 envelopes");
                     return number_after(list->front().id, 2);
                   },
                   [=] {
                     AppData data;
                     data.data_dir = dir.string();
                     inbox::load_envelope_store(data);
                     if (data.envelopes.empty()) return 0;
                     return number_after(data.envelopes.front().id, 2).value_or(-1);
                   },
                   R"([{"id": 5}])"});
  files.push_back({"credentials.json", true,
                   [=](int v) -> Status {
                     auto set = platform::make_file_store(dir / "credentials.json")
                                    ->set("vyr", "token", "v" + std::to_string(v));
                     if (!set.ok()) return err(set.error().text);
                     return {};
                   },
                   [=]() -> Result<int> {
                     auto got =
                         platform::make_file_store(dir / "credentials.json")->get("vyr", "token");
                     if (!got.ok()) return err(got.error().text);
                     return number_after(got.value(), 1);
                   },
                   [=] {
                     auto got =
                         platform::make_file_store(dir / "credentials.json")->get("vyr", "token");
                     return got.ok() ? number_after(got.value(), 1).value_or(-1) : 0;
                   },
                   R"({"vyr": {"token": 5}})"});
  return files;
}

class StoredFilesTest : public ::testing::Test {
 protected:
  bool temporaries_left() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
  test::ScratchDir scratch_{"stored"};
  const fs::path dir_ = scratch_.path();
};

// For each file in turn, each way a save can break: the file keeps the previous save whole and
// no temporary is left behind. (A file that is not flushed never meets a failing flush.)
TEST_F(StoredFilesTest, FailedSaveKeepsThePreviousSave) {
  using F = FaultyFileSystem::Fault;
  const std::pair<F, const char*> faults[] = {
      {F::kOpen, "open"},         {F::kDiskFull, "disk full"}, {F::kShortWrite, "short write"},
      {F::kWrite, "write error"}, {F::kSync, "flush"},         {F::kClose, "close"},
      {F::kRename, "rename"},
  };
  for (const auto& file : stored_files(dir_)) {
    for (const auto& [fault, what] : faults) {
      SCOPED_TRACE(file.name + ": " + what);
      file.save(1);
      ASSERT_EQ(file.version().value_or(-1), 1);
      FaultyFileSystem faulty;
      {
        ScopedFileSystem seam(faulty);
        faulty.arm(fault, file.name);
        file.save(2);
      }
      const bool expect_fired = fault != F::kSync || file.durable;
      EXPECT_EQ(faulty.fired(), expect_fired);
      EXPECT_EQ(file.version().value_or(-1), expect_fired ? 1 : 2);
      EXPECT_FALSE(temporaries_left());
    }
  }
}

// The n-th write of a save fails: for every n the save can reach, the previous save survives.
TEST_F(StoredFilesTest, NthWriteFailureKeepsThePreviousSave) {
  struct SmallWrites : FaultyFileSystem {
    long write(int fd, const char* data, size_t size) override {
      return FaultyFileSystem::write(fd, data, size < 512 ? size : 512);
    }
  };
  for (const auto& file : stored_files(dir_)) {
    file.save(1);
    SmallWrites counting;
    {
      ScopedFileSystem seam(counting);
      file.save(1);
    }
    const int writes = counting.writes(file.name);
    ASSERT_GT(writes, 0) << file.name;
    for (int nth = 1; nth <= writes; nth += std::max(1, writes / 7)) {
      SCOPED_TRACE(file.name + " write " + std::to_string(nth) + " of " + std::to_string(writes));
      SmallWrites faulty;
      {
        ScopedFileSystem seam(faulty);
        faulty.arm(FaultyFileSystem::Fault::kWrite, file.name, nth);
        file.save(2);
      }
      EXPECT_TRUE(faulty.fired());
      EXPECT_EQ(file.version().value_or(-1), 1);
      EXPECT_FALSE(temporaries_left());
    }
  }
}

std::vector<fs::path> damaged_copies(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// For each file, each way it can be damaged: the loader starts as if the file were missing, the
// file is kept aside as NAME.damaged-<time> with one WARN naming both, and the next save writes a
// new NAME without touching the kept copy.
TEST_F(StoredFilesTest, DamagedFileIsKeptAsideAndTheLoaderStartsEmpty) {
  for (const auto& file : stored_files(dir_)) {
    file.save(1);
    flush_store_files();
    ASSERT_EQ(file.load(), 1) << file.name << ": the loader reads a good file";
    const std::string good = text_of(dir_ / file.name);
    struct Damage {
      const char* what;
      std::string text;
      bool oversize;
    };
    const Damage damages[] = {
        {"truncated", good.substr(0, good.size() / 2), false},
        {"invalid JSON", "{\"a\" 1,}", false},
        {"wrong types", file.wrong_types, false},
        {"empty", "", false},
        {"over the size cap", good, true},
    };
    for (const auto& damage : damages) {
      SCOPED_TRACE(file.name + ": " + damage.what);
      ASSERT_TRUE(write_whole_file((dir_ / file.name).string(), damage.text).ok());
      const size_t cap = file.name == "envelopes.json" ? inbox::kEnvelopeFileCap : kStoredFileCap;
      if (damage.oversize) fs::resize_file(dir_ / file.name, cap + 1);
      std::vector<std::string> lines;
      int loaded = 0;
      {
        test::LogCapture log;
        loaded = file.load();
        lines = log.lines();
      }
      EXPECT_EQ(loaded, 0);
      EXPECT_FALSE(fs::exists(dir_ / file.name));
      auto kept = damaged_copies(dir_, file.name);
      ASSERT_EQ(kept.size(), 1u);
      if (damage.oversize) {
        EXPECT_EQ(fs::file_size(kept[0]), cap + 1);
      } else {
        EXPECT_EQ(text_of(kept[0]), damage.text);
      }
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN " + file.name + " is damaged ("), std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find(kept[0].filename().string()), std::string::npos) << lines[0];
      if (damage.oversize) {
        EXPECT_NE(lines[0].find("larger than " + std::to_string(cap >> 20) + " MiB"),
                  std::string::npos);
      }

      file.save(2);
      flush_store_files();
      EXPECT_EQ(file.version().value_or(-1), 2);
      EXPECT_EQ(file.load(), 2);
      if (damage.oversize) {
        EXPECT_EQ(fs::file_size(kept[0]), cap + 1);
      } else {
        EXPECT_EQ(text_of(kept[0]), damage.text) << "the next save left the kept copy alone";
      }
      fs::remove(kept[0]);
    }
  }
}

// For each file, what stands at its path and is not a plain file: the loader neither waits on it
// (a FIFO without a writer) nor reads without end (a device), keeps it aside as damaged and starts
// empty. A file this process may not read is left in place, with one WARN saying so.
TEST_F(StoredFilesTest, NotAPlainFileIsKeptAsideAndAnUnreadableOneStays) {
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& file : stored_files(dir_)) {
    const fs::path path = dir_ / file.name;
    for (const auto& kind : kinds) {
      SCOPED_TRACE(file.name + ": " + kind.what);
      fs::remove(path);
      kind.make(path);
      std::vector<std::string> lines;
      {
        test::LogCapture log;
        EXPECT_EQ(file.load(), 0);
        lines = log.lines();
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      auto kept = damaged_copies(dir_, file.name);
      ASSERT_EQ(kept.size(), 1u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN " + file.name + " is damaged (not a regular file"),
                std::string::npos)
          << lines[0];
      fs::remove(kept[0]);
    }

    SCOPED_TRACE(file.name + ": permission denied");
    file.save(3);
    flush_store_files();
    const std::string before = text_of(path);
    FaultyFileSystem faulty;
    std::vector<std::string> lines;
    {
      ScopedFileSystem seam(faulty);
      faulty.arm(FaultyFileSystem::Fault::kReadDenied, file.name);
      test::LogCapture log;
      EXPECT_EQ(file.load(), 0);
      lines = log.lines();
    }
    EXPECT_TRUE(faulty.fired());
    EXPECT_EQ(text_of(path), before);
    EXPECT_TRUE(damaged_copies(dir_, file.name).empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN " + file.name +
                            " cannot be read (Permission denied (os error 13)): left in place"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(file.load(), 3);
  }
}

// For each file, one this process may not read (another user's, left by a run under sudo): the
// loader starts without it, and a save neither writes over it nor removes it. The save fails with
// one line naming the file and the mend, given back to the caller or, for the files saved without
// an answer, logged once. Once it reads again (the next start), it loads whole and saves again.
TEST_F(StoredFilesTest, AFileThatCouldNotBeReadIsLeftByteForByte) {
  const std::string mend = "make this user its owner or let this user read it (chown, chmod)";
  for (const auto& file : stored_files(dir_)) {
    SCOPED_TRACE(file.name);
    const fs::path path = dir_ / file.name;
    file.save(3);
    flush_store_files();
    const std::string before = text_of(path);
    Status saved;
    std::vector<std::string> lines;
    {
      FaultyFileSystem faulty;
      ScopedFileSystem seam(faulty);
      faulty.arm_every(FaultyFileSystem::Fault::kReadDenied, file.name);
      EXPECT_EQ(file.load(), 0);
      ASSERT_TRUE(faulty.fired());
      test::LogCapture log;
      saved = file.saved(4);
      flush_store_files();
      lines = log.lines();
    }
    EXPECT_EQ(text_of(path), before);
    EXPECT_FALSE(temporaries_left());
    EXPECT_TRUE(damaged_copies(dir_, file.name).empty());
    if (!saved.ok()) lines = {saved.error()};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(file.name), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(mend), std::string::npos) << lines[0];

    EXPECT_EQ(file.load(), 3);
    file.save(5);
    flush_store_files();
    EXPECT_EQ(file.version().value_or(-1), 5);
  }
}

// A child process saves every file in a loop and is killed at a random moment, a few hundred
// times. After each kill every file reads and holds its last completed save or a newer one that
// the child had begun; no file ever goes back.
TEST_F(StoredFilesTest, KillNineLeavesEveryFileReadable) {
  auto files = stored_files(dir_);
  const size_t n = files.size();
  // Seeded here without the write-behind thread, which a forked child would not inherit.
  std::vector<int> completed(n, 0);
  for (size_t f = 0; f < n; ++f) {
    if (files[f].name == "envelopes.json") {
      ASSERT_OK(write_whole_file((dir_ / "envelopes.json").string(), "[]"));
      completed[f] = -1;
    } else {
      files[f].save(0);
    }
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int next = 1;
  const int kills = 300;
  for (int k = 0; k < kills; ++k) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int start = next;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int v = start;; ++v) {
        for (size_t f = 0; f < n; ++f) {
          files[f].save(v);
          const int done[2] = {static_cast<int>(f), v};
          if (::write(fds[1], done, sizeof done) != sizeof done) ::_exit(3);
        }
      }
    }
    ::close(fds[1]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    int max_started = start;
    int done[2];
    while (::read(fds[0], done, sizeof done) == sizeof done) {
      completed[static_cast<size_t>(done[0])] = done[1];
      max_started =
          std::max(max_started, done[1] + (static_cast<size_t>(done[0]) + 1 == n ? 1 : 0));
    }
    ::close(fds[0]);
    for (size_t f = 0; f < n; ++f) {
      auto v = files[f].version();
      if (completed[f] < 0 && !v.ok()) {
        // envelopes.json before its first save: still the seeded empty list
        ASSERT_EQ(text_of(dir_ / "envelopes.json"), "[]") << "after kill " << k;
        continue;
      }
      ASSERT_OK(v) << files[f].name << " after kill " << k;
      ASSERT_GE(*v, completed[f]) << files[f].name << " after kill " << k;
      ASSERT_LE(*v, max_started) << files[f].name << " after kill " << k;
      completed[f] = *v;
    }
    next = max_started + 1;
  }
  // The killed writers' temporaries are cleaned as start-up cleans them; a completed save after
  // all that leaves none behind.
  (void)remove_dead_writers_temporaries(dir_.string());
  for (const auto& file : files) file.save(next);
  EXPECT_FALSE(temporaries_left());
  for (const auto& file : files) EXPECT_EQ(file.version().value_or(-1), next) << file.name;
}

}  // namespace
}  // namespace vyr
