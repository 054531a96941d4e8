/*
 * Frames group messages for the wire in two ways. Public messages stay readable and, for member
 * senders, gain a membership tag: a MAC under the membership key over the to-be-signed content and
 * its auth data. Private messages encrypt the content and auth data under a per-sender ratchet key
 * from the secret tree, with a random four-byte reuse guard XORed into the nonce. The sender's
 * leaf, generation and guard are then encrypted under a key derived from the sender data secret
 * and the content ciphertext. Unprotecting reverses each step, so the sender data must be opened
 * before the content key can be found.
 */
#include "vyr/mls/protection.h"

#include <string>

#include "vyr/mls/crypto.h"

namespace vyr::mls {

namespace {

constexpr size_t kReuseGuardLength = 4;

// Application data uses the application ratchet; proposals and commits share the handshake
// ratchet.
RatchetType ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

// struct { opaque group_id<V>; uint64 epoch; ContentType content_type; } SenderDataAAD;
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  encode(w, type);
  return w.take();
}

// struct { opaque group_id<V>; uint64 epoch; ContentType content_type;
//          opaque authenticated_data<V>; } PrivateContentAAD;
Bytes private_content_aad(ByteView group_id, uint64_t epoch, ContentType type,
                          ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  encode(w, type);
  w.opaque(authenticated_data);
  return w.take();
}

// The content nonce with its first four bytes XORed with the reuse guard.
Bytes guarded_nonce(const SecretBytes& nonce, ByteView reuse_guard) {
  // The nonce must have at least four bytes. For example, nonce bytes 0A 0B 0C 0D with guard 01 02
  // 03 04 become 0B 09 0F 09, and the remaining bytes are unchanged.
  Bytes n = nonce.copy();
  for (size_t i = 0; i < kReuseGuardLength; ++i) n[i] ^= reuse_guard[i];
  return n;
}

}  // namespace

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          const Signer& signer, const GroupContext& context) {
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  // The group context goes into the to-be-signed encoding alongside the content, so
  // verify_content_signature must be given the same context to accept.
  Bytes tbs = framed_content_tbs(wire_format, out.content, &context);
  auto sig = SignWithLabel(signer, "FramedContentTBS", tbs);
  if (!sig) return std::move(sig).take_error();
  out.auth.signature = std::move(*sig);
  return out;
}

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_private_key,
                                          const GroupContext& context) {
  // Builds a one-off signer from the raw private key; a key that cannot be loaded returns that
  // error without signing.
  auto signer = Signer::create(signature_private_key);
  if (!signer) return std::move(signer).take_error();
  return sign_content(wire_format, std::move(content), *signer, context);
}

bool verify_content_signature(const AuthenticatedContent& content, ByteView signature_public_key,
                              const GroupContext& context) {
  Bytes tbs = framed_content_tbs(content.wire_format, content.content, &context);
  return VerifyWithLabel(signature_public_key, "FramedContentTBS", tbs, content.auth.signature);
}

Bytes membership_tag(const AuthenticatedContent& content, const GroupContext& context,
                     ByteView membership_key) {
  // struct { FramedContentTBS content_tbs; FramedContentAuthData auth; } AuthenticatedContentTBM;
  Writer w;
  // The tag input is the same to-be-signed bytes the signature uses, followed by the auth data
  // encoded for this content type.
  w.raw(framed_content_tbs(content.wire_format, content.content, &context));
  encode(w, content.auth, content.content.content_type());
  return mac(membership_key, w.bytes());
}

Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key) {
  if (content.wire_format != WireFormat::public_message)
    return err("content is not framed as a public message");
  // Application data is never sent in the clear, and a commit without its confirmation tag is
  // refused before any tag is computed.
  if (content.content.content_type() == ContentType::application)
    return err("application messages must be encrypted");
  if (content.content.content_type() == ContentType::commit &&
      content.auth.confirmation_tag.empty())
    return err("commit lacks its confirmation tag");
  PublicMessage m;
  m.content = content.content;
  m.auth = content.auth;
  // Only member senders get a membership tag; for other sender types it is left empty.
  if (content.content.sender.sender_type == SenderType::member)
    m.membership_tag = membership_tag(content, context, membership_key);
  return m;
}

Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                              const GroupContext& context,
                                              ByteView membership_key) {
  AuthenticatedContent out;
  out.wire_format = WireFormat::public_message;
  out.content = message.content;
  out.auth = message.auth;
  if (message.content.sender.sender_type == SenderType::member) {
    Bytes expected = membership_tag(out, context, membership_key);
    // Compared in constant time; non-member senders skip this check entirely.
    if (!equal_ct(expected, message.membership_tag)) return err("membership tag failed to verify");
  }
  return out;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding, bool keep_key) {
  const FramedContent& fc = content.content;
  if (content.wire_format != WireFormat::private_message)
    return err("content is not framed as a private message");
  if (fc.sender.sender_type != SenderType::member)
    return err("only members can send private messages");
  ContentType type = fc.content_type();
  if (type == ContentType::commit && content.auth.confirmation_tag.empty())
    return err("commit lacks its confirmation tag");

  // The key comes from the sender's ratchet for this content type, and its generation travels in
  // the sender data so the receiver can find the same key.
  auto key = tree.next_key(fc.sender.index, ratchet_for(type), keep_key);
  if (!key) return std::move(key).take_error();

  // struct { select (content_type) { application: opaque application_data<V>;
  //          proposal: Proposal; commit: Commit; }
  //          FramedContentAuthData auth; opaque padding[length_of_padding]; }
  // PrivateMessageContent;
  Writer pt;
  // Variant index 0 is application bytes and 1 a proposal; any other index is taken as a commit,
  // so the variant's alternative order must stay in step.
  switch (fc.content.index()) {
    case 0:
      pt.opaque(std::get<Bytes>(fc.content));
      break;
    case 1:
      encode(pt, std::get<Proposal>(fc.content));
      break;
    default:
      encode(pt, std::get<Commit>(fc.content));
      break;
  }
  encode(pt, content.auth, type);
  Bytes plaintext = pt.take();
  // Padding is that many zero bytes after the auth data; the receiver rejects any nonzero byte
  // there.
  plaintext.resize(plaintext.size() + padding, 0);

  Bytes reuse_guard = random_bytes(kReuseGuardLength);
  auto ciphertext =
      aead_seal(key->key, guarded_nonce(key->nonce, reuse_guard),
                private_content_aad(fc.group_id, fc.epoch, type, fc.authenticated_data), plaintext);
  // The plaintext is wiped before the seal result is checked, so it is cleared on both the success
  // and failure paths.
  secure_wipe(plaintext.data(), plaintext.size());
  if (!ciphertext) return std::move(ciphertext).take_error();

  // struct { uint32 leaf_index; uint32 generation; opaque reuse_guard[4]; } SenderData;
  Writer sd;
  sd.u32(fc.sender.index);
  sd.u32(key->generation);
  sd.raw(reuse_guard);
  // The sender data key is derived from the content ciphertext, so the content must be sealed
  // first.
  auto sdk = sender_data_key(sender_data_secret, *ciphertext);
  if (!sdk) return std::move(sdk).take_error();
  auto encrypted_sender_data =
      aead_seal(sdk->key, sdk->nonce, sender_data_aad(fc.group_id, fc.epoch, type), sd.bytes());
  if (!encrypted_sender_data) return std::move(encrypted_sender_data).take_error();

  PrivateMessage m;
  m.group_id = fc.group_id;
  m.epoch = fc.epoch;
  m.content_type = type;
  m.authenticated_data = fc.authenticated_data;
  m.encrypted_sender_data = std::move(*encrypted_sender_data);
  m.ciphertext = std::move(*ciphertext);
  return m;
}

Result<AuthenticatedContent> unprotect_private(
    const PrivateMessage& message, SecretTree& tree, ByteView sender_data_secret,
    const std::function<bool(uint32_t)>& sender_is_member, bool keep_key) {
  // Sender data is opened first because it names the leaf and generation needed to find the
  // content key.
  auto sdk = sender_data_key(sender_data_secret, message.ciphertext);
  if (!sdk) return std::move(sdk).take_error();
  auto sd = aead_open(sdk->key, sdk->nonce,
                      sender_data_aad(message.group_id, message.epoch, message.content_type),
                      message.encrypted_sender_data);
  if (!sd) return err("sender data failed to decrypt");
  uint32_t leaf = 0, generation = 0;
  Bytes reuse_guard;
  {
    Reader r(*sd);
    // Exactly twelve bytes are accepted: leaf index, generation and a four-byte guard, with
    // nothing after.
    if (!r.u32(leaf) || !r.u32(generation) || !r.raw(kReuseGuardLength, reuse_guard) ||
        !r.expect_end("sender data"))
      return err("malformed sender data: " + r.error());
  }
  // "the recipient MUST verify that the leaf index indicated in the leaf_index field identifies
  // a non-blank node" - before the sender's ratchet is touched.
  if (sender_is_member && !sender_is_member(leaf))
    return err("sender leaf " + std::to_string(leaf) + " is blank");

  // The membership check above is skipped when no callback is given.
  RatchetType rt = ratchet_for(message.content_type);
  auto key = tree.key_for(leaf, rt, generation);
  if (!key) return std::move(key).take_error();
  auto plaintext = aead_open(key->key, guarded_nonce(key->nonce, reuse_guard),
                             private_content_aad(message.group_id, message.epoch,
                                                 message.content_type, message.authenticated_data),
                             message.ciphertext);
  if (!plaintext) return err("message content failed to decrypt");
  // The ratchet is updated only after the content opens, so a message that fails to decrypt leaves
  // it unchanged here. Only application keys may be kept for rereading; handshake keys are always
  // consumed.
  if (keep_key && rt == RatchetType::application) {
    tree.keep_read(leaf, rt, generation);
  } else {
    tree.consume(leaf, rt, generation);
  }

  AuthenticatedContent out;
  out.wire_format = WireFormat::private_message;
  FramedContent& fc = out.content;
  fc.group_id = message.group_id;
  fc.epoch = message.epoch;
  // The sender is rebuilt from the decrypted leaf index, since a private message carries no
  // plaintext sender.
  fc.sender = Sender{SenderType::member, leaf};
  fc.authenticated_data = message.authenticated_data;

  Reader r(*plaintext);
  bool ok = false;
  switch (message.content_type) {
    case ContentType::application:
      ok = r.opaque(fc.content.emplace<Bytes>());
      break;
    case ContentType::proposal:
      ok = decode(r, fc.content.emplace<Proposal>());
      break;
    case ContentType::commit:
      ok = decode(r, fc.content.emplace<Commit>());
      break;
  }
  ok = ok && decode(r, out.auth, message.content_type);
  uint8_t nonzero = 0;
  // ORs every remaining byte without stopping early, so the padding check does the same work
  // whatever the padding holds.
  for (uint8_t b : r.rest()) nonzero |= b;
  // Wiped before either error return, so a malformed or badly padded plaintext does not stay in
  // memory.
  secure_wipe(plaintext->data(), plaintext->size());
  if (!ok) return err("malformed message content: " + r.error());
  if (nonzero != 0) return err("message padding is not zero");
  return out;
}

}  // namespace vyr::mls
