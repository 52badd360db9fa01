// The page's first script, a classic one in the document's head: it asks the back end for the
// character list while the framework and the views are still being fetched and parsed. The rail's
// first load takes the reply (src/early.ts).
(function () {
  "use strict";
  var bridge = window.__VEXALO_IPC__;
  if (!bridge || /^\/legal\/?$/.test(window.location.pathname)) return;
  var sent;
  try {
    sent = bridge.invoke("list_characters_cmd", {});
  } catch (reason) {
    sent = Promise.reject(reason);
  }
  // The rail reads the outcome, a failure included; until then a rejection is not an unhandled one.
  sent.catch(function () {});
  Object.defineProperty(window, "__VEXALO_EARLY_CHARACTERS__", { value: sent, configurable: true });
})();
