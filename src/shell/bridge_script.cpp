/*
 * Holds the page's half of the IPC bridge as a script template and fills in its placeholders. In
 * the page, a call gets a number, is entered in `pending` and is then posted as JSON with the
 * token; the shell's answer comes back through the deliver function, which finds the waiter by
 * that number. A failed post rejects the same waiter. Whichever comes first removes the entry, so
 * a later answer for that number is ignored. Events go to a copy of the listener set, so a handler
 * may unsubscribe during delivery.
 */
#include "shell/bridge_script.hpp"

namespace shell {

namespace {

// Items the shell delivers, in the order they were produced:
//   [0, id, body]      call answered; body is the parsed reply
//   [1, id, text]      call rejected with text
//   [2, name, payload] event
//   [3, channel, msg]  channel message
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window !== window.top || window.__VEXALO_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers['@HANDLER@'];
  if (!port) return;
  var post = port.postMessage.bind(port);
  var TOKEN = '@TOKEN@';
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();
  var channels = new Map();
  var nextChannel = Date.now() * 1000;

  function toError(e) {
    if (e instanceof Error) return e;
    return new Error(e === undefined || e === null ? '' : String(e));
  }

  function send(kind, fields) {
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      var text;
      try {
        var msg = { t: TOKEN, k: kind, id: id };
        for (var key in fields) msg[key] = fields[key];
        text = JSON.stringify(msg);
      } catch (e) {
        reject(toError(e && e.message));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text).catch(function (e) {
        var waiter = pending.get(id);
        if (!waiter) return;
        pending.delete(id);
        waiter.reject(toError(e && e.message !== undefined ? e.message : e));
      });
    });
  }

  function safely(fn, value) {
    try { fn(value); } catch (e) { setTimeout(function () { throw e; }); }
  }

  function deliver(items) {
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      var kind = item[0];
      if (kind === 0 || kind === 1) {
        var waiter = pending.get(item[1]);
        if (!waiter) continue;
        pending.delete(item[1]);
        if (kind === 0) waiter.resolve(item[2]); else waiter.reject(new Error(item[2]));
      } else if (kind === 2) {
        var set = listeners.get(item[1]);
        if (!set) continue;
        var copy = Array.from(set);
        for (var j = 0; j < copy.length; j++) safely(copy[j], item[2]);
      } else if (kind === 3) {
        var onMessage = channels.get(item[1]);
        if (onMessage) safely(onMessage, item[2]);
      }
    }
  }

  var api = {
    invoke: function (cmd, args) {
      return send('invoke', { cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    },
    listen: function (event, handler) {
      var name = String(event);
      var set = listeners.get(name);
      if (!set) { set = new Set(); listeners.set(name, set); }
      var entry = function (payload) { handler(payload); };
      set.add(entry);
      return function () {
        set.delete(entry);
        if (set.size === 0 && listeners.get(name) === set) listeners.delete(name);
      };
    },
    channel: function (onMessage) {
      var id = nextChannel++;
      channels.set(id, onMessage);
      return { __channel: id };
    },
    ready: function () {
      post(JSON.stringify({ t: TOKEN, k: 'ready' })).catch(function () {});
    },
    alert: function (text) {
      return send('alert', { text: text === undefined ? '' : String(text) }).then(function () {});
    },
    confirm: function (text) {
      return send('confirm', { text: text === undefined ? '' : String(text) }).then(function (v) { return v === true; });
    }
  };
  Object.freeze(api);
  Object.defineProperty(window, '__VEXALO_IPC__', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '@DELIVER@', { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

// Works from left to right and resumes the search behind the inserted text, so a replacement that
// contains `from` is not expanded again. `from` must not be empty: an empty pattern matches at
// every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

// The values land unescaped inside single-quoted JavaScript literals, so they must contain no
// quote, backslash or line break. In the page, call numbers start at 1, while channel ids start at
// the clock in milliseconds times 1000: a script started at 1700000000000 gives its first channel
// 1700000000000000, which keeps it apart from the channels of an earlier load.
std::string bridge_script(std::string_view token, std::string_view deliver_name,
                          std::string_view handler_name) {
    std::string s(kScript);
    // Each pass runs over the whole text, including what earlier passes inserted, so a token must
    // not contain one of the later placeholders.
    replace_all(s, "@TOKEN@", token);
    replace_all(s, "@DELIVER@", deliver_name);
    replace_all(s, "@HANDLER@", handler_name);
    return s;
}

}  // namespace shell
