// The cost of the library's operations with their SQLite I/O on local disk and the signature
// key moving through an in-memory vault: opening one encrypted body (open + decrypt_message +
// release) and adding a member to a group of 100.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vyr/config/keychain_vault.h"
#include "vyr/crypto/device.h"
#include "vyr/crypto/group.h"
#include "vyr/mls/key_package.h"
#include "vyr/platform/credential_store.h"

namespace {

using namespace vyr;
using namespace vyr::crypto;

// Topic id of the one group each benchmark's founding device creates.
constexpr char kTopic[] = "t_0123456789abcdef01234567";

// The in-memory vault is the application's own KeychainVault over the in-memory credential store.
std::shared_ptr<SignatureVault> memory_vault() {
  return std::make_shared<KeychainVault>(std::make_shared<platform::MemoryCredentialStore>());
}

// Only marks the benchmark as skipped; callers that must stop write `return must(...)`, while the
// others carry on and the timed loop then runs no iterations once an error is set.
void must(bool ok, const std::string& what, benchmark::State& state) {
  if (!ok) state.SkipWithError(what.c_str());
}

// Per-process, per-benchmark path under the temp directory, with any leftovers from an earlier run
// removed; the directory itself is left for the device calls to create.
std::filesystem::path scratch(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           ("vyr-crypto-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(p);
  return p;
}

// The static initializer installs the process-wide in-memory vault once, on the first call;
// BM_AddMemberTo100 needs it because its device is created without a VaultSlot.
void ensure_vault() {
  static bool installed = [] { return install_signature_vault(memory_vault()).ok(); }();
  (void)installed;
}

// The vault the devices of one benchmark use: in memory, or the Secret Service through the
// application's KeychainVault when one answers on the session bus.
enum class VaultKind { memory, keychain };

// Returns false both when installing fails and, for the keychain kind, when no Secret Service is
// reachable; the caller reports either case as the missing Secret Service.
bool fill_slot(VaultSlot& slot, VaultKind kind) {
  if (kind == VaultKind::memory) return slot.install(memory_vault()).ok();
  if (!platform::secret_service_available()) return false;
  return slot.install(std::make_shared<KeychainVault>(platform::make_secret_service_store())).ok();
}

// Setup: device a founds the group, b's key package is added, and b joins from the Welcome; each
// round then encrypts untimed and times opening b from disk, decrypting, and releasing b at the
// end of the round.
void BM_OpenDecryptRelease(benchmark::State& state, VaultKind kind) {
  VaultSlot slot;
  if (!fill_slot(slot, kind)) return state.SkipWithError("no Secret Service answers");
  const DeviceOptions opts{&slot, {}};
  const auto root = scratch(kind == VaultKind::memory ? "open-memory" : "open-keychain");
  auto a = create_device(root / "a", "desktop", opts);
  // Device b is created and closed inside the lambda, so only its key package survives.
  auto bkp = [&]() -> Result<Bytes> {
    auto b = create_device(root / "b", "desktop", opts);
    if (!b) return std::move(b).take_error();
    return create_key_package(*b);
  }();
  if (!a || !bkp) return must(false, "setup", state);
  must(create_group(*a, kTopic).ok(), "create_group", state);
  auto added = add_member(*a, kTopic, *bkp);
  if (!added) return must(false, added.error(), state);
  {
    auto b = open_device(root / "b", opts);
    if (!b) return must(false, b.error(), state);
    must(join_from_welcome(*b, added->welcome).ok(), "join", state);
  }
  const Bytes body(2048, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    auto m = encrypt_message(*a, kTopic, body);
    state.ResumeTiming();
    // The open is inside the timed region, and so is b's destruction at the end of the loop body.
    auto b = open_device(root / "b", opts);
    if (!b || !m) return must(false, "open", state);
    auto plain = decrypt_message(*b, kTopic, *m);
    if (!plain) return must(false, plain.error(), state);
    benchmark::DoNotOptimize(plain->data());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK_CAPTURE(BM_OpenDecryptRelease, memory_vault, VaultKind::memory)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDecryptRelease, secret_service_vault, VaultKind::keychain)
    ->Unit(benchmark::kMillisecond);

void BM_AddMemberTo100(benchmark::State& state) {
  ensure_vault();
  const auto root = scratch("add");
  auto a = create_device(root / "a", "desktop");
  if (!a) return must(false, a.error(), state);
  must(create_group(*a, kTopic).ok(), "create_group", state);
  // Returns empty bytes when the key package cannot be built, so the following add_member fails
  // and the benchmark is skipped.
  auto fresh_key_package = [&]() -> Bytes {
    auto signer = mls::generate_signature_key_pair();
    mls::Credential cred;
    cred.identity = mls::bytes_of("member");
    auto kp = mls::build_key_package(*signer, cred, a->now());
    return kp ? kp->encoded : Bytes{};
  };
  // 99 adds plus the founder make the 100 members.
  for (int i = 1; i < 100; ++i) {
    auto out = add_member(*a, kTopic, fresh_key_package());
    if (!out) return must(false, out.error(), state);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto signer = mls::generate_signature_key_pair();
    mls::Credential cred;
    cred.identity = mls::bytes_of("member");
    auto kp = mls::build_key_package(*signer, cred, a->now());
    state.ResumeTiming();
    auto out = add_member(*a, kTopic, kp->encoded);
    if (!out) return must(false, out.error(), state);
    // The removal is untimed, so each round measures only the add into a group of 100.
    state.PauseTiming();
    // Back to 100 members for the next round.
    auto removed = remove_member(*a, kTopic, signer->public_key);
    if (!removed) return must(false, removed.error(), state);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AddMemberTo100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
