// The history of the form's edits, which every tab shares (the server keeps it), each entry
// with the tab or program that made it; and what the page says once its server is gone.
"use strict";

let historySerial = null;  // the state's "history" as last asked for
let historyEntries = [];   // {id, label, by, done}, the oldest first
let historyYou = "";       // how the server names this tab
let historyActive = 0;     // the option in focus: 0 is the form before every edit kept

async function loadHistory() {
  historySerial = state.history;
  const answer = await call("GET", "api/history");
  if (!answer) { historySerial = null; return; }
  historyEntries = answer.entries;
  historyYou = answer.you;
  renderHistory();
}

// How many of the entries are done: the form is as it was just after the last of them.
function historyDone() {
  return historyEntries.filter((e) => e.done).length;
}

function renderHistory() {
  const list = $("history");
  const done = historyDone();
  const had = document.activeElement === list;
  if (!had || historyActive > historyEntries.length) historyActive = done;
  const options = [{ label: "the form before these edits", by: "", done: true, start: true }, ...historyEntries];
  list.replaceChildren(...options.map((e, i) => {
    const item = el("li", { id: "entry-" + i, role: "option", "data-entry": String(i),
      class: (e.done ? "done" : "undone") + (i === done ? " current" : "") + (i === historyActive ? " active" : "") });
    item.append(el("span", { class: "label", textContent: e.label }));
    if (e.by) item.append(el("span", { class: "by", textContent: e.by === historyYou ? "this tab" : e.by }));
    item.setAttribute("aria-selected", String(i === done));
    if (!e.done) item.setAttribute("aria-description", "undone");
    item.addEventListener("click", () => { historyActive = i; stepTo(i); list.focus(); });
    return item;
  }));
  list.setAttribute("aria-activedescendant", "entry-" + historyActive);
  $("history-count").textContent = historyEntries.length ? "(" + done + " of " + historyEntries.length + " done)" : "";
  const active = list.children[historyActive];
  if (active) active.scrollIntoView({ block: "nearest" });
}

// Back (or forward) to just after entry `i`: undo what came after it, or redo up to it.
function stepTo(i) {
  const done = historyDone();
  if (i < done) return undo(false, done - i);
  if (i > done) return undo(true, i - done);
}

function onHistoryKey(e) {
  const last = historyEntries.length;
  const moves = { ArrowUp: -1, ArrowDown: 1, Home: -historyActive, End: last - historyActive, PageUp: -10, PageDown: 10 };
  if (e.key in moves) {
    e.preventDefault();
    historyActive = Math.max(0, Math.min(last, historyActive + moves[e.key]));
    renderHistory();
  } else if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    stepTo(historyActive);
  }
}

// The session ends with the server's run: a restarted server has a new token and refuses
// this page's requests, and one that stopped does not answer. The page says so, keeps its
// edits from being sent, and offers to open the form anew at the server's address now, which
// a tab of the new run in this browser tells (or the user pastes from the terminal).
let ended = null;  // null, "restarted" or "silent"
let probing = false;
const channel = window.BroadcastChannel ? new BroadcastChannel("skylark-designer") : null;
const ADDRESS = /^http:\/\/(127\.0\.0\.1|localhost):\d{1,5}\/\?token=[0-9a-f]{32}$/;

function announce() {
  if (channel && !ended) channel.postMessage({ live: location.href, token });
}

function endSession(why) {
  const was = ended;
  ended = why;
  document.body.classList.add("ended");
  showEnded();
  if (state) renderHeader();
  if (channel && !was) channel.postMessage({ who: true });
}

function showEnded() {
  if (!ended) return;
  const file = state ? state.form.path.replace(/^.*\//, "") : "the form";
  const unsaved = state && state.dirty
    ? " This page had changes that were not saved: a server that stops keeps them in " + file +
      ".unsaved beside the form file (or " + file + ".unsaved-2 and on), and names that file on its terminal."
    : "";
  $("ended-text").textContent = (ended === "restarted"
    ? "The designer server has restarted since this page was opened, so this page's session is over: the server refuses its edits."
    : "The designer server does not answer: it has stopped, or it has restarted on another port.") + unsaved +
    " Reload opens the form as the server holds it now, at the address that designer serve printed" +
    " (a tab open at that address in this browser tells it here).";
  $("ended").hidden = false;
  $("ended-reload").disabled = !ADDRESS.test($("ended-address").value.trim());
}

// Why the server did not answer: restarted (it refuses this token), gone, or a passing fault.
async function probeServer() {
  if (probing) return;
  probing = true;
  try {
    for (;;) {
      let answer = null;
      try {
        const response = await fetch(withToken("api/state"), { cache: "no-store" });
        answer = await response.json();
      } catch (e) {
        endSession("silent");
        await new Promise((r) => setTimeout(r, 2000));
        continue;
      }
      if (answer.otherSession) return endSession("restarted");
      if (answer.ok !== false && ended) {  // back after all: the same run
        ended = null;
        document.body.classList.remove("ended");
        $("ended").hidden = true;
        catchUp(true);
      }
      return;
    }
  } finally {
    probing = false;
  }
}

function wireHistory() {
  $("history").addEventListener("keydown", onHistoryKey);
  $("ended-address").addEventListener("input", showEnded);
  $("ended-reload").addEventListener("click", () => {
    const address = $("ended-address").value.trim();
    if (ADDRESS.test(address)) location.assign(address);
  });
  if (channel) {
    channel.onmessage = (m) => {
      const d = m.data || {};
      if (d.who) announce();
      if (d.live && ended && d.token !== token && ADDRESS.test(d.live)) {
        $("ended-address").value = d.live;
        showEnded();
      }
    };
  }
}
