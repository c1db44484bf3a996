// The design page: renders the session's state, sends each edit to the server and shows what
// the server answers. Every request carries the token of the page's own address, and every
// edit the version of the state that the page showed, so that the server refuses an edit made
// on a form that another tab has changed since. Answers carry what changed since that version;
// the page applies it, and asks for it when the event stream tells of a newer version. Each
// request also names the tab (an id of its own, kept across reloads of the tab, which the
// server numbers), so that the history tells which tab made each edit.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);

let state = null;
let version = 0;
const props = new Map();  // component name -> its properties, as of `version`
let selected = null;      // the name of the component in focus (components.js keeps the others selected)
let page = null;          // the palette page shown
const refusals = {};      // "component.property" -> {text, typed}: shown by the field
const notices = {};       // "component.property" -> a note shown by the field until it is edited
let inspectorRender = 0;  // counts the inspector's renders: a field of an earlier one sends nothing
let editing = false;      // the form text is in the text box, to be edited
let textEdited = false;
let textBase = 0;         // the version whose form text the edited text started from
let runNumber = null;
let shared = null;        // what the inspector shows of several components: {key, version, view}

const tabId = (() => {
  try {
    let id = sessionStorage.getItem("skylark-tab");
    if (!id) sessionStorage.setItem("skylark-tab", id = Math.random().toString(36).slice(2, 12));
    return id;
  } catch (e) {
    return Math.random().toString(36).slice(2, 12);
  }
})();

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

// Requests go one after another, so that each is made on the version that the one before left.
let queue = Promise.resolve();
function serially(task) {
  const run = queue.then(task, task);
  queue = run.catch(() => {});
  return run;
}

// Sends one request and applies the state or the changes that its answer carries. Gives the
// answer, or null after showing the server's refusal (opts.quiet: the caller shows it). An
// edit is made on the version shown, or opts.base.
function call(method, path, params, body, opts) {
  return serially(async () => {
    if (ended === "restarted" && method === "POST") { showEnded(); return null; }
    const options = { method };
    const base = opts && opts.base !== undefined ? opts.base : version;
    const query = Object.assign({ version: String(base), tab: tabId }, method === "GET" || body !== undefined ? params : {});
    if (body !== undefined) {
      options.body = body;
      options.headers = { "Content-Type": "text/plain; charset=utf-8" };
    } else if (method === "POST") {
      options.body = new URLSearchParams(params || {});
    }
    let answer;
    try {
      const response = await fetch(withToken(path, query), options);
      answer = await response.json();
    } catch (e) {
      showMessage("The server did not answer: " + e.message);
      probeServer();
      return null;
    }
    if (answer.otherSession) { endSession("restarted"); return null; }
    const focus = document.activeElement;
    take(answer);
    keepFocus(focus);
    if (answer.ok === false) {
      if (!(opts && opts.quiet) || answer.stale) showMessage(answer.error);
      return opts && opts.quiet ? answer : null;
    }
    return answer;
  });
}

// The state or the changes of an answer.
function take(answer) {
  if (answer.state) {
    state = answer.state;
    version = answer.version;
    props.clear();
    renderAll();
  } else if (answer.changes) {
    for (const change of answer.changes) if (!applyChange(change)) return catchUp(true);
    if (answer.changes.length) renderAfterChanges(answer.changes);
  }
  window.renders = (window.renders || 0) + 1;  // for tests: an answer has been shown
  if (state && state.history !== historySerial) loadHistory();
}

// A render may take out what had the focus (a deleted tile, a field redrawn, a button
// disabled): the focus then goes to the like of it, or to the selection, never to the page's
// body. Focus that the user had moved to the body stays there.
function keepFocus(before) {
  const now = document.activeElement;
  if (now && now !== document.body && now.isConnected) return;
  if (!before || before === document.body || (before.isConnected && !before.disabled)) return;
  if (before.dataset && before.dataset.component !== undefined) {
    const field = $("inspector").querySelector(`[name="${before.name}"]`);
    if (field) return field.focus();
  }
  if (before.dataset && before.dataset.entry !== undefined) return $("history").focus();
  focusSelected();
}

// Applies one change onto the state; false when it does not follow the version shown.
function applyChange(d) {
  if (d.version <= version) return true;  // shown already
  if (d.base !== version || d.whole) return false;
  const comps = state.form.components;
  for (const name of d.removed) {
    const i = comps.findIndex((c) => c.name === name);
    if (i >= 0) comps.splice(i, 1);
    props.delete(name);
  }
  for (const c of d.components) {
    const i = comps.findIndex((x) => x.name === c.name);
    if (i >= 0) comps.splice(i, 1);
    comps.splice(Math.min(c.at, comps.length), 0, { name: c.name, class: c.class, active: c.active });
    // A change of many components leaves their properties out: asked for when shown.
    if (c.properties) props.set(c.name, c.properties);
    else props.delete(c.name);
  }
  if (d.text) {
    const t = state.form.text;
    state.form.text = t.slice(0, d.text.at) + d.text.put + t.slice(d.text.at + d.text.cut);
    if (!editing) showText(state.form.text, d.text, t);
  }
  if (d.methods) state.methods = d.methods;
  if (d.run) state.run = d.run;
  for (const k of ["dirty", "undo", "redo", "running", "loadError", "fileText", "saved", "warnings", "disk", "history"])
    if (k in d) state[k] = d[k];
  version = d.version;
  return true;
}

// Asks for what changed since the version shown (the whole state when `whole`).
let catching = null;
function catchUp(whole) {
  if (whole) return call("GET", "api/state");
  if (!catching) catching = call("GET", "api/changes").finally(() => { catching = null; });
  return catching;
}

function glyph(cls) {
  return el("img", { src: withToken("api/glyph", { class: cls }), alt: cls, width: 32, height: 32 });
}

function renderAll() {
  renderHeader();
  renderPalette();
  renderForm();
  renderInspector();
  renderText(true);
  renderRun();
}

function renderAfterChanges(changes) {
  renderHeader();
  let inspected = false;
  for (const d of changes) {
    for (const name of d.removed) { removeTile(name); inspected = inspected || name === selected; }
    for (const c of d.components) { putTile(c.name, c.at); inspected = inspected || c.name === selected; }
    if (editing && d.text) $("text-state").textContent = "the form changed since this text was taken from it: Discard edits shows it";
  }
  const before = selected;
  dropGone();
  inspected = inspected || before !== selected || (chosen.size > 1 && changes.some((d) => d.components.length || d.removed.length));
  markSelected();
  if (inspected || changes.some((d) => d.methods)) renderInspector();
  if (changes.some((d) => d.run)) renderRun();
  renderDesignOpen();
}

function renderHeader() {
  $("package").textContent = state.package.description + " " + state.package.version;
  $("formpath").textContent = state.form.path;
  $("unsaved").hidden = !state.dirty || !!ended;
  document.title = (state.dirty ? "\u25CF " : "") + "Skylark designer";
  $("undo").disabled = !state.undo;
  $("undo").title = state.undo ? "Undo " + state.undo + " (Ctrl+Z)" : "Nothing to undo";
  $("redo").disabled = !state.redo;
  $("redo").title = state.redo ? "Redo " + state.redo + " (Ctrl+Shift+Z or Ctrl+Y)" : "Nothing to redo";
  const open = openInRun();
  const status = $("status");
  status.textContent = state.running ? (open ? "Running" : "Run: nothing open") : "Stopped";
  status.classList.toggle("running", state.running && open > 0);
  $("run").disabled = state.running;
  $("stop").disabled = !state.running;
  showWarnings(state.warnings);
  renderDisk();
}

// A change of the form file that the form does not hold, told as soon as the server sees it:
// Save writes over it only through Keep mine.
function renderDisk() {
  $("disk").hidden = !state.disk;
  $("disk-text").textContent = state.disk ? state.disk.message + ":" : "";
}

// Stored values that a form read (or an undo) did not bring back here, as the command line
// warns of them.
function showWarnings(warnings) {
  if (warnings && warnings.length)
    showMessage("Not restored here, kept in the form as read:\n" + warnings.join("\n"), true);
}

// How many components of the run are open: those whose state says so, and those of classes
// that tell no state.
function openInRun() {
  if (!state.running) return 0;
  return state.run.components.filter((c) => c.active !== false).length;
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
        hideMessage();
        const answer = await call("POST", "api/add", { class: cls });
        if (answer) select(answer.name);
      });
      palette.append(item);
    }
  }
}

// The properties of the selected component, asked for when the page has not got them yet.
const loading = new Set();
async function loadProperties(name) {
  if (loading.has(name)) return;
  loading.add(name);
  try {
    let answer;
    do answer = await call("GET", "api/component", { name });
    while (answer && answer.version < version);  // answered before a change that is shown
    if (!answer) return;
    props.set(name, answer.component.properties);
  } finally {
    loading.delete(name);
  }
  if (selected === name) renderInspector();
}

// What the inspector shows of several selected components, asked for when the selection or
// the form changed since it was shown.
async function loadShared(names) {
  const key = names.join("\n");
  if (shared && shared.loading === key) return;
  shared = { key, loading: key, version: -1, view: shared && shared.key === key ? shared.view : null };
  let answer;
  do answer = await call("POST", "api/selection", { names: key });
  while (answer && answer.version < version);
  if (!shared || shared.key !== key) return;
  shared.loading = null;
  if (!answer) return;
  shared.view = answer.selection;
  shared.version = answer.version;
  if (selection().join("\n") === key) renderInspector();
}

// What Reset sets: the default, or where there is none what a new component holds.
function resetValue(p) {
  if (p.default !== "") return p.default;
  return p.kind === "Method" ? "" : p.newValue;
}

// The field of the row before (-1) or after (1) `field`'s among those shown.
function rowField(field, step) {
  const fields = [...$("inspector").tBodies[0].querySelectorAll("input, select")].filter((f) => !f.closest("tr").hidden);
  const at = fields.indexOf(field) + step;
  return at >= 0 && at < fields.length ? fields[at] : null;
}

function valueField(c, p) {
  const refused = refusals[c.name + "." + p.name];
  const differs = c.multi && !p.same;
  const held = p.name === "Name" ? c.name : differs ? "" : p.value;
  let field;
  if (p.choices.length && p.kind !== "Method") {
    // What the class lists; a value held that it does not list (a text with blanks) stays.
    const choices = differs ? ["", ...p.choices] : p.choices.includes(held) ? p.choices : [held, ...p.choices];
    field = el("select", {}, ...choices.map((v) => el("option", { value: v, textContent: v || "(each its own)" })));
    field.value = held;
  } else {
    // Values are in form notation ('text', 7000, a method's name), as the form stores them; a
    // component's name is edited as the name itself, since an edit of it renames.
    field = el("input", { type: "text", value: refused && refused.typed !== undefined ? refused.typed : held, spellcheck: false });
    if (differs) field.placeholder = "(each its own)";
    if (p.kind === "Method") field.setAttribute("list", "methods-" + p.name);
  }
  field.name = p.name;
  field.id = "field-" + p.name;
  field.dataset.component = c.name;
  field.dataset.built = field.value;  // what it showed; typed differently, it is being edited
  // Frozen on every one: shown read-only, and the row says why.
  const frozen = p.frozen && (!c.multi || p.frozenOn === c.names.length);
  if (frozen) {
    if (field.tagName === "SELECT") field.disabled = true;
    else field.readOnly = true;
    field.setAttribute("aria-readonly", "true");
  }
  const render = inspectorRender;
  // Only the user's Enter, a choice, or leaving the field sends a value, once: a field that a
  // render has replaced (Chromium tells of a change when a focused field is taken out) sends
  // nothing.
  const send = () => {
    if (frozen || render !== inspectorRender || !field.isConnected || field.value === field.dataset.built) return;
    field.dataset.built = field.value;
    commit(c, p.name, field.value);
  };
  field.addEventListener("change", send);
  // A value kept across a render is no change to the browser: Enter and leaving send it too.
  field.addEventListener("blur", send);
  field.addEventListener("input", (e) => { field.dataset.redo = String(e.inputType === "historyUndo"); });
  field.addEventListener("keydown", (e) => {
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (e.key === "Enter") send();
    // Up and down go from row to row, as in every property grid (Alt+Down opens a choice).
    if ((e.key === "ArrowUp" || e.key === "ArrowDown") && !e.altKey && !mod && !e.shiftKey) {
      e.preventDefault();
      const next = rowField(field, e.key === "ArrowUp" ? -1 : 1);
      if (next) { next.focus(); if (next.select) next.select(); }
      return;
    }
    // Undo in a field undoes its own typing first; once it shows what it was built with, the
    // form's last edit (and redo likewise, once the field has nothing of its own to redo).
    const untouched = field.value === field.dataset.built;
    if (mod && key === "z" && !e.shiftKey && (untouched || field.tagName === "SELECT")) { e.preventDefault(); undo(false); return; }
    if (mod && (key === "y" || (key === "z" && e.shiftKey)) && (field.tagName === "SELECT" || (untouched && field.dataset.redo !== "true"))) {
      e.preventDefault(); undo(true); return;
    }
    if (e.key !== "Escape") return;
    delete refusals[c.name + "." + p.name];
    delete notices[c.name + "." + p.name];
    field.value = held;
    field.dataset.built = held;  // put back, not sent
    field.blur();
    renderInspector();
  });
  return field;
}

// A handler offers the form's methods and, first, a new one named as designers name them.
function methodChoices(c, p) {
  const fresh = (c.multi ? c.names[0] : c.name) + p.name.replace(/^On/, "");
  const names = state.methods.some((m) => m.toLowerCase() === fresh.toLowerCase()) ? state.methods : [fresh, ...state.methods];
  return el("datalist", { id: "methods-" + p.name }, ...names.map((m) => el("option", { value: m })));
}

// `c`: what the inspector shows, one component or several (c.multi, c.names).
async function commit(c, property, value) {
  hideMessage();
  const component = c.name;
  const key = component + "." + property;
  delete notices[key];
  if (property === "Name") {
    const answer = await call("POST", "api/rename", { from: component, to: value }, undefined, { quiet: true });
    if (answer && answer.ok !== false) { delete refusals[key]; select(value); return; }
    if (answer && !answer.stale) refusals[key] = { text: answer.error, typed: value };
    renderInspector();
    return;
  }
  const target = c.multi ? { components: c.names.join("\n") } : { component };
  const answer = await call("POST", "api/set", Object.assign(target, { property, value }), undefined, { quiet: true });
  if (answer && answer.ok === false) {
    // A value that could not be read as the property's kind: beside its field, as typed.
    if (answer.field) refusals[key] = { text: answer.error, typed: value };
    else if (!answer.stale) showMessage(answer.error);
  } else if (answer) {
    const r = answer.result;
    if (r.accepted) delete refusals[key];
    else refusals[key] = { text: (r.reason || property + " " + r.given + " refused") + "; kept " + (r.kept || (c.multi ? "their own" : "none")) + "." };
  }
  if (c.multi) shared = null;  // shown anew
  renderInspector();
}

// What the inspector shows: the component in focus, or every one selected when there are
// several (their shared properties but Name, one edit setting all of them).
function shownInInspector() {
  const names = selection();
  if (names.length > 1) {
    const classes = [...new Set(names.map((n) => (state.form.components.find((x) => x.name === n) || {}).class))];
    return { name: "*", names, class: classes.join(", "), multi: true };
  }
  if (isRoot(selected)) return { name: state.form.root, class: state.form.rootClass, root: true };
  return state.form.components.find((x) => x.name === selected);
}

// Shows the rows whose property's name holds the filter's text.
function filterRows() {
  const q = $("prop-filter").value.trim().toLowerCase();
  let shown = 0;
  for (const row of $("inspector").tBodies[0].rows) {
    row.hidden = !!q && !row.dataset.prop.toLowerCase().includes(q);
    if (!row.hidden) shown++;
  }
  $("prop-none").hidden = !q || shown > 0;
}

function renderInspector() {
  const body = $("inspector").tBodies[0];
  // Keep the focus on the field being edited across the re-render that its answer brings.
  const active = document.activeElement;
  const focused = body.contains(active) ? active.name : null;
  // What is typed in a field and not sent yet stays in the field that takes its place while the
  // property holds what the field showed; when the property changed meanwhile (another tab,
  // another program), the typing is dropped and the field says so.
  const typing = focused && active.tagName === "INPUT" && active.value !== active.dataset.built
    ? { component: active.dataset.component, name: focused, value: active.value, built: active.dataset.built,
        start: active.selectionStart, end: active.selectionEnd }
    : null;
  inspectorRender++;
  const c = shownInInspector();
  $("inspected").textContent = !c ? "(nothing selected)" : c.multi ? c.names.length + " components: " + c.class : c.name + ": " + c.class;
  $("delete").disabled = !c || !!c.root;
  $("delete").textContent = c && c.multi ? "Delete " + c.names.length : "Delete";
  if (!c) { body.replaceChildren(); return; }
  let list;
  if (c.multi) {
    const key = c.names.join("\n");
    if (!shared || shared.key !== key || shared.version < version) loadShared(c.names);
    list = shared && shared.key === key && shared.view ? shared.view.properties.filter((p) => p.name !== "Name") : null;
  } else {
    list = props.get(c.name);
    if (!list) loadProperties(c.name);
  }
  if (!list) { body.replaceChildren(); return; }
  const rows = [];
  for (const p of list) {
    const key = c.name + "." + p.name;
    const refused = refusals[key];
    const field = valueField(c, p);
    if (typing && typing.component === c.name && typing.name === p.name) {
      if (field.value === typing.built) {
        field.value = typing.value;
        field.setSelectionRange(typing.start, typing.end);
      } else {
        notices[key] = p.name + " changed to " + field.value + " elsewhere while " + typing.value +
          " was typed here; " + typing.value + " was not sent.";
      }
    }
    const value = el("div", { class: "value" }, field);
    const reset = resetValue(p);
    const frozen = field.readOnly || field.disabled;
    if (p.name !== "Name" && (c.multi ? !p.same || p.value !== reset : p.value !== reset) && !frozen) {
      const button = el("button", { class: "reset", type: "button", textContent: "\u21BA", title: "Reset to " + (reset || "none") });
      button.setAttribute("aria-label", "Reset " + p.name + " to " + (reset || "none"));
      button.addEventListener("click", () => commit(c, p.name, reset));
      value.append(button);
    }
    const described = [];
    const note = (cls, text) => {
      const id = "note-" + cls + "-" + p.name;
      described.push(id);
      return el("div", { class: cls, id, textContent: text });
    };
    const cell = el("td", {}, value, note("rule", p.rule));
    if (p.kind === "Method") cell.append(methodChoices(c, p));
    if (p.frozen && frozen) cell.append(note("frozen", p.name + " " + p.frozen + "."));
    else if (c.multi && p.frozenOn) cell.append(note("frozen", p.name + " is frozen on " + p.frozenOn + " of the " + c.names.length + ": an edit leaves those as they are."));
    if (p.effect && !c.multi) cell.append(note("effect", p.effect));
    if (refused) cell.append(note("refusal", refused.text));
    if (notices[key]) cell.append(note("notice", notices[key]));
    field.setAttribute("aria-describedby", described.join(" "));
    const shownDefault = p.name === "Name" ? "" : p.default !== "" ? p.default : p.kind === "Method" ? "(none)" : p.newValue;
    const defaultCell = el("td", { class: "default-cell", textContent: shownDefault });
    if (p.default === "" && p.kind !== "Method" && p.name !== "Name") defaultCell.title = "What a new component holds";
    const name = el("td", {}, el("label", { htmlFor: field.id, textContent: p.name, title: p.kind }));
    rows.push(el("tr", { "data-prop": p.name, class: (p.isDefault ? "default" : "changed") + (refused ? " refused" : "") + (frozen ? " frozen" : "") },
      name, cell, defaultCell,
      el("td", { class: "stored-cell", textContent: c.multi ? "" : p.stored ? "yes" : "no" })));
  }
  body.replaceChildren(...rows);
  filterRows();
  if (focused && body.querySelector(`[name="${focused}"]`)) body.querySelector(`[name="${focused}"]`).focus();
}

// The form text, as a view that draws only the lines in sight: a text box of a large form's
// whole text takes the browser a long time to lay out again after each edit. Clicking it, or
// Edit text, puts the text into a text box to edit.
const LINE = 18;  // px: the view's line height
let viewLines = 1;   // lines of the text shown
let viewWidest = 0;  // characters of its longest line, or more after a change cut it

function countLines(text) {
  let n = 0;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) n++;
  return n;
}

function widest(text) {
  let most = 0;
  for (let start = 0; start < text.length;) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    most = Math.max(most, end - start);
    start = end + 1;
  }
  return most;
}

// Shows `text`; `change` ({at, cut, put}, applied already) says what changed since the text
// shown, so that only that is measured again.
function showText(text, change, before) {
  if (change) {
    viewLines += countLines(change.put) - countLines(before.slice(change.at, change.at + change.cut));
    viewWidest = Math.max(viewWidest, widest(change.put));
  } else {
    viewLines = countLines(text) + (text.endsWith("\n") ? 0 : 1);
    viewWidest = widest(text);
  }
  const spacer = $("formtext-view").firstElementChild;
  spacer.style.height = viewLines * LINE + "px";
  spacer.style.width = viewWidest + "ch";
  drawText();
}

// The lines in sight and a few around them.
function drawText() {
  const view = $("formtext-view");
  const text = state ? state.form.text : "";
  const first = Math.max(0, Math.floor(view.scrollTop / LINE) - 5);
  const count = Math.ceil((view.clientHeight || 190) / LINE) + 10;
  let start = 0;
  for (let i = 0; i < first && start >= 0; i++) start = text.indexOf("\n", start) + 1 || -1;
  let end = start;
  for (let i = 0; i < count && end >= 0; i++) end = text.indexOf("\n", end) + 1 || -1;
  const pre = view.querySelector("pre");
  pre.style.top = 6 + first * LINE + "px";
  pre.textContent = start < 0 ? "" : text.slice(start, end < 0 ? text.length : end);
}

// The text shown: the form's, or what is being edited. For tests too.
window.formText = () => (editing ? $("formtext").value : state.form.text);

function renderText(reset) {
  if (state.loadError && !textEdited) {
    showMessage(state.form.path + " did not read: " + state.loadError + "\nIts text is below: correct it and apply it, or reload the file.");
    editText(state.fileText);
    setEdited(true);
  } else if (!editing && reset) {
    showText(state.form.text);
  }
}

// Puts `text` into the text box, with the caret at the start of line `line`.
function editText(text, line) {
  const area = $("formtext");
  if (!editing) {
    area.value = text;
    textBase = version;
  }
  editing = true;
  area.hidden = false;
  $("formtext-view").hidden = true;
  $("edit-text").disabled = true;
  $("discard-text").disabled = false;
  if (line !== undefined) {
    let at = 0;
    for (let i = 0, next; i < line && (next = text.indexOf("\n", at)) >= 0; i++) at = next + 1;
    area.focus();
    area.setSelectionRange(at, at);
    area.scrollTop = Math.max(0, line - 3) * LINE;
  }
}

// Back to the view of the form's own text.
function stopEditing() {
  editing = false;
  setEdited(false);
  $("formtext").hidden = true;
  $("formtext").value = "";
  $("formtext-view").hidden = false;
  $("edit-text").disabled = false;
  showText(state.form.text);
}

function setEdited(edited) {
  textEdited = edited;
  $("formtext").classList.toggle("edited", edited);
  $("apply-text").disabled = !edited;
  $("discard-text").disabled = !editing;
  $("text-state").textContent = edited ? "edited, not applied" : editing ? "being edited" : "as it would be saved";
}

// The run: each component's state, the send box, the rate chart and the datagrams that arrive.
function renderRun() {
  if (state.run.number !== runNumber) {
    if (runNumber !== null) clearArrivals();  // a new run counts anew
    runNumber = state.run.number;
  }
  const list = $("run-components");
  list.replaceChildren(...state.run.components.map((c) => {
    const open = c.active !== false;
    const item = el("li", { class: open ? "open" : "closed", "data-name": c.name },
      el("strong", { textContent: c.name }), " " + c.class + ": " + (c.active === null ? "restored" : open ? "open" : "not open"));
    if (c.why.length) item.append(el("div", { class: "why", textContent: c.why.join("; ") }));
    return item;
  }));
  if (!state.running) list.replaceChildren(el("li", { class: "idle", textContent: "Not running. Run restores a copy of the form as an application would." }));
  const senders = state.run.components.filter((c) => c.canSend && c.active !== false);
  const pick = $("send-component");
  const chosen = pick.value;
  pick.replaceChildren(...senders.map((c) => el("option", { value: c.name, textContent: c.name })));
  if (senders.some((c) => c.name === chosen)) pick.value = chosen;
  $("send").disabled = !senders.length;
}

// Components of the form itself that are open hold their sockets whatever the run does.
function renderDesignOpen() {
  const open = state.form.components.filter((c) => c.active === true).map((c) => c.name);
  const note = $("design-open");
  note.hidden = !open.length;
  note.textContent = open.length ? "Open in the form itself (not the run), holding what they opened until set inactive: " + open.join(", ") : "";
}

async function send(e) {
  e.preventDefault();
  const component = $("send-component").value;
  const data = $("send-text").value;
  const answer = await call("POST", "api/send", { component, data });
  if (!answer) return;
  const bytes = new TextEncoder().encode(data).length;
  $("send-result").textContent = answer.sent ? "Sent " + bytes + " byte" + (bytes === 1 ? "" : "s") + " to the group of " + component + "." : "Not sent: " + answer.reason;
  $("send-result").classList.toggle("bad", !answer.sent);
}

const rates = [];
let lastTick = null;
let arrived = 0;  // arrivals counted
let missed = 0;   // arrivals that the server skipped, summed over its "missed" events
let paused = false;
let held = [];    // arrivals that came while paused, the latest 200

function showCount() {
  $("run-count").textContent = missed
    ? arrived + " shown, " + missed + " more not shown"
    : arrived + " datagram" + (arrived === 1 ? "" : "s");
  $("held").textContent = paused ? held.length + " held back while paused" : "";
}

function clearArrivals() {
  $("arrivals").tBodies[0].replaceChildren();
  arrived = 0;
  missed = 0;
  held = [];
  rates.length = 0;
  showCount();
  drawChart();
}

function matches(row) {
  const filter = $("filter").value.trim().toLowerCase();
  return !filter || row.dataset.text.includes(filter);
}

function arrivalRow(a) {
  // The datagram's JSON, as mcast listen --json writes it: the time of day from its local time.
  const data = a.text !== undefined ? a.text : a.hex.replace(/(..)(?=.)/g, "$1 ");
  const row = el("tr", { class: "arrival" }, el("td", { textContent: a.time.slice(11) }), el("td", { textContent: a.component }),
    el("td", { textContent: a.from + ":" + a.port }), el("td", { textContent: a.len < 0 ? "cut" : String(a.len) }),
    el("td", { textContent: (a.text !== undefined ? "" : "hex ") + data }));
  row.dataset.text = (a.component + " " + a.from + ":" + a.port + " " + data).toLowerCase();
  row.hidden = !matches(row);
  return row;
}

function list(rows) {
  const body = $("arrivals").tBodies[0];
  body.prepend(...rows.reverse());
  while (body.rows.length > 200) body.deleteRow(-1);
}

function onArrival(a) {
  arrived++;
  if (paused) {
    held.push(a);
    if (held.length > 200) held.shift();
  } else {
    list([arrivalRow(a)]);
  }
  showCount();
}

function setPaused(on) {
  paused = on;
  $("pause").textContent = on ? "Resume" : "Pause";
  $("pause").setAttribute("aria-pressed", String(on));
  if (!on) { list(held.map(arrivalRow)); held = []; }
  showCount();
}

function onTick(t) {
  const now = performance.now();
  if (lastTick) {
    const seconds = (now - lastTick.at) / 1000;
    rates.push(seconds > 0 ? Math.max(0, t.total - lastTick.total) / seconds : 0);
    while (rates.length > 60) rates.shift();
  }
  lastTick = { at: now, total: t.total };
  drawChart();
}

// The smallest 1, 2 or 5 times a power of ten at or above `peak`: the top of the scale.
function scaleTop(peak) {
  for (let p = 1; ; p *= 10)
    for (const m of [1, 2, 5]) if (m * p >= peak) return m * p;
}

function drawChart() {
  const canvas = $("chart");
  const width = canvas.clientWidth || canvas.width;
  if (canvas.width !== width) canvas.width = width;
  const g = canvas.getContext("2d");
  const h = canvas.height;
  g.clearRect(0, 0, width, h);
  const top = scaleTop(Math.max(1, ...rates));
  const left = 52, right = width - 10, y0 = h - 20, y1 = 18;
  g.font = "11px DejaVu Sans, sans-serif";
  g.fillStyle = "#5b6875";
  g.fillText("datagrams per second", left, 12);
  g.textAlign = "right";
  g.strokeStyle = "#e1e6ea";
  for (const f of [0, 0.5, 1]) {  // the scale: 0, half and the top, each labelled
    const y = Math.round(y0 - f * (y0 - y1)) + 0.5;
    g.beginPath(); g.moveTo(left, y); g.lineTo(right, y); g.stroke();
    g.fillText(String(f * top), left - 6, y + 4);
  }
  g.textAlign = "center";
  const bar = (right - left) / 60;
  for (const s of [60, 45, 30, 15, 0])
    g.fillText(s ? "-" + s + " s" : "now", Math.min(right - 12, left + (60 - s) * bar), h - 5);
  g.fillStyle = "#00707a";
  rates.forEach((r, i) => {
    const bh = (r / top) * (y0 - y1);
    g.fillRect(left + (60 - rates.length + i) * bar + 1, y0 - bh, Math.max(1, bar - 2), bh);
  });
  g.textAlign = "left";
}

// The events, through the one stream that the tabs share, or a stream of this tab's own where
// the browser has no shared workers.
function listen() {
  const handle = (kind, data) => {
    const v = JSON.parse(data);
    if (kind === "arrival") onArrival(v);
    else if (kind === "tick") onTick(v);
    else if (kind === "missed") { missed += v.count; showCount(); }
    else if (kind === "state" && v.version > version) catchUp(false);
    else if (kind === "down") probeServer();
  };
  if (window.SharedWorker) {
    const worker = new SharedWorker(withToken("events.js"));
    worker.port.onmessage = (m) => handle(m.data.kind, m.data.data);
    worker.port.start();
    window.addEventListener("pagehide", () => worker.port.postMessage("bye"));
  } else {
    const events = new EventSource(withToken("api/events"));
    for (const kind of ["arrival", "missed", "tick", "state"]) events.addEventListener(kind, (e) => handle(kind, e.data));
    events.addEventListener("error", () => handle("down", "null"));
  }
}

// `keep`: the number of the change on disk that the page showed, to be written over (Keep mine).
async function save(keep) {
  hideMessage();
  const had = document.activeElement;
  if (had && had.blur) had.blur();  // its change first
  const answer = await call("POST", "api/save", keep === undefined ? undefined : { keep: String(keep) });
  if (answer) showMessage(state.saved, true);
  if (had && had !== document.body && document.activeElement === document.body) {
    if (had.isConnected) had.focus();
    else keepFocus(had);
  }
}

async function reload() {
  hideMessage();
  if (await call("POST", "api/reload")) stopEditing();
}

// `count` steps at once (the history's entries step back so).
function undo(redo, count) {
  hideMessage();
  return call("POST", redo ? "api/redo" : "api/undo", count > 1 ? { count: String(count) } : {});
}

// Deletes every selected component; the one after them (or else before) takes the selection
// and the focus.
async function deleteSelected() {
  hideMessage();
  const names = selection();
  if (!names.length) return;
  const all = state.form.components.map((c) => c.name);
  const gone = new Set(names);
  const last = all.indexOf(names[names.length - 1]);
  const next = all.slice(last + 1).find((n) => !gone.has(n)) || all.slice(0, all.indexOf(names[0])).reverse().find((n) => !gone.has(n));
  const answer = await call("POST", "api/delete", names.length === 1 ? { name: names[0] } : { names: names.join("\n") });
  if (!answer) return;
  if (next && hasComponent(next)) { select(next); focusTile(next); } else focusSelected();
}

function typing(target) {
  return target && (target.isContentEditable || ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName));
}

function onKey(e) {
  const key = e.key.toLowerCase();
  const mod = e.ctrlKey || e.metaKey;
  if (mod && key === "s") { e.preventDefault(); save(); return; }
  if (typing(e.target)) return;  // text fields undo their own typing, up to what they showed
  if (mod && key === "z") { e.preventDefault(); undo(e.shiftKey); }
  else if (mod && key === "y") { e.preventDefault(); undo(true); }
  else if (mod && key === "d") { e.preventDefault(); duplicateSelected(); }
  else if (e.key === "Delete" && !mod) { e.preventDefault(); deleteSelected(); }
}

function wire() {
  $("message-close").addEventListener("click", hideMessage);
  wireComponents();
  wireHistory();
  $("save").addEventListener("click", () => save());
  $("disk-reload").addEventListener("click", reload);
  $("disk-keep").addEventListener("click", () => { if (state.disk) save(state.disk.number); });
  $("undo").addEventListener("click", () => undo(false));
  $("redo").addEventListener("click", () => undo(true));
  $("reload").addEventListener("click", reload);
  $("run").addEventListener("click", () => { hideMessage(); clearArrivals(); call("POST", "api/run"); });
  $("stop").addEventListener("click", () => call("POST", "api/stop"));
  $("delete").addEventListener("click", deleteSelected);
  $("formtext").addEventListener("input", () => setEdited(true));
  // Leaving the text box without a change goes back to the view, which follows every edit.
  $("formtext").addEventListener("blur", () => { if (editing && !textEdited) setTimeout(() => { if (editing && !textEdited && document.activeElement !== $("formtext")) stopEditing(); }, 0); });
  $("formtext-view").addEventListener("scroll", () => requestAnimationFrame(drawText));
  $("formtext-view").addEventListener("click", (e) => {
    const view = $("formtext-view");
    const line = Math.floor((e.clientY - view.getBoundingClientRect().top - 6 + view.scrollTop) / LINE);
    editText(state.form.text, Math.max(0, Math.min(line, viewLines - 1)));
  });
  $("formtext-view").addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); editText(state.form.text, 0); } });
  $("prop-filter").addEventListener("input", filterRows);
  $("prop-filter").addEventListener("keydown", (e) => {
    if (e.key !== "ArrowDown") return;
    e.preventDefault();
    const first = [...$("inspector").tBodies[0].rows].find((r) => !r.hidden);
    if (first) first.querySelector("input, select").focus();
  });
  $("edit-text").addEventListener("click", () => editText(state.form.text, 0));
  $("apply-text").addEventListener("click", async () => {
    hideMessage();
    // The text is an edit of the version that it was taken from.
    const answer = await call("POST", "api/text", null, $("formtext").value, { base: textBase });
    if (answer) stopEditing();
  });
  // Back to the form's own text (after a file that did not read: the empty form standing in).
  $("discard-text").addEventListener("click", () => { hideMessage(); stopEditing(); });
  $("send-box").addEventListener("submit", send);
  $("pause").addEventListener("click", () => setPaused(!paused));
  $("clear").addEventListener("click", clearArrivals);
  $("filter").addEventListener("input", () => { for (const row of $("arrivals").tBodies[0].rows) row.hidden = !matches(row); });
  document.addEventListener("keydown", onKey);
  // Leaving or reloading the page with unsaved changes asks first.
  // Not once the session has ended: the server kept the changes when it stopped.
  window.addEventListener("beforeunload", (e) => { if (state && state.dirty && !ended) { e.preventDefault(); e.returnValue = ""; } });
  // A tab that comes back asks whether it is behind.
  document.addEventListener("visibilitychange", () => { if (!document.hidden && state) catchUp(false); });
}

window.addEventListener("DOMContentLoaded", async () => {
  wire();
  setEdited(false);
  const answer = await call("GET", "api/state");
  // On opening: what the form last read stored that did not restore here.
  if (answer && !answer.state.loadError) showWarnings(answer.state.loadWarnings);
  drawChart();
  showCount();
  listen();
  announce();
});
