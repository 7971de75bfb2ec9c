// The end-to-end test's page: the product's client, reachable from the test through
// window.korvane, with every event kept in window.__fixture.events.
import { Channel, emit, invoke, invokeRaw, listen } from "./client.js";

window.korvane = { Channel, emit, invoke, invokeRaw, listen };

const events = [];
listen("*", (e) => events.push(e));

const version = document.getElementById("version");
const ready = invoke("plugin:app|version").then(
  (v) => {
    version.textContent = v;
    return v;
  },
  (message) => {
    version.textContent = "—";
    throw message;
  },
);
window.__fixture = { events, ready };
