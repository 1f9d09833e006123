/*
 * Holds the JavaScript that gives a page its command bridge and console forwarding, and builds the
 * texts native code sends back. A call leaves the page as JSON with cmd and args through the
 * norvane handler, and its promise settles from the envelope built here. Events and channel
 * messages go the other way, as small scripts that call into the object the bridge script defined.
 */
#include "libs/shell/bridge.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace norvane::shell {

namespace {

// A JSON string literal is also a valid JavaScript string literal, so any
// text reaches the page as data, never as code.
std::string js_string(std::string_view text) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would make
    // dump throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A second run in the same page returns at once, which keeps the registered channels and
// listeners. invoke throws envelope.error inside then, so the promise rejects with the JSON value
// itself. A Channel among the arguments is serialized by toJSON, so id 7 is sent as
// "__CHANNEL__:7". deliverEvent catches exceptions per callback, so that one failing listener does
// not stop the others.
constexpr std::string_view kBridgeScript = R"js((function () {
  'use strict';
  if (window.__NORVANE_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.norvane;
  var channels = new Map();
  var listeners = new Map();
  var nextChannel = 1;

  function invoke(cmd, args) {
    if (!bridge) return Promise.reject('the command bridge is not available');
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return bridge.postMessage(message).then(function (reply) {
      var envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  function Channel(onmessage) {
    var self = this;
    this.id = nextChannel++;
    this.onmessage = onmessage || null;
    channels.set(this.id, function (message) {
      if (typeof self.onmessage === 'function') self.onmessage(message);
    });
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(callback);
    return function () { set.delete(callback); };
  }

  function deliverEvent(event, payloadText) {
    var set = listeners.get(event);
    if (!set) return;
    var payload = JSON.parse(payloadText);
    set.forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function deliverChannel(id, messageText) {
    var deliver = channels.get(id);
    if (deliver) deliver(JSON.parse(messageText));
  }

  Object.defineProperty(window, '__NORVANE_IPC__', {
    value: Object.freeze({
      invoke: invoke, Channel: Channel, listen: listen,
      deliverEvent: deliverEvent, deliverChannel: deliverChannel
    }),
    writable: false,
    configurable: false
  });
})();
)js";

// The original console method still runs after forwarding, and a failure while forwarding is
// swallowed so that it does not reach the code that logged. The flag prevents wrapping the methods
// twice, which would forward each message twice.
constexpr std::string_view kConsoleScript = R"js((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var sink = handlers && handlers.norvane_console;
  if (!sink || window.__NORVANE_CONSOLE__) return;
  window.__NORVANE_CONSOLE__ = true;
  function text(values) {
    return Array.prototype.map.call(values, function (v) {
      if (typeof v === 'string') return v;
      if (v instanceof Error) return v.name + ': ' + v.message;
      try { return JSON.stringify(v); } catch (e) { return String(v); }
    }).join(' ');
  }
  function forward(level, values) {
    try { sink.postMessage(JSON.stringify({ level: level, text: text(values) })); } catch (e) {}
  }
  ['debug', 'log', 'info', 'warn', 'error'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      forward(level, arguments);
      if (original) original.apply(console, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    forward('error', [e.message + ' (' + e.filename + ':' + e.lineno + ')']);
  });
  window.addEventListener('unhandledrejection', function (e) {
    forward('error', ['unhandled rejection:', e.reason]);
  });
})();
)js";

}  // namespace

std::string_view bridge_script() {
    return kBridgeScript;
}
std::string_view console_forwarding_script() {
    return kConsoleScript;
}

std::string reply_envelope(const CommandReply& reply) {
    // reply.json is inserted unescaped, so it has to be valid JSON already; Responder::answer
    // checks this before it delivers.
    return fmt::format(R"({{"ok":{},"{}":{}}})", reply.ok ? "true" : "false", reply.ok ? "value" : "error",
                       reply.json);
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    // The payload text is encoded a second time as a string literal, which deliverEvent parses
    // back. The leading test makes the script do nothing in a page without the bridge.
    return fmt::format("window.__NORVANE_IPC__ && window.__NORVANE_IPC__.deliverEvent({}, {});",
                       js_string(event), js_string(payload_json));
}

std::string channel_delivery_script(std::uint32_t channel_id, std::string_view message_json) {
    // The id is written as a bare number because the page's Map is keyed by numbers; a quoted "3"
    // would not find channel 3.
    return fmt::format("window.__NORVANE_IPC__ && window.__NORVANE_IPC__.deliverChannel({}, {});", channel_id,
                       js_string(message_json));
}

}  // namespace norvane::shell
