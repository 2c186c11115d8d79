// Failure kinds of the engine. A failure carries its detail text in the
// nested form `Outer(Inner(Kind))`; operations prefix it with their context.
#pragma once
#include <stdexcept>
#include <string>

namespace zmls {

class MlsError : public std::runtime_error {
 public:
  explicit MlsError(std::string detail) : std::runtime_error(detail), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }
  // Wraps this failure in an outer kind: Outer(detail).
  MlsError wrap(const std::string& outer) const { return MlsError(outer + "(" + detail_ + ")"); }

 private:
  std::string detail_;
};

// Codec failures (encoding and decoding of wire structures).
struct CodecError : MlsError {
  using MlsError::MlsError;
};

[[noreturn]] inline void fail(const std::string& detail) { throw MlsError(detail); }
[[noreturn]] inline void codec_fail(const std::string& detail) { throw CodecError(detail); }
[[noreturn]] inline void decoding_invalid() { throw CodecError("DecodingError(\"Invalid\")"); }

// Internal invariant broken: reported as a fault, not as an answer.
struct Fault : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace zmls
