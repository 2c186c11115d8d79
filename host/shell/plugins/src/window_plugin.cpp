/*
 * Answers queries about windows and monitors by reading the backend and turning the result into
 * JSON. Commands that report one property of a window come from a table of getters over a single
 * snapshot, and the rest are branches of the handler. The target window is looked up before either
 * kind runs, so an unknown label fails even for commands that don't use the window. The backend is
 * called directly on the handler's own thread.
 */
#include "reply.hpp"
#include "zelvor/shell/plugins.hpp"

#include <map>

namespace zelvor::shell {
namespace {

Json size_json(const PhysicalSize& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(const PhysicalPosition& p) { return Json{{"x", p.x}, {"y", p.y}}; }

Json monitor_json(const std::optional<Monitor>& m) {
  // No monitor is a valid answer, sent as JSON null and not as a failure.
  if (!m) return nullptr;
  Json j = Json::object();
  j["name"] = m->name ? Json(*m->name) : Json(nullptr);
  j["size"] = size_json(m->size);
  j["position"] = position_json(m->position);
  j["scaleFactor"] = m->scale_factor;
  j["workArea"] = Json{{"position", position_json(m->work_area_position)},
                       {"size", size_json(m->work_area_size)}};
  return j;
}

using Getter = Json (*)(const WindowSnapshot&);

// Getters that read one window.
const std::map<std::string, Getter, std::less<>>& window_getters() {
  // Built once, on first use, and never changed afterwards, so iterators into it stay valid. The
  // lambdas capture nothing, which lets them convert to plain function pointers. A new entry is
  // enough to offer another getter, since the handler recognises getters by looking them up here.
  static const std::map<std::string, Getter, std::less<>> m = {
      {"title", [](const WindowSnapshot& w) { return Json(w.title); }},
      {"inner_size", [](const WindowSnapshot& w) { return size_json(w.inner_size); }},
      {"outer_size", [](const WindowSnapshot& w) { return size_json(w.outer_size); }},
      {"inner_position", [](const WindowSnapshot& w) { return position_json(w.inner_position); }},
      {"outer_position", [](const WindowSnapshot& w) { return position_json(w.outer_position); }},
      {"scale_factor", [](const WindowSnapshot& w) { return Json(w.scale_factor); }},
      {"theme",
       [](const WindowSnapshot& w) {
         // Both returns are wrapped in Json because a lambda without a declared return type needs
         // the same type from each.
         if (!w.theme) return Json(nullptr);
         return Json(*w.theme == Theme::Dark ? "dark" : "light");
       }},
      {"is_always_on_top", [](const WindowSnapshot& w) { return Json(w.always_on_top); }},
      {"is_closable", [](const WindowSnapshot& w) { return Json(w.closable); }},
      {"is_decorated", [](const WindowSnapshot& w) { return Json(w.decorated); }},
      {"is_enabled", [](const WindowSnapshot& w) { return Json(w.enabled); }},
      {"is_focused", [](const WindowSnapshot& w) { return Json(w.focused); }},
      {"is_fullscreen", [](const WindowSnapshot& w) { return Json(w.fullscreen); }},
      {"is_maximizable", [](const WindowSnapshot& w) { return Json(w.maximizable); }},
      {"is_maximized", [](const WindowSnapshot& w) { return Json(w.maximized); }},
      {"is_minimizable", [](const WindowSnapshot& w) { return Json(w.minimizable); }},
      {"is_minimized", [](const WindowSnapshot& w) { return Json(w.minimized); }},
      {"is_resizable", [](const WindowSnapshot& w) { return Json(w.resizable); }},
      {"is_visible", [](const WindowSnapshot& w) { return Json(w.visible); }},
      {"current_monitor", [](const WindowSnapshot& w) { return monitor_json(w.current_monitor); }},
  };
  return m;
}

}  // namespace

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (const auto& m : monitors) {
    // Held as doubles so that adding the unsigned width to a negative position stays correct:
    // -2560 + 1920 gives -640, where 32-bit integer arithmetic would wrap to 4294966656.
    const double left = m.position.x;
    const double top = m.position.y;
    // The right and bottom edges are excluded, so neighbours don't share a point: with monitors
    // 1920 wide at 0 and at 1920, x = 1920 belongs to the second. Where areas overlap, as with
    // mirrored screens, the first in the list wins.
    if (x >= left && x < left + m.size.width && y >= top && y < top + m.size.height) return m;
  }
  return std::nullopt;
}

bool WindowPlugin::handle(const std::string& command, Invocation&& inv) {
  const auto getter = window_getters().find(command);
  // Must name the same commands as the branches below. The last branch is a plain else, so a name
  // added only here would be handled as monitor_from_point.
  const bool known = getter != window_getters().end() || command == "get_all_windows" ||
                     command == "cursor_position" || command == "primary_monitor" ||
                     command == "available_monitors" || command == "monitor_from_point";
  if (!known) return false;
  if (!windows_) {
    detail::fail(inv, "no windows to query");
    return true;
  }

  // Every window command names its window; the calling one by default.
  const Json* label_arg = detail::arg(inv, "label");
  if (label_arg && !label_arg->is_string()) {
    detail::fail(inv, detail::invalid_arg(command, "label", "a text"));
    return true;
  }
  const std::string label = label_arg ? label_arg->get<std::string>() : inv.window_label;
  // One snapshot serves the whole call.
  const auto window = windows_->window(label);
  if (!window) {
    detail::fail(inv, "window not found: " + label);
    return true;
  }

  if (getter != window_getters().end()) {
    detail::answer(inv, getter->second(*window));
  } else if (command == "get_all_windows") {
    detail::answer(inv, Json(windows_->window_labels()));
  } else if (command == "cursor_position") {
    const auto pos = windows_->cursor_position();
    if (!pos) {
      detail::fail(inv, pos.error);
    } else {
      detail::answer(inv, Json{{"x", pos.value->x}, {"y", pos.value->y}});
    }
  } else if (command == "primary_monitor") {
    detail::answer(inv, monitor_json(windows_->primary_monitor()));
  } else if (command == "available_monitors") {
    // Starts as an array so that having no monitors answers [] and not null.
    Json list = Json::array();
    for (const auto& m : windows_->monitors()) list.push_back(monitor_json(m));
    detail::answer(inv, list);
  } else {  // monitor_from_point
    const Json* x = detail::arg(inv, "x");
    const Json* y = detail::arg(inv, "y");
    if (!x || !x->is_number() || !y || !y->is_number()) {
      // The helper puts backticks around the name, so this text closes and reopens them: "invalid
      // argument `x` and `y` of monitor_from_point: expected numbers".
      detail::fail(inv, detail::invalid_arg(command, "x` and `y", "numbers"));
    } else {
      detail::answer(inv, monitor_json(monitor_at(windows_->monitors(), x->get<double>(),
                                                  y->get<double>())));
    }
  }
  return true;
}

}  // namespace zelvor::shell
