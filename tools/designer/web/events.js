// One event stream of the server for every tab of the page, as a shared worker: a browser
// gives an address only six connections at once, so a stream per tab would leave a seventh
// tab waiting for a connection. Each tab gets every event as {kind, data}.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const ports = new Set();
let stream = null;

function open() {
  stream = new EventSource("api/events?token=" + encodeURIComponent(token));
  for (const kind of ["arrival", "missed", "tick", "state"])
    stream.addEventListener(kind, (e) => { for (const port of ports) port.postMessage({ kind, data: e.data }); });
  // The server stopped or refused the stream (a restart with another token): the tabs look why.
  stream.addEventListener("error", () => { for (const port of ports) port.postMessage({ kind: "down", data: "null" }); });
}

onconnect = (e) => {
  const port = e.ports[0];
  ports.add(port);
  port.onmessage = (m) => { if (m.data === "bye") ports.delete(port); };
  port.start();
  if (!stream) open();
};
