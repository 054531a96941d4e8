// Feeds arbitrary bytes to the MLS decoders. A decode must either fail with a line of text or
// yield a value whose encoding is exactly the input: the codec accepts only the shortest length
// headers and no trailing bytes, so every accepted input has one encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vyr/mls/framing.h"
#include "vyr/mls/messages.h"

namespace {

template <class T>
void check(const uint8_t* data, size_t size) {
  vyr::mls::ByteView in(data, size);
  auto v = vyr::mls::decode_from_bytes<T>(in);
  if (!v) {
    if (v.error().empty()) std::abort();
    return;
  }
  vyr::mls::Bytes again = vyr::mls::encode_to_bytes(*v);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check<vyr::mls::MLSMessage>(data, size);
  // The first byte picks one of the structures that travel outside an MLSMessage.
  if (size > 0) {
    switch (data[0] % 4) {
      case 0:
        check<vyr::mls::RatchetTree>(data + 1, size - 1);
        break;
      case 1:
        check<vyr::mls::GroupSecrets>(data + 1, size - 1);
        break;
      case 2:
        check<vyr::mls::Commit>(data + 1, size - 1);
        break;
      default:
        check<vyr::mls::AuthenticatedContent>(data + 1, size - 1);
        break;
    }
  }
  return 0;
}
