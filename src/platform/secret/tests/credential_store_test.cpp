#include "round_trip.h"
#include "vyr/platform/credential_store.h"
#include "vyr/test/ok.h"
#include "vyr/util/file_faults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const std::string& tag) {
  fs::path dir =
      fs::temp_directory_path() / ("vyr-credstore-" + tag + "-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  return dir;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CredentialStoreTest, MemoryRoundTrip) {
  MemoryCredentialStore store;
  check_round_trip(store, "app.quolen.vyr");
}

TEST(CredentialStoreTest, FileRoundTripIsPrivateAndSurvivesReopen) {
  fs::path dir = fresh_dir("file");
  fs::path file = dir / "app.quolen.vyr" / std::string(kCredentialFileName);
  auto store = make_file_store(file);
  check_round_trip(*store, "app.quolen.vyr");
  ASSERT_TRUE(store->set("app.quolen.vyr", "vyr_sess", "vyr_sess_abcdefghijklmnopqrstu").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  auto again = make_file_store(file);
  EXPECT_EQ(again->get("app.quolen.vyr", "vyr_sess").value(), "vyr_sess_abcdefghijklmnopqrstu");
  fs::remove_all(dir);
}

TEST(CredentialStoreTest, DamagedFileIsKeptAsideAndNeverOverwritten) {
  fs::path dir = fresh_dir("damaged");
  fs::create_directories(dir);
  fs::path file = dir / "credentials.json";
  for (const std::string text : {"{\"svc\": {\"user\": 5}}", "[1,2]", "{\"svc\": {\"a\":", ""}) {
    SCOPED_TRACE(text);
    std::ofstream(file) << text;
    auto store = make_file_store(file);
    auto got = store->get("svc", "user");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CredentialErrorKind::kMissing);
    EXPECT_TRUE(store->set("svc", "user", "x").ok());
    EXPECT_EQ(store->get("svc", "user").value(), "x");
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind("credentials.json.damaged-", 0) != 0) continue;
      ++kept;
      std::ifstream in(e.path());
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
      fs::remove(e.path());
    }
    EXPECT_EQ(kept, 1);
  }
  fs::remove_all(dir);
}

// A file this process may not read (another user's, mended later) is left where it is: a set
// then must fail instead of replacing it with only the new secret.
TEST(CredentialStoreTest, AnUnreadableFileIsNeverWrittenOver) {
  fs::path dir = fresh_dir("unreadable");
  fs::path file = dir / "credentials.json";
  auto store = make_file_store(file);
  ASSERT_TRUE(store->set("svc", "old", "kept").ok());
  {
    FaultyFileSystem faulty;
    ScopedFileSystem seam(faulty);
    faulty.arm(FaultyFileSystem::Fault::kReadDenied, "credentials.json");
    auto saved = store->set("svc", "new", "x");
    EXPECT_TRUE(faulty.fired());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, CredentialErrorKind::kFailed);
  }
  EXPECT_EQ(store->get("svc", "old").value(), "kept");
  EXPECT_TRUE(store->set("svc", "new", "x").ok());
  EXPECT_EQ(store->get("svc", "old").value(), "kept");
  fs::remove_all(dir);
}

TEST(CredentialStoreTest, MemoryScriptedFailuresAndTampering) {
  MemoryCredentialStore store;
  store.fail(MemoryCredentialStore::Op::kSet, credential_unreachable("bus gone"), 1);
  auto first = store.set("s", "u", "v");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, CredentialErrorKind::kUnreachable);
  EXPECT_EQ(first.error().text, "Couldn't access platform secure storage: bus gone");
  EXPECT_TRUE(store.set("s", "u", "v").ok()) << "a counted failure runs out";
  store.fail(MemoryCredentialStore::Op::kGet, credential_failed("boom"));
  EXPECT_EQ(store.get("s", "u").error().kind, CredentialErrorKind::kFailed);
  EXPECT_EQ(store.get("s", "u").error().kind, CredentialErrorKind::kFailed);
  store.heal();
  store.tamper_writes([](std::string_view v) { return std::string(v) + "!"; });
  ASSERT_TRUE(store.set("s", "u", "v").ok());
  EXPECT_EQ(store.get("s", "u").value(), "v!");
  EXPECT_EQ(store.writes(), 2);
}

TEST(CredentialStoreTest, FallbackChoiceWarnsOnceWithoutSecretService) {
  if (secret_service_available()) GTEST_SKIP() << "a Secret Service answers here";
  fs::path dir = fresh_dir("choice");
  int warnings = 0;
  auto store = open_credential_store(dir, [&](const std::string& line) {
    ++warnings;
    EXPECT_NE(line.find("credentials.json"), std::string::npos);
  });
  EXPECT_EQ(warnings, 1);
  ASSERT_TRUE(store->set("svc", "u", "v").ok());
  EXPECT_TRUE(fs::exists(dir / "credentials.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyr::platform

namespace vyr::platform {
namespace {

// A primary (the Secret Service) that may be away, in front of a fallback (the file).
class FallbackTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryCredentialStore> primary_ = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<MemoryCredentialStore> fallback_ = std::make_shared<MemoryCredentialStore>();
  std::vector<std::string> warnings_;
  std::shared_ptr<CredentialStore> store_ = make_fallback_store(
      primary_, fallback_, [this](const std::string& w) { warnings_.push_back(w); });
};

TEST_F(FallbackTest, BehavesAsThePrimaryWhileItWorks) {
  check_round_trip(*store_, "app.quolen.vyr");
  EXPECT_EQ(fallback_->writes(), 0);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(FallbackTest, UnreachablePrimaryUsesTheFallbackAndWarnsOnce) {
  primary_->fail(MemoryCredentialStore::Op::kSet, credential_unreachable("no keyring"));
  primary_->fail(MemoryCredentialStore::Op::kGet, credential_unreachable("no keyring"));
  ASSERT_TRUE(store_->set("s", "a", "1").ok());
  ASSERT_TRUE(store_->set("s", "b", "2").ok());
  EXPECT_EQ(store_->get("s", "a").value(), "1");
  EXPECT_EQ(warnings_.size(), 1u);
  auto none = store_->get("s", "c");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, CredentialErrorKind::kUnreachable);
  // The primary comes back: a new write goes there and drops the stale fallback copy.
  primary_->heal();
  EXPECT_EQ(store_->get("s", "a").value(), "1") << "still found in the fallback";
  ASSERT_TRUE(store_->set("s", "a", "new").ok());
  EXPECT_TRUE(fallback_->get("s", "a").missing());
  EXPECT_TRUE(store_->remove("s", "b").ok());
  EXPECT_TRUE(store_->get("s", "b").missing());
}

// A removal is done only when neither store still holds the entry: a copy the fallback dropped
// does not make up for an entry the primary could not remove.
TEST_F(FallbackTest, ARemovalIsDoneOnlyWhenNeitherStoreKeepsTheEntry) {
  using K = CredentialErrorKind;
  struct Case {
    const char* name;
    bool in_primary, in_fallback;
    std::optional<CredentialError> primary_fails;
    std::optional<K> want;  // nullopt: removed
  };
  const Case cases[] = {
      {"in the primary", true, false, std::nullopt, std::nullopt},
      {"in the fallback", false, true, std::nullopt, std::nullopt},
      {"in neither", false, false, std::nullopt, K::kMissing},
      {"primary locked, fallback copy", true, true, credential_unreachable("locked"),
       K::kUnreachable},
      {"primary locked, no copy", true, false, credential_unreachable("locked"), K::kUnreachable},
      {"primary failed, fallback copy", true, true, credential_failed("denied"), K::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->heal();
    if (c.in_primary) {
      ASSERT_TRUE(primary_->set("s", "u", "1").ok());
    }
    if (c.in_fallback) {
      ASSERT_TRUE(fallback_->set("s", "u", "1").ok());
    }
    if (c.primary_fails) primary_->fail(MemoryCredentialStore::Op::kRemove, *c.primary_fails, 1);
    auto r = store_->remove("s", "u");
    if (c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, *c.want);
    } else {
      EXPECT_TRUE(r.ok());
    }
    EXPECT_TRUE(fallback_->get("s", "u").missing()) << "the fallback's copy goes either way";
    EXPECT_EQ(primary_->get("s", "u").ok(), c.primary_fails.has_value());
    (void)primary_->remove("s", "u");
  }
}

TEST_F(FallbackTest, AFailedPrimaryIsNotPapered) {
  primary_->fail(MemoryCredentialStore::Op::kSet, credential_failed("denied"));
  auto r = store_->set("s", "a", "1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CredentialErrorKind::kFailed);
  EXPECT_EQ(fallback_->writes(), 0);
}

}  // namespace
}  // namespace vyr::platform

namespace vyr::platform {
namespace {

using K = CredentialErrorKind;
using Op = MemoryCredentialStore::Op;

// The primary (a keyring) locked: it neither reads, writes nor removes.
void lock(MemoryCredentialStore& primary) {
  for (Op op : {Op::kGet, Op::kSet, Op::kRemove}) primary.fail(op, credential_locked());
}

// A write the primary could not take lands in the fallback, and is what every later read
// finds, also once the primary is back with its older copy.
TEST_F(FallbackTest, TheNewestCopyWinsWhicheverStoreTookIt) {
  ASSERT_TRUE(store_->set("s", "u", "old").ok());
  lock(*primary_);
  ASSERT_TRUE(store_->set("s", "u", "new").ok());
  EXPECT_EQ(store_->get("s", "u").value(), "new");
  primary_->heal();
  EXPECT_EQ(primary_->get("s", "u").value(), "old");
  EXPECT_EQ(store_->get("s", "u").value(), "new");
  auto again = make_fallback_store(primary_, fallback_, nullptr);
  EXPECT_EQ(again->get("s", "u").value(), "new") << "a new start";
  // Taken by the primary again: the fallback's copy goes, and the newest is the primary's.
  ASSERT_TRUE(store_->set("s", "u", "newer").ok());
  EXPECT_TRUE(fallback_->get("s", "u").missing());
  EXPECT_EQ(store_->get("s", "u").value(), "newer");
}

// A removal the primary refused is not done, but it is marked: the entry reads as missing from
// then on, whatever the primary keeps, and the first read that finds the primary able to remove
// it removes it there. A write clears the mark once it is written; a write nothing took leaves it.
TEST_F(FallbackTest, ARefusedRemovalIsMarkedAndNeverUndone) {
  struct Case {
    const char* name;
    std::function<void()> after;      // what happens after the refused removal
    std::optional<std::string> read;  // nullopt: missing
  };
  const Case cases[] = {
      {"still locked", [] {}, std::nullopt},
      {"unlocked", [this] { primary_->heal(); }, std::nullopt},
      {"written again while locked", [this] { ASSERT_TRUE(store_->set("s", "u", "again").ok()); },
       "again"},
      {"written again once unlocked",
       [this] {
         primary_->heal();
         ASSERT_TRUE(store_->set("s", "u", "again").ok());
       },
       "again"},
      {"a write nothing took",
       [this] {
         primary_->heal();
         primary_->fail(Op::kSet, credential_failed("denied"));
         EXPECT_FALSE(store_->set("s", "u", "again").ok());
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary_->heal();
    (void)store_->remove("s", "u");
    ASSERT_TRUE(store_->set("s", "u", "kept").ok());
    lock(*primary_);
    auto removed = store_->remove("s", "u");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind, K::kUnreachable) << "the primary still keeps it";
    EXPECT_TRUE(removed.error().locked);
    c.after();
    // A read now, and one of a new start over the same stores.
    auto restarted = make_fallback_store(primary_, fallback_, nullptr);
    for (CredentialStore* s : {store_.get(), restarted.get()}) {
      auto got = s->get("s", "u");
      if (c.read) {
        EXPECT_EQ(got.ok() ? got.value() : got.error().text, *c.read);
      } else {
        EXPECT_TRUE(got.missing()) << (got.ok() ? got.value() : got.error().text);
      }
    }
    primary_->heal();
    if (c.read) {
      EXPECT_TRUE(fallback_->get("removed:s", "u").missing()) << "the mark went with the write";
    } else {
      // Read with the primary open: what it kept is gone, and the mark with it.
      EXPECT_TRUE(store_->get("s", "u").missing());
      EXPECT_TRUE(primary_->get("s", "u").missing());
      EXPECT_TRUE(fallback_->get("removed:s", "u").missing());
    }
  }
}

// A store whose changes stop for good after a number of them, as the process's end cuts a
// change of the fallback store short: from then on every call fails and changes nothing.
class CutShort : public CredentialStore {
 public:
  CutShort(std::shared_ptr<CredentialStore> inner, std::shared_ptr<int> left)
      : inner_(std::move(inner)), left_(std::move(left)) {}
  CredentialResult<std::string> get(std::string_view s, std::string_view u) override {
    if (*left_ < 0) return credential_failed("ended");
    return inner_->get(s, u);
  }
  CredentialStatus set(std::string_view s, std::string_view u, std::string_view v) override {
    if (!step()) return credential_failed("ended");
    return inner_->set(s, u, v);
  }
  CredentialStatus remove(std::string_view s, std::string_view u) override {
    if (!step()) return credential_failed("ended");
    return inner_->remove(s, u);
  }

 private:
  bool step() { return --*left_ >= 0; }
  std::shared_ptr<CredentialStore> inner_;
  std::shared_ptr<int> left_;  // changes still to be made by both stores; < 0: ended
};

// A sign-in or a sign-out cut short at any of its steps leaves what the next start reads as it
// was before, or as it is after: never an older session, neither the one signed out of nor an
// earlier copy of the one signed in.
TEST(FallbackCutShortTest, TheNextStartFindsTheStateBeforeOrAfter) {
  struct Initial {
    std::optional<std::string> keyring, copy;
    bool mark = false;
  };
  struct Case {
    const char* name;
    Initial initial;
    bool locked;                         // the keyring during the change
    std::optional<std::string> written;  // nullopt: a removal (sign-out)
  };
  const Case cases[] = {
      {"sign-in", {"A", std::nullopt, false}, false, "B"},
      {"sign-in after a refused sign-out", {"A", std::nullopt, true}, false, "B"},
      {"sign-in over a copy of a locked time", {"A", "B1", false}, false, "B2"},
      {"sign-in over a copy and a mark", {"A", "B1", true}, false, "B2"},
      {"sign-in while locked after a refused sign-out", {"A", std::nullopt, true}, true, "B"},
      {"sign-in while locked over a copy", {"A", "B1", false}, true, "B2"},
      {"sign-out", {"A", std::nullopt, false}, false, std::nullopt},
      {"sign-out with a copy", {"A", "B", false}, false, std::nullopt},
      {"sign-out while locked", {"A", std::nullopt, false}, true, std::nullopt},
      {"sign-out while locked with a copy", {"A", "B", false}, true, std::nullopt},
  };
  struct Stores {
    std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<MemoryCredentialStore> file = std::make_shared<MemoryCredentialStore>();
  };
  auto make = [](const Initial& initial) {
    Stores s;
    if (initial.keyring) (void)s.keyring->set("s", "u", *initial.keyring);
    if (initial.copy) (void)s.file->set("s", "u", *initial.copy);
    if (initial.mark) (void)s.file->set("removed:s", "u", "locked");
    return s;
  };
  // What a start with the keyring open reads.
  auto start_reads = [](const Stores& s) {
    auto got = make_fallback_store(s.keyring, s.file, nullptr)->get("s", "u");
    return got.ok() ? got.value() : got.missing() ? "(signed out)" : got.error().text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = start_reads(make(c.initial));
    const std::string after = c.written ? *c.written : "(signed out)";
    for (int steps = 0;; ++steps) {
      SCOPED_TRACE("cut after " + std::to_string(steps) + " changes");
      Stores s = make(c.initial);
      auto left = std::make_shared<int>(steps);
      auto keyring = std::make_shared<CutShort>(s.keyring, left);
      if (c.locked) lock(*s.keyring);
      auto store = make_fallback_store(keyring, std::make_shared<CutShort>(s.file, left), nullptr);
      if (c.written)
        (void)store->set("s", "u", *c.written);
      else
        (void)store->remove("s", "u");
      const bool whole = *left >= 0;
      s.keyring->heal();
      const std::string read = start_reads(s);
      EXPECT_TRUE(read == (whole ? after : before) || (!whole && read == after))
          << "read " << read << "; before " << before << ", after " << after;
      if (whole) break;
    }
  }
}

// Where the mark cannot be written either, the removal says so: nothing keeps the entry from a
// later read.
TEST_F(FallbackTest, AMarkThatCannotBeWrittenIsReported) {
  ASSERT_TRUE(store_->set("s", "u", "kept").ok());
  lock(*primary_);
  fallback_->fail(Op::kSet, credential_failed("disk full"));
  auto removed = store_->remove("s", "u");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text,
            "Couldn't access platform secure storage: a keyring is locked; its removal could not "
            "be marked either: Platform secure storage failure: disk full");
}

// A store that counts the reads reaching it.
class CountingStore : public CredentialStore {
 public:
  explicit CountingStore(std::shared_ptr<MemoryCredentialStore> inner) : inner_(std::move(inner)) {}
  CredentialResult<std::string> get(std::string_view s, std::string_view u) override {
    ++reads;
    return inner_->get(s, u);
  }
  CredentialStatus set(std::string_view s, std::string_view u, std::string_view v) override {
    return inner_->set(s, u, v);
  }
  CredentialStatus remove(std::string_view s, std::string_view u) override {
    return inner_->remove(s, u);
  }
  void watch_reach(std::function<void()> listener) override {
    inner_->watch_reach(std::move(listener));
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<MemoryCredentialStore> inner_;
};

TEST(RememberingStoreTest, ReadsEachEntryOnceUntilItIsWrittenOrRemoved) {
  check_round_trip(*make_remembering_store(std::make_shared<MemoryCredentialStore>()), "svc");

  auto memory = std::make_shared<MemoryCredentialStore>();
  auto counting = std::make_shared<CountingStore>(memory);
  auto store = make_remembering_store(counting);
  ASSERT_TRUE(memory->set("s", "a", "1").ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store->get("s", "a").value(), "1");
    EXPECT_TRUE(store->get("s", "none").missing());
  }
  EXPECT_EQ(counting->reads, 2) << "a value and a missing entry are both remembered";

  // A write is not taken for the value: what the store keeps is read back.
  memory->tamper_writes([](std::string_view v) { return std::string(v) + "!"; });
  ASSERT_TRUE(store->set("s", "a", "2").ok());
  EXPECT_EQ(store->get("s", "a").value(), "2!");
  EXPECT_EQ(counting->reads, 3);
  ASSERT_TRUE(store->remove("s", "a").ok());
  EXPECT_TRUE(store->get("s", "a").missing());
  EXPECT_EQ(counting->reads, 4);

  // A read the store could not answer is asked again; a locked keyring's answer holds until
  // the store tells of an unlock, and then is asked again.
  memory->fail(Op::kGet, credential_unreachable("no answer"), 1);
  EXPECT_EQ(store->get("s", "b").error().kind, K::kUnreachable);
  EXPECT_TRUE(store->get("s", "b").missing());
  EXPECT_EQ(counting->reads, 6);
  memory->fail(Op::kGet, credential_locked());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->get("s", "c").error().locked);
  EXPECT_EQ(counting->reads, 7);
  memory->heal();
  EXPECT_TRUE(store->get("s", "c").error().locked) << "no unlock told yet";
  int told = 0;
  store->watch_reach([&] {
    ++told;
    EXPECT_TRUE(store->get("s", "c").missing()) << "forgotten before the listeners run";
  });
  memory->announce_reach();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(store->get("s", "c").missing());
  EXPECT_EQ(counting->reads, 8);

  // Read ahead, each entry once: the reads after it find them all.
  memory->tamper_writes(nullptr);
  std::vector<std::string> users;
  for (int i = 0; i < 50; ++i) {
    users.push_back("t" + std::to_string(i));
    if (i % 2 == 0) {
      ASSERT_TRUE(memory->set("s", users.back(), std::to_string(i)).ok());
    }
  }
  store->read_ahead("s", users);
  EXPECT_EQ(counting->reads, 58);
  for (int i = 0; i < 50; ++i) {
    auto got = store->get("s", users[i]);
    EXPECT_EQ(got.ok() ? got.value() : "none", i % 2 == 0 ? std::to_string(i) : "none");
  }
  EXPECT_EQ(counting->reads, 58);
}

}  // namespace
}  // namespace vyr::platform
