// The one road from a page to the window program: commands by name with one
// object of arguments, and the events the program sends to the pages ("pick"
// and "people" to the notes page, "closing" to every page). Replies arrive as JSON text; a failure rejects with its text, which
// the pages never show.

const handler = globalThis.webkit?.messageHandlers?.vobi;

export async function call(cmd, args = {}) {
  return JSON.parse(await callText(cmd, args));
}

// The reply's JSON text as it came: a page that polls a large answer
// compares the text and parses only one that differs.
export async function callText(cmd, args = {}) {
  if (!handler) throw new Error('vobi: no command bridge');
  return String(await handler.postMessage({ cmd, args }));
}

const listeners = new Map();

// Calls fn(payload) for every event `name` ("pick", "people").
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

// The program calls vobiEvents.emit with the event's name and its payload as
// JSON text, both passed as arguments: no event data is ever script text.
// A listener may answer with a promise (the page saving what the user typed
// before its window closes); the program's call then ends once every such
// promise has settled. Its value is false when a listener answered false or
// its promise failed (what the user typed could not be saved: the program
// may keep the window open), else true.
function emit(name, payloadJson) {
  const payload = payloadJson === undefined ? null : JSON.parse(payloadJson);
  const answers = [...(listeners.get(name) ?? [])].map((fn) => fn(payload));
  if (!answers.some((answer) => answer && typeof answer.then === 'function')) {
    return answers.every((answer) => answer !== false);
  }
  return Promise.allSettled(answers).then((settled) =>
    settled.every((s) => s.status === 'fulfilled' && s.value !== false));
}

Object.defineProperty(globalThis, 'vobiEvents', {
  value: Object.freeze({ emit }),
  writable: false,
  configurable: false,
});
