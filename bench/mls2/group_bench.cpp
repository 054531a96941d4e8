// Group operations of the MLS engine by group size: an add-member commit, a remove-member
// commit, joining from a Welcome, and decrypting one application message. Groups are built in
// memory (no storage) by one commit that adds everyone, as an owner adding devices would.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "vyr/mls/group.h"
#include "vyr/mls/key_package.h"

namespace {

using namespace vyr::mls;

// A fixed time passed to every key package build and commit, so each fixture and each run works
// from the same moment.
constexpr uint64_t kNow = 1'800'000'000;

// One group setup per group size, built once and then only read: each benchmark writes new states
// into throwaway groups, so every iteration starts from the same owner and member.
struct Fixture {
  Group owner;                // leaf 0
  Group member;               // leaf 1
  KeyPackageBundle newcomer;  // not yet in the group
  SignatureKeyPair newcomer_signer;
  // Its commit is never applied to `owner`, so the newcomer can join from it again on every
  // iteration.
  MLSMessage welcome;      // adds `newcomer` to `owner`'s group
  MLSMessage application;  // from the owner, readable by `member`
};

// Fixtures are built outside any benchmark's State, so a setup failure cannot skip a benchmark;
// the process aborts instead.
void die(const std::string& what) {
  std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(vyr::Result<T> r) {
  if (!r.ok()) die(r.error());
  return std::move(r).value();
}

// Makes a new signing key pair and a key package for `name`. The signer is handed out only when
// `signer_out` is set; otherwise it is dropped.
KeyPackageBundle fresh_package(const std::string& name, SignatureKeyPair* signer_out) {
  SignatureKeyPair signer = must(generate_signature_key_pair());
  Credential c;
  c.identity = bytes_of(name);
  KeyPackageBundle b = must(build_key_package(signer, c, kNow));
  if (signer_out) *signer_out = std::move(signer);
  return b;
}

// Built on the first call for a size and reused by every benchmark with that size. The map holds
// unique_ptrs, so a returned reference stays valid as other sizes are added.
const Fixture& fixture(uint32_t members) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[members];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;

  SignatureKeyPair owner_signer;
  KeyPackageBundle owner_kp = fresh_package("owner", &owner_signer);
  f.owner = must(Group::create(bytes_of("t_bench"), owner_kp.key_package.leaf_node,
                               owner_kp.encryption_private_key, owner_signer.private_key, {},
                               GroupConfig{}));
  std::vector<Proposal> adds;
  SignatureKeyPair member_signer;
  KeyPackageBundle member_kp;
  // Starting at 1 counts the owner as one of `members`. For example, 1000 gives 999 adds, all in a
  // single commit.
  for (uint32_t i = 1; i < members; ++i) {
    // Only the first added member keeps its signer, because it is the one that joins as `member`.
    KeyPackageBundle kp = fresh_package("m" + std::to_string(i), i == 1 ? &member_signer : nullptr);
    if (i == 1) member_kp = kp;
    adds.push_back(Proposal{Add{kp.key_package}});
  }
  Group next;
  // The owner moves to the epoch that holds everyone, which is the epoch the Welcome below lets
  // `member` join.
  CommitResult all = must(f.owner.commit(adds, nullptr, kNow, next));
  f.owner = std::move(next);
  const auto& w = std::get<Welcome>(all.welcome->message);
  f.member = must(
      Group::join(w, member_kp, member_signer.private_key, std::nullopt, nullptr, GroupConfig{}));

  f.newcomer = fresh_package("newcomer", &f.newcomer_signer);
  Group after;
  // Only the Welcome is kept; `after` is dropped, so the owner stays at the epoch without the
  // newcomer.
  CommitResult add =
      must(f.owner.commit({Proposal{Add{f.newcomer.key_package}}}, nullptr, kNow, after));
  f.welcome = *add.welcome;

  Group sent;
  // Sent at the epoch `member` shares. The owner takes the advanced state, so the fixture's owner
  // matches the message already sent.
  f.application = must(f.owner.encrypt(Bytes(200, 0x61), {}, sent));
  f.owner = std::move(sent);
  return f;
}

void BM_AddMemberCommit(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  Proposal add{Add{f.newcomer.key_package}};
  for (auto _ : state) {
    Group next;
    // `owner` is const and the result goes to `next`, so each iteration commits from the same
    // epoch.
    auto r = f.owner.commit({add}, nullptr, kNow, next);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AddMemberCommit)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_RemoveMemberCommit(benchmark::State& state) {
  uint32_t n = static_cast<uint32_t>(state.range(0));
  const Fixture& f = fixture(n);
  // Removes the middle leaf: leaf 5 of 10 and leaf 500 of 1000, never the owner's leaf 0.
  Proposal remove{Remove{n / 2}};
  for (auto _ : state) {
    Group next;
    auto r = f.owner.commit({remove}, nullptr, kNow, next);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RemoveMemberCommit)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_WelcomeJoin(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  const auto& w = std::get<Welcome>(f.welcome.message);
  for (auto _ : state) {
    auto g = Group::join(w, f.newcomer, f.newcomer_signer.private_key, std::nullopt, nullptr,
                         GroupConfig{});
    if (!g.ok()) state.SkipWithError(g.error().c_str());
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_WelcomeJoin)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_DecryptApplication(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    Group next;
    // `member` is unchanged and the new state lands in `next`, so each iteration decrypts the same
    // message from the same state.
    auto r = f.member.process(f.application, nullptr, next);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecryptApplication)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What storage adds to every operation: the state written out and read back.
void BM_StateRoundTrip(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes s = f.member.serialize();
    // Only the last iteration's size is reported; it is the same each time, since `member` never
    // changes.
    bytes = s.size();
    auto g = Group::deserialize(s);
    if (!g.ok()) state.SkipWithError(g.error().c_str());
    benchmark::DoNotOptimize(g);
  }
  state.counters["state_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateRoundTrip)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
