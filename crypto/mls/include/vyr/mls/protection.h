// Protecting and unprotecting framed content: the content signature, PublicMessage with its
// membership tag, and PrivateMessage with sender-data encryption, content encryption, the
// reuse guard and padding.
//
// These functions know keys, not groups: checking that a message belongs to the current group
// and epoch, that its sender's leaf exists, and which signature key that leaf holds is the
// caller's work. Functions that take a SecretTree advance it; pass a copy to keep the original
// when the outcome may be discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vyr/mls/bytes.h"
#include "vyr/mls/framing.h"
#include "vyr/mls/messages.h"
#include "vyr/mls/secret_tree.h"
#include "vyr/util/result.h"

namespace vyr::mls {

// Signs `content` as sent in `wire_format`: signature = SignWithLabel(key, "FramedContentTBS",
// FramedContentTBS). `context` is the current GroupContext (used for member and
// new-member-commit senders). The confirmation tag of a commit is left empty for the caller,
// who can compute it only after the transcript hash, which covers the signature.
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_private_key,
                                          const GroupContext& context);

// True when the content's signature verifies under `signature_public_key`.
// The same with a Signer that holds the parsed key (about half the cost per message).
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          const Signer& signer, const GroupContext& context);

bool verify_content_signature(const AuthenticatedContent& content, ByteView signature_public_key,
                              const GroupContext& context);

// membership_tag = MAC(membership_key, AuthenticatedContentTBM).
Bytes membership_tag(const AuthenticatedContent& content, const GroupContext& context,
                     ByteView membership_key);

// A PublicMessage from signed content; member senders get a membership tag. Refuses
// application data ("application messages must be encrypted"), content not framed as
// public_message, and a commit without its confirmation tag.
Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key);

// The AuthenticatedContent of a PublicMessage, after checking the membership tag of a member
// sender ("membership tag failed to verify"). The signature is not checked here.
Result<AuthenticatedContent> unprotect_public(const PublicMessage& message,
                                              const GroupContext& context, ByteView membership_key);

// Encrypts signed content from a member sender with the next key of the sender's ratchet
// (handshake for proposals and commits, application for application data), a fresh reuse
// guard, and `padding` zero bytes. With `keep_key` the tree keeps the key for the sender's own
// later reading.
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding = 0,
                                       bool keep_key = false);

// Decrypts a PrivateMessage: sender data first, then the content with the key of the named
// generation, which is consumed only when decryption succeeds (with `keep_key`, an application
// message's key stays kept as a read key, so the message can be read again). Checks that the
// padding is all zero. The signature is not checked here. When `sender_is_member` is given, a
// sender leaf for which it returns false fails with "sender leaf N is blank" before any key is
// derived.
Result<AuthenticatedContent> unprotect_private(
    const PrivateMessage& message, SecretTree& tree, ByteView sender_data_secret,
    const std::function<bool(uint32_t)>& sender_is_member = {}, bool keep_key = false);

}  // namespace vyr::mls
