/*
 * Keeps track of which page callbacks listen to which events and turns an event into scripts that
 * call them. `EventPlugin` checks the page's arguments and asks `EventHub` for the matching
 * deliveries, which it passes to its `Deliver` function. The hub builds its lists under a mutex
 * and returns them, so scripts are delivered after the lock is released. An event stored with
 * `keep` is also handed to windows that start listening later.
 */
#include <zelvor/shell/events.hpp>

#include <cctype>

namespace zelvor::shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast matters: passing a negative `char` to `isalnum` is undefined behaviour.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
      return false;
  }
  return true;
}

namespace {

// Builds the script for one listener. The leading `&&` test makes it do nothing in a page where
// `__ZELVOR_IPC__` is not set.
EventDelivery delivery_to(const std::string& window, std::uint64_t handler, const std::string& event,
                          std::uint64_t id, const Json& payload) {
  Json message = {{"event", event}, {"id", id}, {"payload", payload}};
  // The JSON text is a valid script expression; the handler id is a number.
  return {window, "window.__ZELVOR_IPC__&&window.__ZELVOR_IPC__.__dispatch(" + std::to_string(handler) +
                      "," + message.dump() + ");"};
}

}  // namespace

// Registers the listener and looks up the kept payload under one lock. A concurrent `keep` thus
// comes either before, and its payload is returned here, or after, and finds the new listener; the
// event is neither lost nor doubled.
std::uint64_t EventHub::listen(const std::string& window, const std::string& event,
                               std::uint64_t handler, std::optional<EventDelivery>* kept) {
  std::lock_guard lk(mu_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({window, event, handler, id});
  if (kept) {
    auto it = kept_.find(event);
    if (it != kept_.end()) *kept = delivery_to(window, handler, event, id, it->second);
  }
  return id;
}

std::vector<EventDelivery> EventHub::keep(const std::string& event, const Json& payload) {
  std::lock_guard lk(mu_);
  // Only the latest payload per event is kept.
  kept_[event] = payload;
  std::vector<EventDelivery> out;
  for (const auto& l : listeners_)
    if (l.event == event) out.push_back(delivery_to(l.window, l.handler, event, l.id, payload));
  return out;
}

bool EventHub::unlisten(const std::string& window, const std::string& event, std::uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    // The window and event must match as well as the id, so one window cannot remove another's
    // listener.
    if (it->id == id && it->window == window && it->event == event) {
      listeners_.erase(it);
      return true;
    }
  }
  return false;
}

// Drops listeners only; kept payloads belong to no window and stay.
void EventHub::clear_window(const std::string& window) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

// An empty `target` means every window that listens to the event.
std::vector<EventDelivery> EventHub::deliveries(const std::string& event, const Json& payload,
                                                const std::optional<std::string>& target) const {
  std::lock_guard lk(mu_);
  std::vector<EventDelivery> out;
  for (const auto& l : listeners_) {
    if (l.event != event || (target && *target != l.window)) continue;
    out.push_back(delivery_to(l.window, l.handler, event, l.id, payload));
  }
  return out;
}

std::size_t EventHub::size() const {
  std::lock_guard lk(mu_);
  return listeners_.size();
}

EventPlugin::EventPlugin(std::shared_ptr<EventHub> hub, Deliver deliver)
    : hub_(std::move(hub)), deliver_(std::move(deliver)) {}

namespace {

void fail(Invocation& inv, const std::string& text) { inv.responder->fail(Json(text).dump()); }

std::optional<std::string> event_arg(Invocation& inv) {
  // Past this check the payload is known to be a JSON object, which `number_arg` and `handle` rely
  // on.
  if (inv.payload.is_bytes() || !inv.payload.json().is_object()) return std::nullopt;
  auto it = inv.payload.json().find("event");
  if (it == inv.payload.json().end() || !it->is_string()) return std::nullopt;
  std::string ev = it->get<std::string>();
  if (!valid_event_name(ev)) return std::nullopt;
  return ev;
}

std::optional<std::uint64_t> number_arg(Invocation& inv, const char* key) {
  const Json& j = inv.payload.json();
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) {
    // A non-negative number may be stored as signed, for instance when built from a C++ `int`, and
    // is accepted too.
    if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return it->get<std::uint64_t>();
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

}  // namespace

// Returns false only for a command it does not know, leaving the invocation untouched. Bad
// arguments are answered with a failure and still return true.
bool EventPlugin::handle(const std::string& command, Invocation&& inv) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to")
    return false;
  auto event = event_arg(inv);
  if (!event) {
    fail(inv, "invalid args for command plugin:event|" + command +
                  ": `event` must be a name of letters, digits, \"-\", \"/\", \":\" and \"_\"");
    return true;
  }
  const Json& args = inv.payload.json();
  if (command == "listen") {
    auto handler = number_arg(inv, "handler");
    if (!handler) {
      fail(inv, "invalid args for command plugin:event|listen: `handler` must be a callback id");
      return true;
    }
    std::optional<EventDelivery> kept;
    std::uint64_t id = hub_->listen(inv.window_label, *event, *handler, &kept);
    // Answered first, so the responder has the listener id before the kept event is delivered.
    inv.responder->ok(Json(id).dump());
    // The page's handler is in place before it asks to listen.
    if (kept && deliver_) deliver_({std::move(*kept)});
  } else if (command == "unlisten") {
    auto id = number_arg(inv, "eventId");
    if (!id) {
      fail(inv, "invalid args for command plugin:event|unlisten: `eventId` must be a listener id");
      return true;
    }
    // The result is ignored: an id that is already gone is also answered with null.
    hub_->unlisten(inv.window_label, *event, *id);
    inv.responder->ok("null");
  } else {
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    std::optional<std::string> target;
    // The target may be a text, an object with a `label`, or an object of kind `Any`, which leaves
    // `target` empty and so reaches all windows.
    if (command == "emit_to") {
      auto t = args.find("target");
      if (t != args.end() && t->is_string()) {
        target = t->get<std::string>();
      } else if (t != args.end() && t->is_object() && t->contains("label") &&
                 (*t)["label"].is_string()) {
        target = (*t)["label"].get<std::string>();
      } else if (!(t != args.end() && t->is_object() && t->value("kind", "") == "Any")) {
        fail(inv, "invalid args for command plugin:event|emit_to: `target` must name a window");
        return true;
      }
    }
    auto list = hub_->deliveries(*event, payload, target);
    if (deliver_ && !list.empty()) deliver_(std::move(list));
    inv.responder->ok("null");
  }
  return true;
}

}  // namespace zelvor::shell
