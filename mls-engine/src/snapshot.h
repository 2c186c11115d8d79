// The state snapshot: one JSON text that saves and restores the whole state.
#pragma once
#include <string>

#include "engine.h"

namespace zmls {

// Both answer the operation's MlsResult. save_state has already checked that
// a credential exists.
MlsResult encode_snapshot(const MlsState& state);
MlsResult decode_snapshot(const std::string& text, MlsState& state);

}  // namespace zmls
