#include "body_reader.hpp"

#include "main_loop.hpp"

#include <algorithm>
#include <vector>

namespace zelvor::shell {

namespace {

// The first piece is small (most calls carry a record of a few kilobytes);
// each next one is twice as large, up to 1 MiB.
constexpr std::size_t kFirstPiece = std::size_t(64) << 10;
constexpr std::size_t kLargestPiece = std::size_t(1) << 20;

// Every read of the stream is made here, on the main loop's thread: the
// stream is WebKit's (its data is the request's, in WebKit's own objects),
// and GLib's asynchronous read of a stream that has none of its own runs the
// blocking read on a worker thread of GLib's. A pollable stream is read
// without blocking, waiting for it on the loop; any other (a body that holds
// a file) is read piece by piece, the loop turning between pieces.
class BodyReader {
 public:
  BodyReader(GInputStream* in, std::size_t limit, InFlightBudget::Share share, std::function<void(BodyRead)> done)
      : in_(G_INPUT_STREAM(g_object_ref(in))),
        pollable_(G_IS_POLLABLE_INPUT_STREAM(in) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(in))),
        limit_(limit),
        share_(std::move(share)),
        done_(std::move(done)) {}
  ~BodyReader() {
    for (auto& c : pieces_) wipe_memory(c.data(), c.size());
    g_object_unref(in_);
  }

  // Takes the memory of the next piece and reads it on a later turn of the
  // loop.
  void next() {
    ZELVOR_ON_MAIN_THREAD("taking the next piece of a body");
    const std::size_t size = pieces_.empty() ? kFirstPiece : std::min(pieces_.back().size() * 2, kLargestPiece);
    // One byte past the limit is enough to know a body is too long.
    const std::size_t want = std::min(size, limit_ + 1 - total_);
    if (allocated_ + want > share_.held() && !share_.grow(allocated_ + want - share_.held()))
      return refuse(BodyRefusal::Busy);
    allocated_ += want;
    pieces_.emplace_back(want);
    filled_ = 0;
    g_idle_add(+[](gpointer self) -> gboolean {
      static_cast<BodyReader*>(self)->fill();
      return G_SOURCE_REMOVE;
    }, this);
  }

 private:
  // Reads into the last piece until it is full, the stream ends or a
  // pollable stream has nothing more at the moment.
  void fill() {
    ZELVOR_ON_MAIN_THREAD("reading a body");
    Bytes& piece = pieces_.back();
    bool ended = false;
    while (filled_ < piece.size()) {
      GError* err = nullptr;
      const gssize n =
          pollable_ ? g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(in_), piece.data() + filled_,
                                                               piece.size() - filled_, nullptr, &err)
                    : g_input_stream_read(in_, piece.data() + filled_, piece.size() - filled_, nullptr, &err);
      if (n < 0) {
        const bool later = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(err);
        if (later) return wait_readable();
        piece.resize(filled_);
        return refuse(BodyRefusal::Unreadable);
      }
      if (n == 0) {
        ended = true;
        break;
      }
      filled_ += std::size_t(n);
    }
    piece.resize(filled_);
    total_ += filled_;
    if (total_ > limit_) return refuse(BodyRefusal::TooLarge);
    if (!ended) return next();
    BodyRead out;
    out.body.emplace();
    out.body->reserve(total_);
    for (const auto& c : pieces_) out.body->insert(out.body->end(), c.begin(), c.end());
    finish(std::move(out));
  }
  void wait_readable() {
    GSource* source = g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(in_), nullptr);
    g_source_set_callback(source, G_SOURCE_FUNC(+[](GObject*, gpointer self) -> gboolean {
                            static_cast<BodyReader*>(self)->fill();
                            return G_SOURCE_REMOVE;
                          }), this, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  void refuse(BodyRefusal why) {
    share_.release();
    BodyRead out;
    out.refusal = why;
    finish(std::move(out));
  }
  void finish(BodyRead out) {
    auto done = std::move(done_);
    if (out.body) {
      // The pieces go now; the body's own bytes stay taken.
      const std::size_t keep = out.body->size();
      InFlightBudget::Share share = std::move(share_);
      delete this;
      share.shrink_to(keep);
      out.share = std::move(share);
    } else {
      delete this;
    }
    done(std::move(out));
  }

  GInputStream* in_;
  const bool pollable_;
  std::size_t limit_;
  InFlightBudget::Share share_;
  std::function<void(BodyRead)> done_;
  std::vector<Bytes> pieces_;
  std::size_t filled_ = 0;  // of the last piece
  std::size_t allocated_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

void read_body(GInputStream* in, std::size_t limit, InFlightBudget::Share share, std::function<void(BodyRead)> done) {
  (new BodyReader(in, limit, std::move(share), std::move(done)))->next();
}

}  // namespace zelvor::shell
