#include "shell/bridge.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"

namespace kelvra::shell {

namespace {

// Replaced by the key, the handler's name and the global's name; each as a
// JSON string literal, so the script needs no escaping of its own.
constexpr std::string_view k_script_template = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[@HANDLER@];
  const globalName = @GLOBAL@;
  if (!channel || Object.prototype.hasOwnProperty.call(window, globalName)) return;
  const key = @KEY@;
  const post = channel.postMessage.bind(channel);

  function send(message) {
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(text).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
      },
      (error) => {
        throw String(error && error.message ? error.message : error);
      });
  }

  function invoke(cmd, args = {}) {
    // No command takes raw bytes; the native side answers such a call with
    // the argument error, so the bytes themselves need not travel.
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      return send({ key, cmd: String(cmd), bytes: true });
    }
    return send({ key, cmd: String(cmd), args });
  }

  const listeners = new Map();
  let nextListener = 1;

  function listen(event, handler) {
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const forEvent = listeners.get(name);
      if (forEvent) forEvent.delete(id);
    });
  }

  function deliver(event, payload) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [id, handler] of Array.from(forEvent)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        // One failing listener must not keep the event from the others.
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, '__KELVRA_EVENTS__', { value: deliver });
  const bridge = Object.freeze({
    invoke,
    listen,
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, globalName, { value: bridge, enumerable: true });
})();
)JS";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Compares without stopping at the first difference, so the time a refusal
// takes tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string script(k_script_template);
  script = replace_all(std::move(script), "@HANDLER@",
                       json::write_compact(json::Value(k_message_handler)));
  script = replace_all(std::move(script), "@GLOBAL@", json::write_compact(json::Value(k_bridge_global)));
  return replace_all(std::move(script), "@KEY@", json::write_compact(json::Value(key)));
}

Result<BridgeRequest> read_bridge_message(std::string_view message, std::string_view key) {
  constexpr std::string_view k_refused = "call refused: invalid bridge key";
  auto value = json::parse(message);
  if (!value || !value->is_object()) return fail(std::string(k_refused));
  const json::Value* sent_key = value->find("key");
  if (sent_key == nullptr || !sent_key->is_string() || !same_key(*sent_key->if_string(), key)) {
    return fail(std::string(k_refused));
  }

  BridgeRequest request;
  const json::Value* name = value->find("cmd");
  if (name == nullptr || !name->is_string()) return fail("invalid bridge message: no command name");
  request.name = *name->if_string();

  // The commands take JSON only; raw bytes are marked so that reading an
  // argument of such a call gives the argument error.
  if (value->find("bytes") != nullptr) {
    request.args = json::CallArgs::bytes_payload();
    return request;
  }
  // `invoke(cmd)` sends {}; a message without arguments reads the same.
  const json::Value* args = value->find("args");
  request.args = args != nullptr ? json::CallArgs(*args) : json::CallArgs();
  return request;
}

std::string bridge_reply(const tl::expected<std::string, std::string>& answer) {
  if (answer) return fmt::format("{{\"ok\":{}}}", *answer);
  return fmt::format("{{\"err\":{}}}", json::write_compact(json::Value(answer.error())));
}

Result<std::string> event_script(std::string_view event, std::string_view payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload) return fail(payload.error().wrap("event payload is not JSON"));
  return fmt::format("window.__KELVRA_EVENTS__ && window.__KELVRA_EVENTS__({}, {});",
                     json::write_compact(json::Value(event)), json::write_compact(*payload));
}

}  // namespace kelvra::shell
