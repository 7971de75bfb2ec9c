// Client of the shell's command channel: JSON commands, raw-body commands, events and channels.
// The transport is the shell's: a script message handler for JSON, fetch() on the shell's IPC
// scheme for raw bodies, and window.__korvane_deliver for everything the shell sends back. A large
// raw result is handed over by the shell's page extension (window.__korvane_take_raw), or, without
// it, comes as the address on the shell's loopback listener to fetch it from.

const ipc = window.__KORVANE_IPC__ || {};
const rawEndpoint = ipc.rawEndpoint || "korvane-ipc://localhost/";

const pending = new Map();
const listeners = new Map();
const channels = new Map();
let nextCall = 1;
let nextChannel = 1;

function post(message) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.korvane) throw new Error("command channel unavailable");
  // A JSON text: typed arrays and class instances do not survive the message handler.
  handlers.korvane.postMessage(JSON.stringify(message));
}

function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Large raw results the page extension handed over, by token: the bytes, or the call waiting
// for them (the reply and its bytes arrive in either order).
const rawByToken = new Map();
function takeRaw(token) {
  const arrived = rawByToken.get(token);
  if (arrived instanceof Uint8Array) {
    rawByToken.delete(token);
    return Promise.resolve(arrived);
  }
  return new Promise((resolve) => rawByToken.set(token, resolve));
}
Object.defineProperty(window, "__korvane_take_raw", {
  value: (token, bytes) => {
    const waiting = rawByToken.get(token);
    if (typeof waiting === "function") {
      rawByToken.delete(token);
      waiting(bytes);
    } else {
      rawByToken.set(token, bytes);
    }
  },
  writable: false,
  configurable: false,
});

// Fetches a raw result the shell left on its loopback listener, as one Uint8Array.
async function fetchReply(url) {
  let response;
  try {
    response = await fetch(url, { headers: { "Korvane-Ipc-Secret": ipc.secret || "" }, cache: "no-store" });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  if (!response.ok) throw `the reply could not be fetched (${response.status})`;
  return new Uint8Array(await response.arrayBuffer());
}

function dispatch(event, payload) {
  for (const key of [event, "*"]) {
    const set = listeners.get(key);
    if (!set) continue;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
}

// The shell calls this with every reply, event and channel message, in order.
function deliver(items) {
  for (const item of items) {
    if (item.kind === "reply") {
      const call = pending.get(item.id);
      if (!call) continue;
      pending.delete(item.id);
      if (!item.ok) call.reject(item.error);
      else if ("rawToken" in item) takeRaw(item.rawToken).then(call.resolve);
      else if ("rawUrl" in item) fetchReply(item.rawUrl).then(call.resolve, call.reject);
      else call.resolve("raw" in item ? fromBase64(item.raw) : item.value);
    } else if (item.kind === "event") {
      dispatch(item.event, item.payload);
    } else if (item.kind === "channel") {
      const channel = channels.get(item.channel);
      if (channel) {
        try {
          channel.onmessage(item.message);
        } catch (e) {
          console.error(e);
        }
      }
    }
  }
}

Object.defineProperty(window, "__korvane_deliver", { value: deliver, writable: false, configurable: false });

// Calls a command with JSON arguments; resolves with its result, rejects with its message text.
export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextCall++;
    pending.set(id, { resolve, reject });
    try {
      post({ kind: "invoke", id, cmd, args, secret: ipc.secret });
    } catch (e) {
      pending.delete(id);
      reject(String(e && e.message ? e.message : e));
    }
  });
}

// Every body becomes bytes before it reaches the web view's network stack.
async function toBytes(body) {
  if (body instanceof Uint8Array) return body;
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength));
  if (typeof Blob !== "undefined" && body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
  if (typeof body === "string") return new TextEncoder().encode(body);
  if (Array.isArray(body)) return Uint8Array.from(body);
  if (body === undefined || body === null) return new Uint8Array(0);
  throw new TypeError("unsupported body");
}

// Calls a raw-body command; resolves with its JSON result or its bytes (Uint8Array).
export async function invokeRaw(cmd, body, headers = {}) {
  const bytes = await toBytes(body);
  const h = new Headers(headers);
  h.set("Korvane-Ipc-Secret", ipc.secret || "");
  let response;
  try {
    response = await fetch(rawEndpoint + encodeURIComponent(cmd), { method: "POST", body: bytes, headers: h });
  } catch (e) {
    throw String(e && e.message ? e.message : e);
  }
  if (!response.ok) throw await response.text();
  const type = response.headers.get("Content-Type") || "";
  if (type.startsWith("application/json")) return JSON.parse(await response.text());
  if (type.startsWith("application/x-korvane-reply-token")) return takeRaw(Number(await response.text()));
  if (type.startsWith("application/x-korvane-reply-location")) return fetchReply(await response.text());
  return new Uint8Array(await response.arrayBuffer());
}

// Listens for an event ("*" for every event); the handler gets { event, payload }. Returns the
// function that stops listening.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => {
    const set = listeners.get(event);
    if (set) set.delete(handler);
  };
}

// Emits an event to the page's own listeners through the shell.
export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload });
}

// A channel passed as a command argument; the command's messages reach onmessage in order.
export class Channel {
  constructor(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || (() => {});
    channels.set(this.id, this);
  }
  close() {
    channels.delete(this.id);
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

// Tells the shell the page can receive; events emitted before this were queued for it.
try {
  post({ kind: "ready", secret: ipc.secret });
} catch (e) {
  console.error(e);
}
