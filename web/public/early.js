// The page's first script, a classic one in the document's head: while the framework and the views
// are still being fetched and parsed, it asks the back end for what the first screen shows, so the
// replies are on their way (or back) when the views first ask. The rail's character list is asked
// for on every page but the legal one; the chat pane's model binding and persona settings only on
// the chat's own address, where that pane opens first. Only requests without a stored argument go
// early: reading browser storage here would wait on WebKit's network process while the page loads.
// Each request is left under its command name with the arguments it was sent with; a view's first
// ask with the same arguments takes the reply (src/bridge/early.ts), any other ask goes out as usual.
(function () {
  "use strict";
  var bridge = window.__VEXALO_IPC__;
  var path = window.location.pathname;
  // The legal-text view has no rail to take the list. Its addresses are those of
  // src/shell/legal_path.ts (the router's); src/shell/early_script.test.ts holds this copy to them.
  if (!bridge || /^\/legal\/?$/i.test(path)) return;

  var early = {};
  window.__VEXALO_EARLY__ = early;
  function ask(name, args) {
    var sent;
    try {
      sent = args === undefined ? bridge.invoke(name) : bridge.invoke(name, args);
    } catch (reason) {
      sent = Promise.reject(reason);
    }
    // The view reads the outcome, a failure included; until then a rejection is not an unhandled one.
    Promise.resolve(sent).catch(function () {});
    early[name] = { args: args === undefined ? "" : JSON.stringify(args), sent: sent };
  }

  ask("list_characters_cmd", {});
  if (path === "/" || path === "") {
    ask("get_active_config");
    ask("get_global_config");
  }
})();
