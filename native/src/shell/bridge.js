// The page half of the command bridge, shared by every web view. The shell
// puts it into the page before the page's own scripts, with the marks of the
// global's name and of the key (between at signs) replaced by JSON string
// literals, and the channel's mark by its web view's channel half. That half
// defines `post(message)`: it sends one call and gives a
// promise of its answer, {ok: value} or {err: text}; where its web view offers
// no channel, or the page is not the shell's own, it ends the script.
(() => {
  'use strict';
  const globalName = @GLOBAL@;
  if (Object.prototype.hasOwnProperty.call(window, globalName)) return;
  const key = @KEY@;

  @CHANNEL@

  const reason = (error) => String(error && error.message ? error.message : error);

  function send(message) {
    let answer;
    try {
      answer = post(message);
    } catch (error) {
      return Promise.reject(reason(error));
    }
    return answer.then(
      (reply) => {
        if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
        throw reply.err;
      },
      (error) => {
        throw reason(error);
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
