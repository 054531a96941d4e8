// Costs of the MLS engine's hot paths. Every FramedContent is signed and verified, so one
// Ed25519 sign + verify is the floor for protect + unprotect; compare the two figures.
#include <benchmark/benchmark.h>

#include "vyr/mls/crypto.h"
#include "vyr/mls/hpke.h"
#include "vyr/mls/protection.h"
#include "vyr/mls/secret_tree.h"

namespace {

using namespace vyr::mls;

void BM_HpkeSealOpen(benchmark::State& state) {
  auto kp = *hpke::generate_key_pair();
  Bytes info = bytes_of("info"), aad = bytes_of("aad"), pt(64, 0x5a);
  for (auto _ : state) {
    auto sealed = hpke::seal_base(kp.public_key, info, aad, pt);
    auto opened = hpke::open_base(sealed->enc, kp.private_key, info, aad, sealed->ciphertext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeSealOpen);

// With the key parsed once, as protect_private's caller holds it.
void BM_Ed25519SignVerify(benchmark::State& state) {
  auto kp = *generate_signature_key_pair();
  auto signer = *Signer::create(kp.private_key);
  Bytes msg(1024 + 128, 0x42);
  for (auto _ : state) {
    auto sig = signer.sign(msg);
    bool ok = verify(kp.public_key, msg, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519SignVerify);

// Parsing the seed on every call, as sign() does.
void BM_Ed25519SignFromSeed(benchmark::State& state) {
  auto kp = *generate_signature_key_pair();
  Bytes msg(1024 + 128, 0x42);
  for (auto _ : state) benchmark::DoNotOptimize(sign(kp.private_key, msg));
}
BENCHMARK(BM_Ed25519SignFromSeed);

void BM_Ed25519Verify(benchmark::State& state) {
  auto kp = *generate_signature_key_pair();
  Bytes msg(1024 + 128, 0x42);
  Bytes sig = *sign(kp.private_key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(verify(kp.public_key, msg, sig));
}
BENCHMARK(BM_Ed25519Verify);

// Sign + encrypt a 1 KiB application message, then decrypt + verify it as another member.
void BM_PrivateMessageProtectUnprotect1KiB(benchmark::State& state) {
  auto kp = *generate_signature_key_pair();
  auto signer = *Signer::create(kp.private_key);
  GroupContext ctx;
  ctx.group_id = bytes_of("benchmark group");
  ctx.epoch = 7;
  ctx.tree_hash = Bytes(32, 1);
  ctx.confirmed_transcript_hash = Bytes(32, 2);
  SecretBytes encryption_secret(Bytes(32, 3));
  Bytes sender_data_secret(32, 4);
  SecretTreeLimits limits;
  SecretTree sender(encryption_secret, 8, limits);
  SecretTree receiver(encryption_secret, 8, limits);
  FramedContent fc;
  fc.group_id = ctx.group_id;
  fc.epoch = ctx.epoch;
  fc.sender = Sender{SenderType::member, 5};
  fc.content = Bytes(1024, 0x61);
  for (auto _ : state) {
    auto signed_content = sign_content(WireFormat::private_message, fc, signer, ctx);
    auto msg = protect_private(*signed_content, sender, sender_data_secret);
    auto opened = unprotect_private(*msg, receiver, sender_data_secret);
    bool ok = opened.ok() && verify_content_signature(*opened, kp.public_key, ctx);
    if (!ok) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_PrivateMessageProtectUnprotect1KiB);

// A receiver's first key at generation 1000 of a fresh leaf ratchet (tree walk included).
void BM_SecretTreeGeneration1000(benchmark::State& state) {
  SecretBytes encryption_secret(Bytes(32, 3));
  SecretTreeLimits limits{0, 1000};
  for (auto _ : state) {
    SecretTree tree(encryption_secret, 64, limits);
    auto key = tree.key_for(37, RatchetType::application, 1000);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_SecretTreeGeneration1000);

}  // namespace

BENCHMARK_MAIN();
