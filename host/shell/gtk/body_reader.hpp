// Reading the body of a binary-route call on the main loop's thread, piece
// by piece, without holding the loop up: the stream is WebKit's, and none of
// WebKit's objects may be touched from another thread.
#pragma once

#include <zelvor/shell/app.hpp>
#include <zelvor/shell/in_flight.hpp>

#include <gio/gio.h>

#include <functional>
#include <optional>

namespace zelvor::shell {

enum class BodyRefusal {
  None,
  Unreadable,  // the stream failed
  TooLarge,    // longer than the limit of one body
  Busy,        // does not fit in what is left of the budget of bytes in flight
};

struct BodyRead {
  std::optional<Bytes> body;  // the whole body, or nothing with `refusal`
  BodyRefusal refusal = BodyRefusal::None;
  // The body's part of the budget: its length once read, nothing after a
  // refusal. The call holds it until it has been answered.
  InFlightBudget::Share share;
};

// Reads the whole of `in` and hands it to `done` on the main loop, in one
// buffer of its final size. The memory taken on the way is taken from
// `share` first (it may hold some already, e.g. the length the request
// announced); a read stops as soon as it would exceed `limit` or the
// budget, gives back every byte and ends with the refusal. A body may hold
// secrets: the pieces read on the way are wiped.
void read_body(GInputStream* in, std::size_t limit, InFlightBudget::Share share,
               std::function<void(BodyRead)> done);

}  // namespace zelvor::shell
