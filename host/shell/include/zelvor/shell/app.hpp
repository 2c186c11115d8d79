// The application shell's interface as the host's own code sees it: command
// invocations from the page, the application handle (managed state, events,
// path resolution) and plugins. The WebKitGTK backend implements it; tests
// implement it with plain objects, so no logic needs a display.
#pragma once

#include <zelvor/shell/base64.hpp>

#include <nlohmann/json.hpp>

#include <string.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zelvor::shell {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Overwrites memory in a way the compiler cannot drop.
inline void wipe_memory(void* p, std::size_t n) noexcept {
  if (p && n) ::explicit_bzero(p, n);
}

// Overwrites the whole buffer of `s` (its capacity, not only its length)
// and leaves it empty.
inline void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());  // within the capacity: no allocation
  wipe_memory(s.data(), s.size());
  s.clear();
}

// Overwrites every text, number and byte string of a JSON value in place
// (object keys are left: they are the names of fields, and the library keeps
// them constant). The structure stays; it is freed by its owner.
inline void wipe_json(Json& root) noexcept {
  try {
    std::vector<Json*> todo{&root};
    while (!todo.empty()) {
      Json* j = todo.back();
      todo.pop_back();
      switch (j->type()) {
        case Json::value_t::string: wipe_string(j->get_ref<Json::string_t&>()); break;
        case Json::value_t::binary: {
          auto& b = j->get_binary();
          wipe_memory(b.data(), b.size());
          break;
        }
        case Json::value_t::number_integer: j->get_ref<Json::number_integer_t&>() = 0; break;
        case Json::value_t::number_unsigned: j->get_ref<Json::number_unsigned_t&>() = 0; break;
        case Json::value_t::number_float: j->get_ref<Json::number_float_t&>() = 0; break;
        case Json::value_t::boolean: j->get_ref<Json::boolean_t&>() = false; break;
        case Json::value_t::array:
        case Json::value_t::object:
          for (auto& child : *j) todo.push_back(&child);
          break;
        default: break;
      }
    }
  } catch (...) {
    // Out of memory for the work list: what was reached is wiped.
  }
}

// What the page sent as a command's arguments: a JSON value or raw bytes.
// The page's arguments may hold secrets (the database key, vault records):
// a payload wipes its values when it is freed or replaced.
struct Payload {
  std::variant<Json, Bytes> value{Json::object()};

  Payload() = default;
  Payload(const Payload&) = default;
  Payload(Payload&&) noexcept = default;
  Payload& operator=(const Payload& o) {
    if (this != &o) {
      wipe();
      value = o.value;
    }
    return *this;
  }
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      wipe();
      value = std::move(o.value);
    }
    return *this;
  }
  ~Payload() { wipe(); }

  bool is_bytes() const { return std::holds_alternative<Bytes>(value); }
  const Json& json() const { return std::get<Json>(value); }
  // Overwrites the values in place (the payload keeps its shape).
  void wipe() noexcept {
    if (auto* j = std::get_if<Json>(&value)) {
      wipe_json(*j);
    } else if (auto* b = std::get_if<Bytes>(&value)) {
      b->resize(b->capacity());
      wipe_memory(b->data(), b->size());
      b->clear();
    }
  }
};

// One-shot answer to a command. `ok` carries JSON text (already serialised);
// `fail` carries JSON text too (for host commands always a JSON string).
// Thread-safe: may be called from any thread, exactly once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void ok(std::string json_text) = 0;
  virtual void fail(std::string json_text) = 0;
  // Answers with raw bytes (a vault record) where the route carries them;
  // a route that carries only texts answers their base64 text as a JSON
  // string instead (this default).
  virtual void ok_bytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(2 + (bytes.size() + 2) / 3 * 4);
    text.push_back('"');
    append_base64(bytes, text);
    text.push_back('"');
    ok(std::move(text));
    wipe_string(text);
  }
};

// Either a value or an error text.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;
  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result err(std::string e) { return Result{std::nullopt, std::move(e)}; }
  explicit operator bool() const { return value.has_value(); }
};

// Per-user folders named after the application identifier.
class PathResolver {
 public:
  virtual ~PathResolver() = default;
  // Roaming application data folder (XDG data home / identifier).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // Local application data folder (XDG state home / identifier).
  virtual Result<std::filesystem::path> app_local_data_dir() const = 0;
};

// Type-keyed registry of process-wide objects.
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    items_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

// The running application as command bodies and tasks reach it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits an event with a JSON payload to every listener of every window.
  // Safe from any thread; returns false when it could not be queued.
  virtual bool emit(const std::string& event, const Json& payload) = 0;
  // Emits like `emit` and keeps the payload as the event's current outcome:
  // a handler that registers for the event later (a page that started late,
  // a reloaded page) receives it once, when it registers.
  virtual bool emit_kept(const std::string& event, const Json& payload) = 0;
  virtual const PathResolver& paths() const = 0;
  virtual ManagedState& state() = 0;
};

// A command request as the shell delivers it.
struct Invocation {
  std::string cmd;
  Payload payload;
  std::string window_label;   // label of the calling window
  bool local_page = true;     // the page is one of the application's own
  AppHandle* app = nullptr;   // never null when delivered by the shell
  std::shared_ptr<Responder> responder;
};

// Events of the run loop, in the order a run reports them.
enum class RunEvent { Ready, ExitRequested, Exit };

// Handler of host commands (names without "plugin:"). Returns whether it
// knew the name; when it did, it has answered the request.
using CommandHandler = std::function<bool(Invocation&&)>;

// A plugin offers commands under "plugin:<name>|<command>". The shell checks
// the grant table before calling it. Handlers answer through the responder,
// possibly later and from another thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Returns false for a command this plugin does not offer.
  virtual bool handle(const std::string& command, Invocation&& inv) = 0;
};

}  // namespace zelvor::shell
