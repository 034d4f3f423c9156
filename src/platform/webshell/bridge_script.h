// The script the shell injects at document start into its own pages: it defines
// `window.quistal`, the page's only door to the native side (the contract is in
// ui/src/api/bridge.ts). Every call becomes one script message with reply on the message
// handler `kBridgeHandlerName`: a JSON text {"kind": ..., ...}; the native side answers a JSON
// text {"ok": true, "value": ...} or {"ok": false, "error": "..."}, and the promise rejects
// with the error text itself. Events, drag-and-drop included, come back through the function
// `kDeliverFunction` on the window, which the native side calls with a channel and a JSON text.
#pragma once

#include <string_view>

namespace quistal::webshell {

inline constexpr std::string_view kBridgeHandlerName = "quistal";
inline constexpr std::string_view kDeliverFunction = "__quistalDeliver";
// The internal channel of drag-and-drop events.
inline constexpr std::string_view kDragDropChannel = "quistal://drag-drop";

[[nodiscard]] std::string_view bridge_script();

}  // namespace quistal::webshell
