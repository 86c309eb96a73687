// The front panel of prtsim: follows the printer through /events (Server-Sent Events) and
// sends the clerk's commands to /command, the same commands as prtsim's standard input.
"use strict";

// Page geometry in printer units: 1/240 inch across, 1/216 inch down.
const UNITS_X = 240, UNITS_Y = 216, CELL = 36, PITCH = 24;
const PX_PER_INCH = 60;  // the pictures on the page
const FACE = "DejaVu Sans Mono";
const MAX_FRAME_ROWS = 1500;

const pages = new Map();  // page number -> {section, canvas, ctx, pre, chars, dots}
let currentN = 0;

function $(id) { return document.getElementById(id); }

function seconds(ms) { return (ms / 1000).toFixed(2) + " s"; }

// --- Pages --------------------------------------------------------------------------------

function pageView(n, w, h) {
  let p = pages.get(n);
  if (p) return p;
  const section = document.createElement("div");
  section.className = "page";
  section.dataset.page = n;
  const title = document.createElement("h3");
  title.textContent = "Page " + n;
  const canvas = document.createElement("canvas");
  const cssW = Math.round(w / UNITS_X * PX_PER_INCH), cssH = Math.round(h / UNITS_Y * PX_PER_INCH);
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(cssW * dpr);
  canvas.height = Math.round(cssH * dpr);
  canvas.style.width = cssW + "px";
  canvas.style.height = cssH + "px";
  const pre = document.createElement("pre");
  pre.className = "text";
  section.append(title, canvas, pre);
  // Newest first: the page being printed is on top.
  const list = $("pages");
  let before = null;
  for (const child of list.children) {
    if (Number(child.dataset.page) < n) { before = child; break; }
  }
  list.insertBefore(section, before);
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  p = {section, canvas, ctx, pre, chars: [], dots: [], sx: canvas.width / w, sy: canvas.height / h};
  pages.set(n, p);
  return p;
}

let advance = 0;  // the face's advance at size 1
function faceAdvance(ctx) {
  if (!advance) {
    ctx.save();
    ctx.font = "1000px '" + FACE + "', monospace";
    advance = ctx.measureText("M").width / 1000 || 0.6;
    ctx.restore();
  }
  return advance;
}

// Draws characters as the printer's pictures do: each glyph fills its cell, scaled across
// for condensed and double-width characters.
function drawChars(p, chars) {
  const ctx = p.ctx, adv = faceAdvance(ctx);
  const cellH = CELL * p.sy;
  for (const [x, y, w, code, flags] of chars) {
    const size = cellH * 0.9;
    ctx.save();
    ctx.font = (flags & 1 ? "bold " : "") + size + "px '" + FACE + "', monospace";
    ctx.fillStyle = "#000";
    ctx.setTransform((w * p.sx) / (adv * size), 0, 0, 1, x * p.sx, y * p.sy + cellH * 0.78);
    ctx.fillText(String.fromCodePoint(code), 0, 0);
    ctx.restore();
    if (flags & 2) {
      ctx.fillStyle = "#000";
      ctx.fillRect(x * p.sx, y * p.sy + cellH * 0.9, w * p.sx, Math.max(1, 2 * p.sy));
    }
  }
}

function drawDots(p, dots) {
  const side = Math.max(1, p.sx * UNITS_X / 72);
  p.ctx.fillStyle = "#000";
  for (let i = 0; i + 1 < dots.length; i += 2) {
    p.ctx.fillRect(dots[i] * p.sx - side / 2, dots[i + 1] * p.sy - side / 2, side, side);
  }
}

// The page as text: characters by line, each at its column.
function pageText(p) {
  const lines = new Map();
  for (const [x, y, w, code] of p.chars) {
    if (!lines.has(y)) lines.set(y, []);
    lines.get(y).push([x, w, code]);
  }
  const out = [];
  for (const y of [...lines.keys()].sort((a, b) => a - b)) {
    // A double-width or condensed character is one character of text whatever its width.
    // A skipped cell is a space, as wide as the character before it.
    let s = "", end = 0, cell = PITCH;
    for (const [x, w, code] of lines.get(y).sort((a, b) => a[0] - b[0])) {
      const gap = Math.round((x - end) / cell);
      if (gap > 0) s += " ".repeat(gap);
      s += String.fromCodePoint(code);
      end = x + w;
      cell = w;
    }
    out.push(s);
  }
  return out.join("\n");
}

function addToPage(n, w, h, chars, dots, fromChars, fromDots) {
  let p = pages.get(n);
  if (p && (fromChars === 0 && p.chars.length > 0 || fromDots === 0 && p.dots.length > 0)) {
    // Sent again from the start: draw it anew.
    p.section.remove();
    pages.delete(n);
    p = null;
  }
  p = pageView(n, w, h);
  p.chars.push(...chars);
  for (const d of dots) p.dots.push(d);
  drawChars(p, chars);
  drawDots(p, dots);
  if (chars.length) p.pre.textContent = pageText(p);
}

function showPages(msg) {
  for (const pg of msg.pages) {
    const old = pages.get(pg.n);
    if (old) { old.section.remove(); pages.delete(pg.n); }
    addToPage(pg.n, pg.w, pg.h, pg.chars, pg.dots, 0, 0);
    pages.get(pg.n).section.classList.remove("current");
  }
  const c = msg.current;
  if (c.n !== currentN) {
    const old = pages.get(currentN);
    if (old && old.chars.length === 0 && old.dots.length === 0) { old.section.remove(); pages.delete(currentN); }
    currentN = c.n;
  }
  if (c.chars.length || c.dots.length || pages.has(c.n)) {
    addToPage(c.n, c.w, c.h, c.chars, c.dots, c.from_chars, c.from_dots);
    pages.get(c.n).section.classList.add("current");
  }
}

// --- The printer ----------------------------------------------------------------------------

function showStatus(s) {
  $("power").textContent = s.power ? "on" : "off";
  $("sheet").textContent = s.sheet === "out" ? "out" : s.sheet + " (" + s.sheet_kind + ")";
  $("cover").textContent = s.cover;
  $("line").textContent = s.line === "cut" ? "cut: no answers reach the host" : "whole";
  const cp = s.codepage;
  $("codepage").textContent = (cp.page || 437) + ", print mode " + cp.mode +
      (cp.alternate ? ", alternate" : "") + " (prints as " + cp.prints_as +
      (cp.downloaded_definition ? ", downloaded" : "") + ")" +
      (cp.downloaded.length ? "; downloaded: " + cp.downloaded.map(d => d[0]).join(", ") : "");
  const u = s.units;
  $("unit-print").textContent = "model " + u.print.model + ", level " + u.print.level +
      ", features " + u.print.features + ", buffer " + u.print.buffer + " bytes";
  $("unit-rems").textContent = u.rems.fitted
      ? "level " + u.rems.level + "; stripe: " + (u.rems.stripe || "(empty)") +
        (u.rems.last_command ? "; last: " + u.rems.last_command : "")
      : "not fitted";
  $("unit-micr").textContent = u.rems.fitted
      ? (u.micr.lines.length ? "lines given: " + u.micr.lines.join(" | ") : "no line given")
      : "not fitted";
  const hl = s.host_line;
  $("host-line").textContent = hl.baud + " baud, " + hl.data_bits + " data bits, " +
      (hl.stop_bits === 3 ? "1.5" : hl.stop_bits) + " stop; DTR " + (hl.dtr ? "on" : "off") +
      ", RTS " + (hl.rts ? "on" : "off");
  const host = $("host");
  host.textContent = s.connected ? "host connected" : "no host";
  host.className = "badge" + (s.connected ? "" : " off");
  $("paper-wait").hidden = !s.paper_wait;
  const rows = Object.entries(s.counters).map(([k, v]) => "<tr><th>" + k + "</th><td>" + v + "</td></tr>");
  $("counters").innerHTML = rows.join("");
  document.body.dataset.sheet = s.sheet;
  document.body.dataset.power = s.power ? "on" : "off";
}

function showEvents(events) {
  const list = $("timeline");
  for (const [ms, kind, text] of events) {
    const li = document.createElement("li");
    li.className = kind;
    li.textContent = seconds(ms) + "  " + text;
    list.append(li);
  }
  while (list.children.length > 500) list.firstChild.remove();
  if (events.length) list.scrollTop = list.scrollHeight;
}

function showFrames(frames) {
  const body = $("frames").tBodies[0];
  for (const [ms, out, text, words, hex] of frames) {
    const tr = document.createElement("tr");
    tr.className = out ? "out" : "in";
    for (const [cls, v] of [["", ms], ["", out ? "\u2190" : "\u2192"], ["", text], ["", words], ["hex", hex]]) {
      const td = document.createElement("td");
      if (cls) td.className = cls;
      td.textContent = v;
      tr.append(td);
    }
    body.append(tr);
  }
  while (body.rows.length > MAX_FRAME_ROWS) body.deleteRow(0);
}

function connect() {
  const es = new EventSource("events");
  const badge = $("stream");
  es.onopen = () => { badge.textContent = "live"; badge.className = "badge"; };
  es.onerror = () => { badge.textContent = "not connected to prtsim"; badge.className = "badge off"; };
  es.onmessage = (e) => {
    const msg = JSON.parse(e.data);
    showStatus(msg.status);
    showEvents(msg.events);
    showPages(msg);
    showFrames(msg.frames);
    document.body.dataset.updates = Number(document.body.dataset.updates || 0) + 1;
  };
}

// --- The clerk ------------------------------------------------------------------------------

async function post(path, body) {
  const r = await fetch(path, {method: "POST", headers: {"X-Prtsim-Panel": "1"}, body});
  return r.text();
}

async function run(...lines) {
  for (const line of lines) {
    const reply = await post("command", line);
    const out = $("replies");
    out.textContent += "> " + line + "\n" + reply + "\n";
    out.scrollTop = out.scrollHeight;
  }
}

function wire() {
  $("insert").onclick = async () => {
    await post("panel?sheet=" + encodeURIComponent($("sheet-kind").value), "");
    const lines = [];
    if ($("stripe").value) lines.push("stripe " + $("stripe").value);
    if ($("micr").value) lines.push("micr " + $("micr").value);
    lines.push("insert");
    await run(...lines);
  };
  $("remove").onclick = () => run("remove");
  $("cover-open").onclick = () => run("key cover");
  $("cover-close").onclick = () => post("panel?cover=closed", "");
  $("stop").onclick = () => run("key stop");
  $("power-off").onclick = () => run("power off");
  $("power-on").onclick = () => run("power on");
  $("jam").onclick = () => run("error prt 02");
  $("cut").onclick = () => run("fault lose-answer 999999999");
  $("mend").onclick = () => run("fault clear");
  $("command-form").onsubmit = (e) => {
    e.preventDefault();
    const line = $("command").value.trim();
    if (line) run(line);
    $("command").value = "";
  };
  $("show-text").onchange = (e) => document.body.classList.toggle("text", e.target.checked);
  $("show-hex").onchange = (e) => document.body.classList.toggle("hex", e.target.checked);
}

wire();
connect();
