// The form's components on the page: their tiles, which of them are selected, the keyboard in
// the list of tiles, the finder, and copy, paste and duplicate in the form text's notation.
// The list is one stop of the Tab key however many components there are: the arrow keys move
// within it (the tile that has the focus is the only one with tabindex 0).
"use strict";

const tiles = new Map();  // component name -> its tile
const chosen = new Set(); // the selected components' names; `selected` is the one in focus
let anchor = null;        // where Shift extends the selection from
let shownChosen = [];     // the tiles marked selected

function tileTitle(c) {
  return c.name + ": " + c.class + (c.active ? " (open: it holds what it opened until it is set inactive)" : "");
}

function tile(c) {
  const t = el("div", { class: "component" + (c.active ? " active" : ""), "data-name": c.name, title: tileTitle(c),
    role: "option", tabIndex: -1 }, glyph(c.class), el("span", { textContent: c.name }));
  t.setAttribute("aria-selected", "false");
  t.addEventListener("click", (e) => {
    if (e.shiftKey) extendTo(c.name);
    else if (e.ctrlKey || e.metaKey) toggle(c.name);
    else select(c.name);
    focusTile(c.name);
  });
  return t;
}

function renderForm() {
  const title = $("form-title");
  title.textContent = state.form.root + ": " + state.form.rootClass;
  title.setAttribute("data-name", state.form.root);
  const list = $("components");
  tiles.clear();
  shownChosen = [];
  list.replaceChildren(...state.form.components.map((c) => { const t = tile(c); tiles.set(c.name, t); return t; }));
  dropGone();
  markSelected();
  renderDesignOpen();
}

function removeTile(name) {
  const t = tiles.get(name);
  if (t) t.remove();
  tiles.delete(name);
}

function putTile(name, at) {
  const c = state.form.components.find((x) => x.name === name);
  const old = tiles.get(name);
  const list = $("components");
  // A tile that shows the same stays: laying out thousands of them again takes long.
  if (c && old && old.title === tileTitle(c) && list.children[at] === old) return;
  const focused = old && document.activeElement === old;
  removeTile(name);
  if (!c) return;
  const t = tile(c);
  tiles.set(name, t);
  list.insertBefore(t, list.children[at] || null);
  if (focused) t.focus();
}

function hasComponent(name) {
  return tiles.has(name);
}

// What is selected no longer names what is gone; a form without what was selected selects
// its first component.
function dropGone() {
  for (const name of [...chosen]) if (!hasComponent(name)) chosen.delete(name);
  if (!isRoot(selected) && !hasComponent(selected)) {
    const first = chosen.size ? chosen.values().next().value : state.form.components.length ? state.form.components[0].name : null;
    selected = first;
    if (first) chosen.add(first);
  }
}

// The names selected, in the form's order.
function selection() {
  if (isRoot(selected)) return [];
  if (chosen.size <= 1) return selected && hasComponent(selected) ? [selected] : [];
  return state.form.components.map((c) => c.name).filter((n) => chosen.has(n));
}

function markSelected() {
  for (const t of shownChosen) { t.classList.remove("selected"); t.setAttribute("aria-selected", "false"); t.tabIndex = -1; }
  shownChosen = [];
  for (const name of isRoot(selected) ? [] : chosen) {
    const t = tiles.get(name);
    if (!t) continue;
    t.classList.add("selected");
    t.setAttribute("aria-selected", "true");
    shownChosen.push(t);
  }
  // The one tab stop of the list: the tile in focus, or the first.
  const current = tiles.get(selected) || $("components").firstElementChild;
  if (current) { current.tabIndex = 0; if (!shownChosen.includes(current)) shownChosen.push(current); }
  $("form-title").classList.toggle("selected", isRoot(selected));
  $("form-title").setAttribute("aria-pressed", String(isRoot(selected)));
  const names = selection();
  for (const id of ["copy", "duplicate", "select-class"]) $(id).disabled = !names.length;
  const c = names.length ? state.form.components.find((x) => x.name === selected) : null;
  $("select-class").textContent = c ? "Select all " + c.class : "Select all of class";
}

// The root is inspected as a component is: its Name and Tag, under its own class.
function isRoot(name) {
  return name !== null && !!state.form.root && name === state.form.root;
}

function changedSelection() {
  markSelected();
  renderInspector();
}

// That one alone.
function select(name) {
  selected = name;
  anchor = name;
  chosen.clear();
  if (!isRoot(name) && name !== null) chosen.add(name);
  changedSelection();
}

function toggle(name) {
  if (isRoot(selected)) chosen.clear();
  if (chosen.has(name) && chosen.size > 1) {
    chosen.delete(name);
    if (selected === name) selected = chosen.values().next().value;
  } else {
    chosen.add(name);
    selected = name;
  }
  anchor = name;
  changedSelection();
}

// From the anchor to `name`, in the form's order.
function extendTo(name) {
  const names = state.form.components.map((c) => c.name);
  const from = names.indexOf(anchor !== null && hasComponent(anchor) ? anchor : selected);
  const to = names.indexOf(name);
  if (from < 0 || to < 0) return select(name);
  chosen.clear();
  for (let i = Math.min(from, to); i <= Math.max(from, to); i++) chosen.add(names[i]);
  selected = name;
  changedSelection();
}

function selectAll(names) {
  if (!names.length) return;
  chosen.clear();
  for (const n of names) chosen.add(n);
  if (!chosen.has(selected)) selected = names[0];
  anchor = selected;
  changedSelection();
}

function selectClass() {
  const c = state.form.components.find((x) => x.name === selected);
  if (c) selectAll(state.form.components.filter((x) => x.class === c.class).map((x) => x.name));
}

function focusTile(name) {
  const t = tiles.get(name);
  if (!t) return;
  for (const other of $("components").querySelectorAll('[tabindex="0"]')) if (other !== t) other.tabIndex = -1;
  t.tabIndex = 0;
  t.focus();
}

// Where focus goes once what had it is gone (a tile deleted, an entry redrawn): the tile in
// focus of the selection, the root, or the list itself; never the page's body.
function focusSelected() {
  if (isRoot(selected)) $("form-title").focus();
  else if (tiles.has(selected)) focusTile(selected);
  else $("components").focus();
}

// How many tiles one row of the list holds, as laid out now.
function columns() {
  const first = $("components").firstElementChild;
  let n = 0;
  for (let t = first; t && t.offsetTop === first.offsetTop; t = t.nextElementSibling) n++;
  return Math.max(1, n);
}

function onListKey(e) {
  const names = state.form.components.map((c) => c.name);
  if (!names.length) return;
  const mod = e.ctrlKey || e.metaKey;
  const at = Math.max(0, names.indexOf(selected));
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -columns(), ArrowDown: columns(), Home: -at, End: names.length - 1 - at,
    PageUp: -10 * columns(), PageDown: 10 * columns() };
  if (e.key in moves) {
    e.preventDefault();
    const to = names[Math.max(0, Math.min(names.length - 1, at + moves[e.key]))];
    if (e.shiftKey) extendTo(to);
    else if (mod) { selected = to; markSelected(); renderInspector(); }  // moves the focus alone
    else select(to);
    focusTile(to);
  } else if (e.key === " ") {
    e.preventDefault();
    const name = names[at];
    if (mod) toggle(name);
    else if (e.shiftKey) extendTo(name);
    else select(name);
    focusTile(name);
  } else if (mod && e.key.toLowerCase() === "a") {
    e.preventDefault();
    selectAll(names);
    focusTile(selected);
  } else if (e.key === "Enter" || e.key === "F2") {
    e.preventDefault();
    // Into the inspector: its first field, or Name to rename.
    const field = $("inspector").querySelector(e.key === "F2" ? '[name="Name"]' : "input, select");
    if (field) field.focus();
  } else if (e.key === "Escape" && chosen.size > 1) {
    e.preventDefault();
    select(selected);
  }
}

// The finder: components whose name or class holds what is typed, the exact name first, then
// names that begin with it, then the rest in the form's order.
const FOUND_SHOWN = 50;
let found = [];
let foundActive = -1;

function findMatches(query) {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const exact = [], starts = [], others = [];
  for (const c of state.form.components) {
    const name = c.name.toLowerCase();
    if (name === q) exact.push(c);
    else if (name.startsWith(q)) starts.push(c);
    else if (name.includes(q) || c.class.toLowerCase().includes(q)) others.push(c);
  }
  return exact.concat(starts, others);
}

function renderFound() {
  const list = $("find-list");
  const input = $("find");
  const shown = found.slice(0, FOUND_SHOWN);
  list.replaceChildren(...shown.map((c, i) => {
    const item = el("li", { id: "found-" + i, role: "option", textContent: c.name + ": " + c.class, "data-name": c.name });
    item.setAttribute("aria-selected", String(i === foundActive));
    item.classList.toggle("active", i === foundActive);
    item.addEventListener("mousedown", (e) => { e.preventDefault(); foundActive = i; chooseFound(e); });
    return item;
  }));
  if (found.length > FOUND_SHOWN) list.append(el("li", { class: "more", role: "presentation", textContent: "and " + (found.length - FOUND_SHOWN) + " more: Ctrl+Enter selects all " + found.length }));
  if ($("find").value.trim() && !found.length) list.append(el("li", { class: "more", role: "presentation", textContent: "No component has that in its name or class." }));
  const open = !!$("find").value.trim();
  list.hidden = !open;
  input.setAttribute("aria-expanded", String(open));
  if (foundActive >= 0 && foundActive < shown.length) {
    input.setAttribute("aria-activedescendant", "found-" + foundActive);
    list.children[foundActive].scrollIntoView({ block: "nearest" });
  } else {
    input.removeAttribute("aria-activedescendant");
  }
}

function closeFinder() {
  $("find").value = "";
  found = [];
  foundActive = -1;
  renderFound();
}

function chooseFound(e) {
  if (!found.length) return;
  if (e.ctrlKey || e.metaKey) {
    selectAll(found.map((c) => c.name));
  } else {
    const name = found[Math.max(0, foundActive)].name;
    if (e.shiftKey && !isRoot(selected)) { chosen.add(name); selected = name; anchor = name; changedSelection(); }
    else select(name);
  }
  closeFinder();
  focusTile(selected);
}

function onFindKey(e) {
  const shown = Math.min(found.length, FOUND_SHOWN);
  if (e.key === "ArrowDown" || e.key === "ArrowUp") {
    e.preventDefault();
    if (!shown) return;
    foundActive = e.key === "ArrowDown" ? (foundActive + 1) % shown : (foundActive <= 0 ? shown - 1 : foundActive - 1);
    renderFound();
  } else if (e.key === "Enter") {
    e.preventDefault();
    chooseFound(e);
  } else if (e.key === "Escape") {
    e.preventDefault();
    closeFinder();
  }
}

// The selected components as the form text holds them: each one's lines, from its "object"
// to its "end", as a form file or a text editor takes them.
function objectsText(names) {
  const text = state.form.text;
  let out = "";
  for (const name of names) {
    const start = text.indexOf("\n  object " + name + ": ");
    if (start < 0) continue;
    const end = text.indexOf("\n  end\n", start + 1);
    if (end >= 0) out += text.slice(start + 1, end + 7);
  }
  return out;
}

async function pasteText(text, verb) {
  hideMessage();
  if (!text.trim()) return;
  const answer = await call("POST", "api/paste", { verb }, text);
  if (!answer) return;
  selectAll(answer.names);
  focusTile(selected);
  const n = answer.names.length;
  showMessage((verb === "duplicate" ? "Duplicated as " : "Pasted ") + (n === 1 ? answer.names[0] : n + " components: " + answer.names.join(", ")) + ".", true);
}

function duplicateSelected() {
  const names = selection();
  if (names.length) return pasteText(objectsText(names), "duplicate");
}

// Copy and paste go through the browser's own clipboard events wherever the focus is not in a
// text field (where they copy and paste text as ever); the buttons ask the clipboard itself.
function onCopy(e, cut) {
  if (typing(e.target)) return;
  const page = window.getSelection();
  if (page && !page.isCollapsed && page.toString()) return;  // text selected on the page: the browser copies it
  const names = selection();
  if (!names.length) return;
  e.preventDefault();
  e.clipboardData.setData("text/plain", objectsText(names));
  showMessage("Copied " + (names.length === 1 ? names[0] : names.length + " components") + " as form text.", true);
  if (cut) deleteSelected();
}

function onPaste(e) {
  if (typing(e.target)) return;
  const text = e.clipboardData.getData("text/plain");
  if (!text.trim()) return;
  e.preventDefault();
  pasteText(text, "paste");
}

async function copyButton() {
  const names = selection();
  try {
    await navigator.clipboard.writeText(objectsText(names));
    showMessage("Copied " + (names.length === 1 ? names[0] : names.length + " components") + " as form text.", true);
  } catch (err) {
    showMessage("The browser does not let the page write the clipboard here: Ctrl+C copies the selected components.");
  }
}

async function pasteButton() {
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch (err) {
    showMessage("The browser does not let the page read the clipboard here: Ctrl+V pastes.");
    return;
  }
  pasteText(text, "paste");
}

function wireComponents() {
  $("components").addEventListener("keydown", onListKey);
  // The list itself takes the focus only when it is empty of tiles or none has it yet.
  $("components").addEventListener("focus", (e) => { if (e.target === $("components") && tiles.has(selected)) focusTile(selected); });
  $("form-title").addEventListener("click", () => { if (state.form.root) select(state.form.root); });
  $("select-class").addEventListener("click", () => { selectClass(); focusTile(selected); });
  $("copy").addEventListener("click", copyButton);
  $("paste").addEventListener("click", pasteButton);
  $("duplicate").addEventListener("click", duplicateSelected);
  $("find").addEventListener("input", () => { found = findMatches($("find").value); foundActive = found.length ? 0 : -1; renderFound(); });
  $("find").addEventListener("keydown", onFindKey);
  $("find").addEventListener("blur", () => { $("find-list").hidden = true; $("find").setAttribute("aria-expanded", "false"); });
  $("find").addEventListener("focus", () => { if ($("find").value.trim()) { found = findMatches($("find").value); renderFound(); } });
  document.addEventListener("copy", (e) => onCopy(e, false));
  document.addEventListener("cut", (e) => onCopy(e, true));
  document.addEventListener("paste", onPaste);
}
