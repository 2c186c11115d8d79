#include "body_reader.hpp"

#include <algorithm>
#include <vector>

namespace zelvor::shell {

namespace {

// The first piece is small (most calls carry a record of a few kilobytes);
// each next one is twice as large, up to 1 MiB.
constexpr std::size_t kFirstPiece = std::size_t(64) << 10;
constexpr std::size_t kLargestPiece = std::size_t(1) << 20;

class BodyReader {
 public:
  BodyReader(GInputStream* in, std::size_t limit, InFlightBudget::Share share, std::function<void(BodyRead)> done)
      : in_(G_INPUT_STREAM(g_object_ref(in))), limit_(limit), share_(std::move(share)), done_(std::move(done)) {}
  ~BodyReader() {
    for (auto& c : pieces_) wipe_memory(c.data(), c.size());
    g_object_unref(in_);
  }

  void next() {
    const std::size_t size = pieces_.empty() ? kFirstPiece : std::min(pieces_.back().size() * 2, kLargestPiece);
    // One byte past the limit is enough to know a body is too long.
    const std::size_t want = std::min(size, limit_ + 1 - total_);
    if (allocated_ + want > share_.held() && !share_.grow(allocated_ + want - share_.held()))
      return refuse(BodyRefusal::Busy);
    allocated_ += want;
    pieces_.emplace_back(want);
    g_input_stream_read_all_async(in_, pieces_.back().data(), want, G_PRIORITY_DEFAULT, nullptr,
                                  +[](GObject* src, GAsyncResult* res, gpointer self) {
                                    static_cast<BodyReader*>(self)->read(G_INPUT_STREAM(src), res);
                                  }, this);
  }

 private:
  void read(GInputStream* in, GAsyncResult* res) {
    gsize got = 0;
    const std::size_t want = pieces_.back().size();
    gboolean ok = g_input_stream_read_all_finish(in, res, &got, nullptr);
    pieces_.back().resize(got);
    total_ += got;
    if (!ok) return refuse(BodyRefusal::Unreadable);
    if (total_ > limit_) return refuse(BodyRefusal::TooLarge);
    if (got == want) return next();
    BodyRead out;
    out.body.emplace();
    out.body->reserve(total_);
    for (const auto& c : pieces_) out.body->insert(out.body->end(), c.begin(), c.end());
    finish(std::move(out));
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
  std::size_t limit_;
  InFlightBudget::Share share_;
  std::function<void(BodyRead)> done_;
  std::vector<Bytes> pieces_;
  std::size_t allocated_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

void read_body(GInputStream* in, std::size_t limit, InFlightBudget::Share share, std::function<void(BodyRead)> done) {
  (new BodyReader(in, limit, std::move(share), std::move(done)))->next();
}

}  // namespace zelvor::shell
