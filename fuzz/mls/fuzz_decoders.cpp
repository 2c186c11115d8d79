// libFuzzer target over the decoders that take outside input: key packages,
// Welcomes and messages, both directly and through the engine's operations.
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "group.h"

namespace {

struct Fixture {
  zmls::Engine engine;
  Fixture() {
    zmls::console().log = [](const std::string&) {};
    zmls::console().error = [](const std::string&) {};
    engine.init_mls({'f', 'u', 'z', 'z'});
    engine.create_group("g");
  }
};

// Swallows MlsError alone, the decoders' way of refusing input; another exception type escapes and
// ends the run as a finding.
template <class F>
void quietly(F f) {
  try {
    f();
  } catch (const zmls::MlsError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept, so an operation that changes the group is seen by later
  // inputs.
  static Fixture fx;
  if (size == 0) return 0;
  // The size check above keeps data + 1 within the input. A first byte of 6 gives 6 % 4 = 2, the
  // message case.
  zmls::Bytes body(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
      quietly([&] { zmls::KeyPackage::decode(body); });
      // Runs outside quietly, so an MlsError leaving the engine counts as a finding.
      fx.engine.add_member("g", zmls::base64_encode(body));
      break;
    case 1:
      quietly([&] { zmls::Welcome::decode(body); });
      fx.engine.process_welcome("w", zmls::base64_encode(body));
      break;
    case 2:
      quietly([&] { zmls::MlsMessage::decode(body); });
      fx.engine.decrypt_message("g", zmls::base64_encode(body));
      break;
    default:
      // Each decoder has its own quietly, so a refusal by one does not keep the same body from the
      // next.
      quietly([&] { zmls::decode_ratchet_tree(body); });
      quietly([&] { zmls::decode_held_ratchet_tree(body); });
      quietly([&] { zmls::GroupInfo::decode(body); });
      quietly([&] { zmls::GroupSecrets::decode(body); });
      break;
  }
  return 0;
}
