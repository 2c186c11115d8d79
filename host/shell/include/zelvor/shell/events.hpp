// Events from the host to the page: the listener table of every window and
// the event plugin ("plugin:event|listen", "unlisten", "emit", "emit_to").
// An event reaches the handlers registered when it is emitted; an outcome
// the host keeps (`keep`) also reaches each handler that registers later,
// once, at its registration. A window's listeners go when its page is
// replaced; kept outcomes stay.
#pragma once

#include <zelvor/shell/app.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvor::shell {

// Names of letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// One script to run in one window to call one page handler.
struct EventDelivery {
  std::string window_label;
  std::string script;
};

class EventHub {
 public:
  // Registers page handler `handler` of `window` for `event`; gives the
  // listener's id. When the event has a kept outcome and `kept` is given,
  // `*kept` is set to the delivery of that outcome to the new listener.
  std::uint64_t listen(const std::string& window, const std::string& event, std::uint64_t handler,
                       std::optional<EventDelivery>* kept = nullptr);
  // Removes that window's listener; false when there was none.
  bool unlisten(const std::string& window, const std::string& event, std::uint64_t id);
  // Forgets every listener of the window (its page went away).
  void clear_window(const std::string& window);
  // The scripts that deliver the event to every current listener (of one
  // window only, when `target` is given).
  std::vector<EventDelivery> deliveries(const std::string& event, const Json& payload,
                                        const std::optional<std::string>& target = {}) const;
  // Keeps `payload` as the event's outcome (replacing an earlier one) and
  // gives its deliveries to the current listeners. Listening and keeping
  // exclude each other, so each listener gets a kept outcome exactly once.
  std::vector<EventDelivery> keep(const std::string& event, const Json& payload);
  std::size_t size() const;

 private:
  struct Listener {
    std::string window, event;
    std::uint64_t handler, id;
  };
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
  std::map<std::string, Json> kept_;
  std::uint64_t next_id_ = 1;
};

// The event plugin. `deliver` runs the scripts in their windows; it is
// called on the thread that handles the command.
class EventPlugin : public Plugin {
 public:
  using Deliver = std::function<void(std::vector<EventDelivery>)>;
  EventPlugin(std::shared_ptr<EventHub> hub, Deliver deliver);
  std::string name() const override { return "event"; }
  bool handle(const std::string& command, Invocation&& inv) override;

 private:
  std::shared_ptr<EventHub> hub_;
  Deliver deliver_;
};

}  // namespace zelvor::shell
