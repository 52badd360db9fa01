// The page's first script, a classic one in the document's head: it asks the back end for the
// character list while the framework and the views are still being fetched and parsed. The rail's
// first load takes the reply (src/early.ts).
(function () {
  "use strict";
  var bridge = window.__VEXALO_IPC__;
  // The legal-text view has no rail to take the list. Its addresses are those of
  // src/shell/legal_path.ts (the router's); src/shell/early_script.test.ts holds this copy to them.
  if (!bridge || /^\/legal\/?$/i.test(window.location.pathname)) return;
  var sent;
  try {
    sent = bridge.invoke("list_characters_cmd", {});
  } catch (reason) {
    sent = Promise.reject(reason);
  }
  // The rail reads the outcome, a failure included; until then a rejection is not an unhandled one.
  sent.catch(function () {});
  window.__VEXALO_EARLY_CHARACTERS__ = sent;
})();
