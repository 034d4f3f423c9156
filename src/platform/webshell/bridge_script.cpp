/*
 * Supplies the constant JavaScript that installs `window.quistal` in a page. Commands, dialogs and
 * clipboard writes share the script's `call`, which sends one message, awaits the reply and
 * returns its value or throws its error. Events travel the other way: `__quistalDeliver` parses
 * the payload and runs the listeners registered for that channel.
 */
#include "platform/webshell/bridge_script.h"

namespace quistal::webshell {

// The handler, deliver function and channel names are written out in the script, so they must be
// changed together with the constants in the header. The view refers to a string literal and stays
// valid for the whole run.
std::string_view bridge_script() {
    // Delivery walks a copy of the listener set, so a listener may unsubscribe while it runs, and
    // one that throws does not stop the rest. Drag-and-drop listeners get the bare payload, the
    // others an object with `event` and `payload`.
    return R"JS((() => {
  'use strict';
  // Only the application's own pages get the bridge.
  if (window.quistal || location.protocol !== 'quistal:') {
    return;
  }
  const handler = window.webkit.messageHandlers.quistal;
  const call = async (message) => {
    const answer = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if (!answer.ok) {
      throw answer.error;
    }
    return answer.value;
  };
  const listeners = new Map();
  const addListener = (channel, handler) => {
    const set = listeners.get(channel) ?? new Set();
    set.add(handler);
    listeners.set(channel, set);
    return () => set.delete(handler);
  };
  Object.defineProperty(window, '__quistalDeliver', {
    value: (channel, payloadText) => {
      const payload = JSON.parse(payloadText);
      for (const handler of [...(listeners.get(channel) ?? [])]) {
        try {
          handler(channel === 'quistal://drag-drop' ? payload : { event: channel, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  const dialogOptions = (options) => ({
    title: options?.title ?? '',
    kind: options?.kind ?? 'info',
  });
  window.quistal = Object.freeze({
    invoke: (command, args = {}) =>
      call({ kind: 'invoke', command: String(command), args: JSON.stringify(args ?? {}) }),
    listen: async (channel, handler) => addListener(String(channel), handler),
    dialog: Object.freeze({
      open: (options = {}) =>
        call({
          kind: 'dialog.open',
          title: options.title ?? '',
          directory: options.directory === true,
          multiple: options.multiple === true,
          filters: options.filters ?? [],
        }),
      confirm: (message, options) =>
        call({ kind: 'dialog.confirm', message: String(message), ...dialogOptions(options) }),
      message: async (message, options) => {
        await call({ kind: 'dialog.message', message: String(message), ...dialogOptions(options) });
      },
    }),
    onDragDrop: async (handler) => addListener('quistal://drag-drop', handler),
    fileSrc: (path) => 'asset://localhost/' + encodeURIComponent(path),
    clipboard: Object.freeze({
      writeText: async (text) => {
        await call({ kind: 'clipboard.writeText', text: String(text) });
      },
    }),
  });
})();
)JS";
}

}  // namespace quistal::webshell
