// The benchmark page. In the program it asks the core for tasks (plugin:bench|next), runs each
// and reports the result (plugin:bench|report). In the bare web view the benchmark compares
// with, it only reports when it first painted.
import { invoke, invokeRaw } from "./client.js";

const status = document.getElementById("status");

// Wall-clock milliseconds of the first contentful paint.
const firstPaint = new Promise((resolve) => {
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name === "first-contentful-paint") resolve(performance.timeOrigin + e.startTime);
  }).observe({ type: "paint", buffered: true });
});

// The bytes a page holds after reading a file: a fixed pattern, made once per size.
const files = new Map();
function fileOf(size) {
  if (!files.has(size)) {
    files.clear();
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 255;
    files.set(size, bytes);
  }
  return files.get(size);
}

// Sends the file in pieces with `inflight` requests under way; answers the bytes the other end
// counted.
async function upload(bytes, piece, inflight, send) {
  let next = 0;
  let counted = 0;
  async function worker() {
    while (next < bytes.length) {
      const at = next;
      next += piece;
      const n = await send(bytes.subarray(at, Math.min(at + piece, bytes.length)));
      counted += n;
    }
  }
  await Promise.all(Array.from({ length: inflight }, worker));
  return counted;
}

const senders = {
  channel: () => async (body) => (await invokeRaw("plugin:bench|sink", body)).received,
  loopback: (task) => async (body) => {
    const r = await fetch(task.url, { method: "POST", body });
    if (!r.ok) throw `the loopback server answered ${r.status}`;
    return (await r.json()).received;
  },
};

// The whole reply as one Uint8Array, as the command channel hands it over.
async function readAll(response) {
  if (!response.ok) throw `the loopback server answered ${response.status}`;
  const out = new Uint8Array(Number(response.headers.get("Content-Length")));
  const reader = response.body.getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    out.set(value, at);
    at += value.length;
  }
  return out.subarray(0, at);
}

const receivers = {
  invoke: (task) => invoke("plugin:bench|source", { size: task.bytes }),
  // The same reply built whole in the core first, as most commands make theirs.
  invokeWhole: (task) => invoke("plugin:bench|source", { size: task.bytes, whole: true }),
  invokeRaw: (task) => invokeRaw("plugin:bench|source", new Uint8Array(0), { "Bench-Size": String(task.bytes) }),
  loopback: async (task) => readAll(await fetch(task.url)),
};

async function run(task) {
  switch (task.run) {
    case "paint":
      return { paint: await firstPaint };
    case "upload": {
      const bytes = fileOf(task.bytes);
      const send = senders[task.via](task);
      const started = performance.now();
      const counted = await upload(bytes, task.piece, task.inflight, send);
      const seconds = (performance.now() - started) / 1000;
      if (counted !== bytes.length) throw `${counted} of ${bytes.length} bytes arrived`;
      return { seconds, bytes: counted };
    }
    case "download": {
      const started = performance.now();
      const got = await receivers[task.via](task);
      const seconds = (performance.now() - started) / 1000;
      if (!(got instanceof Uint8Array) || got.length !== task.bytes) throw `${got && got.length} of ${task.bytes} bytes arrived`;
      for (const i of [0, 1, got.length >> 1, got.length - 1])
        if (got[i] !== ((i * 131 + 7) & 255)) throw `byte ${i} differs`;
      return { seconds, bytes: got.length };
    }
    default:
      throw `unknown task ${task.run}`;
  }
}

async function main() {
  for (;;) {
    const task = await invoke("plugin:bench|next");
    if (task.run === "quit") break;
    status.textContent = `${task.run} ${task.via || ""}`;
    let result;
    try {
      result = { ok: true, task, ...(await run(task)) };
    } catch (e) {
      result = { ok: false, task, error: String(e) };
    }
    await invoke("plugin:bench|report", result);
    status.textContent = "idle";
  }
  await invoke("plugin:window|close");
}

if (window.__KORVANE_IPC__) {
  main().catch((e) => invoke("plugin:bench|report", { ok: false, error: String(e) }));
} else {
  firstPaint.then((at) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify({ paint: at })));
}
