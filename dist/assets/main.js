import { invoke, listen } from "./client.js";

const version = document.getElementById("version");
const events = document.getElementById("events");
const startup = document.getElementById("startup");
const kMaxEvents = 200;

function line(list, text) {
  const item = document.createElement("li");
  item.textContent = text;
  list.prepend(item);
  while (list.children.length > kMaxEvents) list.lastElementChild.remove();
}

for (const entry of window.__korvaneStartupLog || []) line(startup, `${entry.kind}: ${entry.detail}`);

listen("*", ({ event, payload }) => line(events, `${event} ${JSON.stringify(payload)}`));

invoke("plugin:app|version").then(
  (v) => {
    version.textContent = v;
  },
  (message) => {
    version.textContent = "—";
    line(startup, `version: ${message}`);
  },
);
