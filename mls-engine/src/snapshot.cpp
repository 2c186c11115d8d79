// The snapshot's document encoding is not part of this build yet: saving and
// loading answer a failure that leaves the state untouched.
#include "snapshot.h"

namespace zmls {

MlsResult encode_snapshot(const MlsState&) {
  return MlsResult::err("Failed to serialize credential bundle: Error(\"state encoding unavailable\", line: 0, column: 0)");
}

MlsResult decode_snapshot(const std::string&, MlsState&) {
  return MlsResult::err("Invalid JSON: Error(\"state encoding unavailable\", line: 0, column: 0)");
}

}  // namespace zmls
