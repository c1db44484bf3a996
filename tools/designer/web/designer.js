// The design page: renders the session's state, sends each edit to the server and shows what
// the server answers. Every request carries the token of the page's own address.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

let state = null;
let selected = null;   // the name of the inspected component
let page = null;       // the palette page shown
const refusals = {};   // "component.property" -> why its last value was refused, shown by its field
let textEdited = false;

function withToken(path, extra) {
  const params = new URLSearchParams(extra || {});
  params.set("token", token);
  return path + "?" + params.toString();
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("data-")) e.setAttribute(k, v);
    else e[k] = v;
  }
  for (const c of children) e.append(c);
  return e;
}

function showMessage(text, note) {
  $("message-text").textContent = text;
  $("message").classList.toggle("note", !!note);
  $("message").hidden = false;
}
function hideMessage() { $("message").hidden = true; }

// Sends one request; shows the server's message when it refuses and gives null then.
async function call(method, path, params, body) {
  const options = { method };
  if (body !== undefined) {
    options.body = body;
    options.headers = { "Content-Type": "text/plain; charset=utf-8" };
  } else if (method === "POST") {
    options.body = new URLSearchParams(params || {});
  }
  let answer;
  try {
    const response = await fetch(withToken(path, method === "GET" ? params : null), options);
    answer = await response.json();
  } catch (e) {
    showMessage("The server did not answer: " + e.message);
    return null;
  }
  if (answer.ok === false) {
    showMessage(answer.error);
    return null;
  }
  if (answer.state) render(answer.state);
  return answer;
}

function glyph(cls) {
  return el("img", { src: withToken("api/glyph", { class: cls }), alt: cls, width: 32, height: 32 });
}

function render(s) {
  state = s;
  window.renders = (window.renders || 0) + 1;  // for tests: an answer has been shown
  $("package").textContent = s.package.description + " " + s.package.version;
  $("formpath").textContent = s.form.path;
  const status = $("status");
  status.textContent = s.running ? "Running" : "Stopped";
  status.classList.toggle("running", s.running);
  $("run").disabled = s.running;
  $("stop").disabled = !s.running;
  renderPalette();
  renderForm();
  renderInspector();
  renderText();
}

function renderPalette() {
  const tabs = $("tabs");
  const palette = $("palette");
  tabs.replaceChildren();
  palette.replaceChildren();
  if (!state.palette.some((p) => p.page === page)) page = state.palette.length ? state.palette[0].page : null;
  for (const p of state.palette) {
    const tab = el("button", { class: "tab" + (p.page === page ? " active" : ""), textContent: p.page, role: "tab" });
    tab.addEventListener("click", () => { page = p.page; renderPalette(); });
    tabs.append(tab);
    if (p.page !== page) continue;
    for (const cls of p.classes) {
      const item = el("button", { class: "palette-item", "data-class": cls, title: "Add a " + cls }, glyph(cls), el("span", { textContent: cls }));
      item.addEventListener("click", async () => {
        const answer = await call("POST", "api/add", { class: cls });
        if (answer) { selected = answer.name; renderForm(); renderInspector(); }
      });
      palette.append(item);
    }
  }
}

// The root as the inspector shows a component: its Name and Tag, under its own class.
function rootComponent() {
  return { name: state.form.root, class: state.form.rootClass, properties: state.form.rootProperties || [], root: true };
}

function inspectedComponent() {
  if (selected !== null && selected === state.form.root) return rootComponent();
  return state.form.components.find((x) => x.name === selected);
}

function renderForm() {
  const title = $("form-title");
  title.textContent = state.form.root + ": " + state.form.rootClass;
  title.setAttribute("data-name", state.form.root);
  title.classList.toggle("selected", selected === state.form.root);
  const list = $("components");
  list.replaceChildren();
  if (selected !== state.form.root && !state.form.components.some((c) => c.name === selected)) selected = state.form.components.length ? state.form.components[0].name : null;
  for (const c of state.form.components) {
    const tile = el("button", { class: "component" + (c.name === selected ? " selected" : ""), "data-name": c.name, title: c.name + ": " + c.class },
      glyph(c.class), el("span", { textContent: c.name }));
    tile.addEventListener("click", () => { selected = c.name; renderForm(); renderInspector(); });
    list.append(tile);
  }
}

function valueField(c, p) {
  let field;
  if (p.kind === "Boolean") {
    field = el("select", {}, el("option", { value: "True", textContent: "True" }), el("option", { value: "False", textContent: "False" }));
    field.value = p.value;
  } else {
    // Values are in form notation ('text', 7000, a method's name), as the form stores them; a
    // component's name is edited as the name itself, since an edit of it renames.
    field = el("input", { type: "text", value: p.name === "Name" ? c.name : p.value, spellcheck: false });
    if (p.kind === "Method") field.setAttribute("list", "methods");
  }
  field.name = p.name;
  field.addEventListener("change", () => commit(c.name, p.name, field.value));
  const shown = field.value;
  field.addEventListener("keydown", (e) => { if (e.key === "Escape") { field.value = shown; field.blur(); } });
  return field;
}

async function commit(component, property, value) {
  hideMessage();
  if (property === "Name") {
    if (await call("POST", "api/rename", { from: component, to: value })) selected = value;
    renderForm();
    renderInspector();
    return;
  }
  const answer = await call("POST", "api/set", { component, property, value });
  if (!answer) { renderInspector(); return; }
  const r = answer.result;
  const key = component + "." + property;
  if (r.accepted) delete refusals[key];
  else refusals[key] = r.reason + "; kept " + r.kept + ".";
  renderInspector();
}

function renderInspector() {
  const body = $("inspector").tBodies[0];
  // Keep the focus on the field being edited across the re-render that its answer brings.
  const focused = body.contains(document.activeElement) ? document.activeElement.name : null;
  body.replaceChildren();
  const c = inspectedComponent();
  $("inspected").textContent = c ? c.name + ": " + c.class : "(nothing selected)";
  $("delete").disabled = !c || !!c.root;
  const methods = $("methods");
  methods.replaceChildren(...state.methods.map((m) => el("option", { value: m })));
  if (!c) return;
  for (const p of c.properties) {
    const refused = refusals[c.name + "." + p.name];
    const valueCell = el("td", {}, valueField(c, p), el("div", { class: "rule", textContent: p.rule }));
    if (refused) valueCell.append(el("div", { class: "refusal", textContent: refused }));
    const row = el("tr", { "data-prop": p.name, class: (p.isDefault ? "default" : "changed") + (refused ? " refused" : "") },
      el("td", { textContent: p.name, title: p.kind }), valueCell,
      el("td", { class: "default-cell", textContent: p.default }),
      el("td", { class: "stored-cell", textContent: p.stored ? "yes" : "no" }));
    body.append(row);
  }
  if (focused && body.querySelector(`[name="${focused}"]`)) body.querySelector(`[name="${focused}"]`).focus();
}

function renderText() {
  const area = $("formtext");
  if (state.loadError && !textEdited) {
    showMessage(state.form.path + " did not read: " + state.loadError + "\nIts text is below: correct it and apply it, or reload the file.");
    area.value = state.fileText;
    setEdited(true);
  } else if (!textEdited) {
    area.value = state.form.text;
  }
}

function setEdited(edited) {
  textEdited = edited;
  $("formtext").classList.toggle("edited", edited);
  $("apply-text").disabled = !edited;
  $("discard-text").disabled = !edited;
  $("text-state").textContent = edited ? "edited, not applied" : "as it would be saved";
}

// The run: each datagram as a row (the latest 200), and a bar per second of the last minute.
const rates = [];
let lastTick = null;
let arrived = 0;  // arrivals shown
let missed = 0;   // arrivals that the server skipped, summed over its "missed" events

function showCount() {
  $("run-count").textContent = missed
    ? arrived + " shown, " + missed + " more not shown"
    : arrived + " datagram" + (arrived === 1 ? "" : "s");
}

function onArrival(a) {
  arrived++;
  showCount();
  // The datagram's JSON, as mcast listen --json writes it: the time of day from its local time.
  const data = a.text !== undefined ? a.text : a.hex.replace(/(..)(?=.)/g, "$1 ");
  const row = el("tr", { class: "arrival" }, el("td", { textContent: a.time.slice(11) }), el("td", { textContent: a.component }),
    el("td", { textContent: a.from + ":" + a.port }), el("td", { textContent: a.len < 0 ? "cut" : String(a.len) }),
    el("td", { textContent: (a.text !== undefined ? "" : "hex ") + data }));
  const body = $("arrivals").tBodies[0];
  body.prepend(row);
  while (body.rows.length > 200) body.deleteRow(-1);
}

function onTick(t) {
  const now = performance.now();
  if (lastTick) {
    const seconds = (now - lastTick.at) / 1000;
    rates.push(seconds > 0 ? (t.total - lastTick.total) / seconds : 0);
    while (rates.length > 60) rates.shift();
  }
  lastTick = { at: now, total: t.total };
  drawChart();
}

function drawChart() {
  const canvas = $("chart");
  const width = canvas.clientWidth || canvas.width;
  if (canvas.width !== width) canvas.width = width;
  const g = canvas.getContext("2d");
  const h = canvas.height;
  g.clearRect(0, 0, width, h);
  const top = Math.max(1, ...rates);
  g.fillStyle = "#5b6875";
  g.font = "11px DejaVu Sans, sans-serif";
  g.fillText("datagrams per second, peak " + Math.round(top), 6, 12);
  g.fillText("last 60 s", width - 60, 12);
  const bar = (width - 12) / 60;
  g.fillStyle = "#00707a";
  rates.forEach((r, i) => {
    const bh = (r / top) * (h - 22);
    g.fillRect(6 + (60 - rates.length + i) * bar, h - 4 - bh, Math.max(1, bar - 2), bh);
  });
  g.strokeStyle = "#c8d0d8";
  g.beginPath(); g.moveTo(6, h - 3.5); g.lineTo(width - 6, h - 3.5); g.stroke();
}

function listen() {
  const events = new EventSource(withToken("api/events"));
  events.addEventListener("arrival", (e) => onArrival(JSON.parse(e.data)));
  events.addEventListener("tick", (e) => onTick(JSON.parse(e.data)));
  // Each event counts only what it skipped; a stream that reconnects starts its own total.
  events.addEventListener("missed", (e) => { missed += JSON.parse(e.data).count; showCount(); });
}

// The stored values of the form just read that did not restore here, as the command line
// warns of them.
function showLoadWarnings(s) {
  if (s.loadWarnings && s.loadWarnings.length)
    showMessage("Not restored here, kept in the form as read:\n" + s.loadWarnings.join("\n"), true);
}

function wire() {
  $("message-close").addEventListener("click", hideMessage);
  $("form-title").addEventListener("click", () => { selected = state.form.root; renderForm(); renderInspector(); });
  $("save").addEventListener("click", async () => {
    hideMessage();
    const answer = await call("POST", "api/save");
    if (answer) showMessage(answer.state.saved, true);
  });
  $("reload").addEventListener("click", async () => {
    hideMessage();
    const answer = await call("POST", "api/reload");
    if (answer) { setEdited(false); renderText(); showLoadWarnings(answer.state); }
  });
  $("run").addEventListener("click", () => { hideMessage(); call("POST", "api/run"); });
  $("stop").addEventListener("click", () => call("POST", "api/stop"));
  $("delete").addEventListener("click", () => { if (selected) call("POST", "api/delete", { name: selected }); });
  $("formtext").addEventListener("input", () => setEdited(true));
  $("apply-text").addEventListener("click", async () => {
    hideMessage();
    const text = $("formtext").value;
    const answer = await call("POST", "api/text", null, text);
    if (answer) { setEdited(false); renderText(); showLoadWarnings(answer.state); }
  });
  // Back to the form's own text (after a file that did not read: the empty form standing in).
  $("discard-text").addEventListener("click", () => { setEdited(false); hideMessage(); $("formtext").value = state.form.text; });
}

window.addEventListener("DOMContentLoaded", async () => {
  wire();
  setEdited(false);
  const answer = await call("GET", "api/state");
  if (answer && !answer.state.loadError) showLoadWarnings(answer.state);
  drawChart();
  listen();
});
