// The inbox view: the connection line, the envelope list (flat or by run), the opened body with
// its warnings and return link, and the per-topic context menu. Its names stay its own (the
// function around the file; the body is not indented for it): the other scripts use what
// window.VyrInbox, at the end, offers them.
(function () {
'use strict';

const inboxHost = window.vyr || null;

// Shared with the shell, the inspector and the preferences (read and set through VyrInbox).
let groupByRun = false;
let subsCache = [];
let lastEnvelopes = [];

const SOUL_TTL_MS = 15000;
const soulCache = new Map(); // topic id -> { at: ms, soul }
const soulLoading = new Set(); // topic ids asked and not yet answered
let inboxSelected = null;
let inboxMenu = null;
let inboxOpenSeq = 0;
let inboxStatus = null; // the last connection status, and when it arrived (for the countdown)
let inboxStatusAt = 0;
let inboxFlashTimer = null;

const FLASH_MS = 5000; // how long a flash line stays
const TICK_MS = 1000; // the countdown's step; relative times follow every TIMES_EVERY ticks
const TIMES_EVERY = 10;

// Row and menu styles; the shell's sheet shapes the layout, these the rows inside it. Rows out
// of sight are neither laid out nor painted, which halves what 200 new rows cost.
const INBOX_STYLE = `
.list .item { display: grid; grid-template-columns: 20px 1fr auto; gap: 2px 8px; width: 100%;
  text-align: left; border: none; border-bottom: 1px solid var(--line); border-radius: 0;
  color: var(--text); padding: 8px 10px; content-visibility: auto; contain-intrinsic-size: auto 58px; }
.list .item.active { background: rgba(124, 156, 255, 0.16); }
.list .item.read .title { font-weight: 400; color: var(--muted); }
.list .item .face { grid-row: 1 / span 3; width: 20px; height: 20px; border-radius: 5px; }
.face.identicon { display: inline-block; background-size: 100% 100%; }
.list .item .title { font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.list .item .meta, .list .item .preview { grid-column: 2 / span 2; font-size: 12px; color: var(--muted);
  overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.list .item .delivered { color: var(--ok); }
.mark { font-size: 11px; color: var(--muted); border: 1px solid var(--line); border-radius: 9px; padding: 0 6px; }
.mark.encrypted { color: var(--accent); border-color: var(--accent); }
.chip { font-size: 11px; border: 1px solid var(--line); border-radius: 9px; padding: 0 6px; color: var(--muted); margin-left: 4px; }
.run-head { display: flex; gap: 8px; padding: 6px 10px; font-size: 12px; color: var(--muted);
  background: var(--panel-2); border-bottom: 1px solid var(--line); }
.run-head .run-id { font-family: var(--mono); color: var(--text); }
.empty { padding: 14px; color: var(--muted); }
.ctx-menu { position: fixed; z-index: 10; display: flex; flex-direction: column; min-width: 160px;
  background: var(--panel-2); border: 1px solid var(--line); border-radius: 8px; padding: 4px; }
.ctx-menu button { border: none; text-align: left; border-radius: 4px; }
.body pre { white-space: pre-wrap; }
.body .catchup { margin-bottom: 10px; }
.inspector .insp-head { font-size: 12px; letter-spacing: 0.08em; text-transform: uppercase; color: var(--muted); margin: 0 0 8px; }
.inspector .insp-group { margin-bottom: 12px; }
.inspector .insp-group h3 { font-size: 11px; letter-spacing: 0.08em; text-transform: uppercase; color: var(--muted); margin: 0 0 4px; }
.inspector .insp-group .note { font-size: 11px; color: var(--muted); margin-left: 6px; text-transform: none; }
.inspector dl { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 0; font-size: 13px; }
.inspector dt { color: var(--muted); }
.inspector dd { margin: 0; overflow-wrap: anywhere; }
.inspector .insp-topic { display: flex; align-items: center; gap: 8px; }
.inspector .face { width: 24px; height: 24px; border-radius: 6px; }
.inspector .pill { display: inline-block; font-size: 11px; border: 1px solid var(--line); border-radius: 9px; padding: 0 6px; margin: 4px 4px 0 0; color: var(--muted); }
.inspector .pill.hi { color: var(--accent); border-color: var(--accent); }
.inspector .hint-text { font-size: 12px; color: var(--muted); margin: 4px 0; }
#activity-devices .device { padding: 4px 0; border-bottom: 1px solid var(--line); }
#activity-devices .device .sub { font-size: 12px; color: var(--muted); }
`;

function inboxEl(id) {
  return document.getElementById(id);
}

// The page's one escaper. Every text from an envelope or the service is escaped in full, in text
// and in attributes: a lone "<" rule would let a quote end an attribute and would show "&amp;" as "&".
function escapeHtml(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// A one-line message under the header; it clears itself after a few seconds (and when another
// destination is shown), so it never follows the user around. `stay`: kept until replaced or
// cleared, for a failure the user must not miss.
function flash(text, ok, stay) {
  const msg = inboxEl('msg');
  if (!msg) return;
  msg.textContent = String(text);
  msg.className = ok ? 'hint ok' : 'hint err';
  if (inboxFlashTimer !== null) clearTimeout(inboxFlashTimer);
  inboxFlashTimer = stay ? null : setTimeout(clearFlash, FLASH_MS);
}

function clearFlash() {
  if (inboxFlashTimer !== null) clearTimeout(inboxFlashTimer);
  inboxFlashTimer = null;
  const msg = inboxEl('msg');
  if (!msg) return;
  msg.textContent = '';
  msg.className = 'hint';
}

// ---- pure helpers ----

function statusLabel(status) {
  if (status === undefined || status === null) return 'unknown';
  if (typeof status === 'string') return status;
  const kind = typeof status.kind === 'string' ? status.kind : '';
  const detail = typeof status.detail === 'string' ? status.detail : '';
  switch (kind) {
    case 'not_configured':
      return 'Not configured \u2014 open Preferences';
    case 'offline':
      return detail ? 'Offline: ' + detail : 'Offline';
    case 'connecting':
      return 'Connecting\u2026';
    case 'connected':
      return 'Connected';
    case 'reconnecting':
      return 'Reconnecting (' + status.seconds + 's)';
    case 'auth_required':
      return detail ? 'Auth required: ' + detail : 'Auth required';
    case 'server_too_old':
      return 'Server too old (HTTP 501)';
    default:
      return kind || 'unknown';
  }
}

// "45s", "3m", "5h", "2d"; "" for an empty or unparseable time. `now` (ms) defaults to the clock.
function relativeTime(iso, now) {
  if (typeof iso !== 'string' || iso.trim() === '') return '';
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return '';
  const at = typeof now === 'number' ? now : Date.now();
  const seconds = Math.max(0, Math.floor((at - then) / 1000));
  if (seconds < 60) return seconds + 's';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + 'm';
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return hours + 'h';
  return Math.floor(hours / 24) + 'd';
}

function shortTopicName(label, topicId) {
  const t = typeof label === 'string' ? label.trim() : '';
  const id = typeof topicId === 'string' ? topicId : '';
  const suffix = ' [' + id + ']';
  if (t.endsWith(suffix)) {
    const before = t.slice(0, t.length - suffix.length).trim();
    if (before !== '') return before;
  }
  if (t === '' || t === id) return '';
  return t;
}

function isHttpLink(text) {
  return typeof text === 'string' && /^https?:\/\//i.test(text.trim());
}

// The application's own host (the page's, "app"): its links are never handed to the browser.
function isAppHost(host) {
  return String(host || '').toLowerCase() === String(location.hostname || '').toLowerCase();
}

// Loopback hosts: a link to a local web service is neither loaded in the window nor handed to
// the browser (the shell refuses it too).
function isLoopbackHost(host) {
  const h = String(host || '').toLowerCase().replace(/\.$/, '');
  return h === 'localhost' || h.endsWith('.localhost') || /^127\./.test(h) || h === '[::1]';
}

// SHA-256 of the UTF-8 bytes of a text, as 32 numbers. Synchronous, so identicons paint with
// the row (the page is not a secure context for crypto.subtle).
function sha256Bytes(text) {
  const K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ];
  const data = new TextEncoder().encode(text);
  const bitLen = data.length * 8;
  const total = Math.ceil((data.length + 9) / 64) * 64;
  const msg = new Uint8Array(total);
  msg.set(data);
  msg[data.length] = 0x80;
  const view = new DataView(msg.buffer);
  view.setUint32(total - 8, Math.floor(bitLen / 0x100000000));
  view.setUint32(total - 4, bitLen >>> 0);
  const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let off = 0; off < total; off += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(off + i * 4);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    h[0] = (h[0] + a) >>> 0;
    h[1] = (h[1] + b) >>> 0;
    h[2] = (h[2] + c) >>> 0;
    h[3] = (h[3] + d) >>> 0;
    h[4] = (h[4] + e) >>> 0;
    h[5] = (h[5] + f) >>> 0;
    h[6] = (h[6] + g) >>> 0;
    h[7] = (h[7] + hh) >>> 0;
  }
  const out = [];
  for (const word of h) out.push(word >>> 24, (word >>> 16) & 255, (word >>> 8) & 255, word & 255);
  return out;
}

// The identicon of a topic: background and cell colours and the filled cells [x, y] of the
// 5 by 5 square, mirrored left to right.
const identiconMemo = new Map();

function identiconEntry(topicId) {
  const key = topicId ? String(topicId) : 't_';
  if (!identiconMemo.has(key)) identiconMemo.set(key, identiconCompute(key));
  return identiconMemo.get(key);
}

function identiconModel(topicId) {
  const m = identiconEntry(topicId);
  return { bg: m.bg, fg: m.fg, cells: m.cells.map((c) => c.slice()) };
}

function identiconCompute(key) {
  const sum = sha256Bytes(key);
  const tag = sum.slice(0, 8).map((v) => (v < 16 ? '0' : '') + v.toString(16)).join('');
  const bg = 'rgb(' + (12 + (sum[0] % 20)) + ', ' + (16 + (sum[1] % 24)) + ', ' + (32 + (sum[2] % 40)) + ')';
  const fg = 'rgb(' + (80 + (sum[3] % 120)) + ', ' + (160 + (sum[4] % 80)) + ', ' + (176 + (sum[5] % 70)) + ')';
  const cells = [];
  for (let y = 0; y < 5; y++) {
    for (let x = 0; x < 3; x++) {
      if (sum[3 * y + x] % 2 === 1) {
        cells.push([x, y]);
        if (x !== 2) cells.push([4 - x, y]);
      }
    }
  }
  return { bg, fg, cells, tag };
}

function drawIdenticon(ctx, topicId, size) {
  const model = identiconEntry(topicId);
  const cell = size / 5;
  ctx.fillStyle = model.bg;
  ctx.fillRect(0, 0, size, size);
  ctx.fillStyle = model.fg;
  for (const [x, y] of model.cells) ctx.fillRect(x * cell, y * cell, cell, cell);
}

// `measured`: the canvas's width as read beforehand, so that a caller drawing many reads the
// layout once.
function paintIdenticon(canvas, topicId, measured) {
  if (!canvas || !canvas.getContext) return;
  const width = measured !== undefined ? measured : canvas.clientWidth;
  let css = width || Number(canvas.dataset.size) || Number(canvas.getAttribute('width')) || 24;
  if (!canvas.dataset.size) canvas.dataset.size = String(css);
  else css = width || Number(canvas.dataset.size);
  const size = Math.max(1, Math.round(css * (window.devicePixelRatio || 1)));
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d');
  if (ctx) drawIdenticon(ctx, topicId, size);
}

// Each topic's icon is drawn once per size into a style rule, and rows show it as the
// background of a plain element: no drawing and no image load per row, so a list of 200 new
// rows stays cheap. The class names come from the topic's hash, so clearing the rules (they are
// bounded) and drawing them again on the next rendering changes no row.
const IDENTICON_RULES_MAX = 1000;
const identiconRules = new Map(); // class name -> rule text
let identiconSheet = null;

function identiconClass(topicId, css) {
  const size = Math.max(1, Math.round(css * (window.devicePixelRatio || 1)));
  const key = topicId ? String(topicId) : 't_';
  const name = 'ti-' + identiconEntry(key).tag + '-' + size;
  if (!identiconRules.has(name)) {
    const canvas = document.createElement('canvas');
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext('2d');
    if (ctx) drawIdenticon(ctx, key, size);
    if (identiconRules.size >= IDENTICON_RULES_MAX) identiconRules.clear();
    // A data URL holds no quote, so it needs no escaping inside url("").
    identiconRules.set(name, '.' + name + ' { background-image: url("' + canvas.toDataURL() + '"); }');
    if (!identiconSheet) {
      identiconSheet = document.createElement('style');
      identiconSheet.id = 'identicon-style';
      document.head.appendChild(identiconSheet);
    }
    identiconSheet.textContent = Array.from(identiconRules.values()).join('\n');
  }
  return name;
}

// A topic's face: its avatar when the profile has one, else its identicon, `css` pixels wide.
function topicFaceHtml(topicId, soul, css) {
  const avatar = soul && typeof soul.avatar_url === 'string' ? soul.avatar_url.trim() : '';
  if (avatar) return '<img class="face" src="' + escapeHtml(avatar) + '" alt="">';
  return '<span class="face identicon ' + identiconClass(topicId, css) + '" data-topic="' + escapeHtml(topicId) +
    '"></span>';
}

// " · {d} delivered · {u}/{o} opened", only when delivered or opens is present.
function receiptsText(row) {
  const has = (v) => v !== undefined && v !== null;
  if (!has(row.delivered) && !has(row.opens)) return '';
  const d = has(row.delivered) ? String(row.delivered) : '\u2014';
  const o = has(row.opens) ? String(row.opens) : '\u2014';
  const u = has(row.unique_opens) ? String(row.unique_opens) : o;
  return ' \u00b7 ' + d + ' delivered \u00b7 ' + u + '/' + o + ' opened';
}

function publishesText(n) {
  return n === 1 ? '1 publish' : n + ' publishes';
}

// Rows without a run first (in order), then one group per trimmed run id in order of first
// appearance. Returns [{ runId: '' | id, rows }].
function groupRuns(rows) {
  const loose = [];
  const groups = new Map();
  for (const row of rows) {
    const run = typeof row.run_id === 'string' ? row.run_id.trim() : '';
    if (run === '') loose.push(row);
    else {
      if (!groups.has(run)) groups.set(run, []);
      groups.get(run).push(row);
    }
  }
  const out = [];
  if (loose.length) out.push({ runId: '', rows: loose });
  for (const [runId, list] of groups) out.push({ runId, rows: list });
  return out;
}

// ---- souls and subscriptions ----

function soulOf(topicId) {
  const hit = soulCache.get(topicId);
  return hit ? hit.soul : null;
}

function soulFresh(topicId) {
  const hit = soulCache.get(topicId);
  return !!hit && Date.now() - hit.at < SOUL_TTL_MS;
}

function loadSubs() {
  if (!inboxHost) return Promise.resolve(subsCache);
  return inboxHost
    .invoke('get_config', {})
    .then((cfg) => {
      subsCache = cfg && Array.isArray(cfg.subscriptions) ? cfg.subscriptions : [];
      return subsCache;
    })
    .catch(() => {
      subsCache = [];
      return subsCache;
    });
}

function rowAlias(row) {
  const short = shortTopicName(row.topic_label, row.topic_id);
  if (short) return short;
  const soul = soulOf(row.topic_id);
  return soul && typeof soul.alias === 'string' && soul.alias ? soul.alias : '';
}

// ---- the list ----

// A row's markup leaves out what changes without the envelope changing (the selection, the
// relative time), so that an unchanged envelope keeps its element.
function rowHtml(row, muted, hidden) {
  const id = typeof row.id === 'string' ? row.id : String(row.id || '');
  const topic = typeof row.topic_id === 'string' ? row.topic_id : '';
  const soul = soulOf(topic);
  const classes = ['item'];
  if (row.unread !== true) classes.push('read');
  const face = topicFaceHtml(topic, soul, 20);
  const title = typeof row.title === 'string' && row.title !== '' ? row.title : '(untitled)';
  const sample = soul && soul.sample === true ? '<span class="chip">Vyr Sample</span>' : '';
  const alias = rowAlias(row);
  const run = typeof row.run_id === 'string' ? row.run_id : '';
  let meta = '';
  if (alias) meta += escapeHtml(alias) + ' \u00b7 ';
  meta += '<span class="ago" data-ts="' + escapeHtml(typeof row.ts === 'string' ? row.ts : '') + '"></span>';
  const receipts = receiptsText(row);
  if (receipts) meta += '<span class="delivered">' + escapeHtml(receipts) + '</span>';
  if (run.trim() !== '') meta += ' <span class="chip">run ' + escapeHtml(run) + '</span>';
  let mark;
  if (muted.has(topic) || hidden.has(topic)) mark = '<span class="mark muted" title="Muted or hidden">Muted</span>';
  else if (row.crypto_mode === 'e2e_mls') mark = '<span class="mark encrypted">Encrypted</span>';
  else mark = '<span class="mark public" title="Public topic">Public</span>';
  return (
    '<button type="button" role="option" class="' + classes.join(' ') + '" data-id="' + escapeHtml(id) +
    '" data-topic="' + escapeHtml(topic) + '">' + face + '<span class="title">' + escapeHtml(title) + sample +
    '</span>' + mark + '<span class="meta">' + meta + '</span><span class="preview">' + escapeHtml(row.preview || '') +
    '</span></button>'
  );
}

function runHeadHtml(group) {
  const first = group.rows[0];
  const short = shortTopicName(first.topic_label, first.topic_id);
  return '<div class="run-head" role="presentation"><span class="run-id">' + escapeHtml(group.runId) + '</span>' +
    (short ? '<span class="run-topic">' + escapeHtml(short) + '</span>' : '') +
    '<span class="run-count">' + publishesText(group.rows.length) + '</span></div>';
}

// Writes only a change: writing the same value again still makes the page restyle.
function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// The list's elements by key (an envelope's id, a head line's markup), each with the markup it
// was made from: a rendering makes elements only for what changed, so a burst of state events
// costs little and a focused row keeps its focus.
let listDrawn = new Map(); // key -> { html, el }

// Puts `wanted` ([key, html] in order) into `el`, reusing every element whose markup is the
// same, and answers the elements in order. Only the first `upTo` entries (and the key `keep`)
// get new elements; a later entry without a reusable one is left out until a later call.
function drawListNodes(el, wanted, upTo, keep) {
  const nodes = new Array(wanted.length);
  const fresh = [];
  wanted.forEach(([key, html], i) => {
    const old = listDrawn.get(key);
    if (old && old.html === html && old.el.parentNode === el) nodes[i] = old.el;
    else if (i < upTo || key === keep) fresh.push(i);
  });
  if (fresh.length) {
    // One parse for every new element; each markup is one escaped element.
    const t = document.createElement('template');
    t.innerHTML = fresh.map((i) => wanted[i][1]).join('');
    let made = Array.from(t.content.children);
    if (made.length !== fresh.length) {
      made = fresh.map((i) => {
        t.innerHTML = wanted[i][1];
        return t.content.firstElementChild || document.createElement('div');
      });
    }
    fresh.forEach((i, n) => {
      nodes[i] = made[n];
    });
  }
  const next = new Map();
  wanted.forEach(([key, html], i) => {
    if (nodes[i]) next.set(key, { html, el: nodes[i] });
  });
  listDrawn = next;
  const placed = nodes.filter((node) => node);
  const stays = new Set(placed);
  for (const child of Array.from(el.childNodes)) if (!stays.has(child)) child.remove();
  let at = el.firstChild;
  for (const node of placed) {
    if (node === at) at = at.nextSibling;
    else el.insertBefore(node, at);
  }
  return placed;
}

// Rows a rendering makes at once: more than a window shows. New rows past them are made in later
// tasks, a chunk each, so a burst that brings a whole new list does not hold up the page (and the
// answers waiting behind it) for rows nobody sees yet. A newer rendering drops the pending rest;
// the pause before each chunk lets a burst's next list arrive first, so its rows are never made.
const LIST_FIRST_ROWS = 50;
const LIST_CHUNK_ROWS = 50;
const LIST_CHUNK_PAUSE_MS = 100;
let listRest = null; // the pending later chunk's timer
// The last rendering's entries and how many of them are made: the keys walk the whole list, the
// rows not made yet too.
let listModel = null; // { el, wanted, upTo }

// Makes the rows up to `upTo`, then marks the selection and restores the focus on them.
function drawListUpTo(el, wanted, upTo, focusedId, selected) {
  listModel = { el, wanted, upTo: Math.min(upTo, wanted.length) };
  let refocus = null;
  for (const node of drawListNodes(el, wanted, upTo, focusedId === null ? undefined : 'r' + focusedId)) {
    if (!node.classList.contains('item')) continue;
    const id = node.dataset.id;
    node.classList.toggle('active', id === inboxSelected);
    const on = id === selected;
    setAttr(node, 'aria-selected', on ? 'true' : 'false');
    if (focusedId !== null && id === focusedId && refocus === null) refocus = node;
  }
  if (refocus && document.activeElement !== refocus) refocus.focus({ preventScroll: true });
  inboxRefreshTimes(Date.now());
  if (upTo >= wanted.length) return;
  listRest = setTimeout(() => {
    listRest = null;
    // The keys may have moved the focus since: the row walked to keeps it and the selection.
    const now = focusedRowId(el);
    const moved = now !== null && now !== focusedId;
    drawListUpTo(el, wanted, upTo + LIST_CHUNK_ROWS, now, moved ? now : selected);
  }, LIST_CHUNK_PAUSE_MS);
}

// The id of the row that holds the focus, or null.
function focusedRowId(el) {
  const active = document.activeElement;
  const row = active && el.contains(active) && active.closest ? active.closest('button.item') : null;
  return row ? row.dataset.id : null;
}

// The relative times follow the clock on their own; a rendering sets them for new rows.
function inboxRefreshTimes(now) {
  document.querySelectorAll('#list .ago').forEach((span) => {
    const text = relativeTime(span.dataset.ts, now);
    if (span.textContent !== text) span.textContent = text;
  });
}

function renderList(rows, selectedId) {
  if (listRest !== null) clearTimeout(listRest);
  listRest = null;
  const list = Array.isArray(rows) ? rows : [];
  if (selectedId !== undefined) inboxSelected = selectedId;
  lastEnvelopes = list;
  window.dispatchEvent(new CustomEvent('vyr-envelopes', { detail: { envelopes: list } }));
  const el = inboxEl('list');
  if (!el) return;
  setAttr(el, 'role', 'listbox');
  if (list.length === 0) {
    setAttr(el, 'aria-label', 'Envelopes, empty');
    listDrawn = new Map();
    listModel = null;
    if (!(el.childElementCount === 1 && el.firstElementChild.id === 'empty')) {
      el.innerHTML =
        '<p id="empty" class="empty">No envelopes yet. Add a topic in Preferences, then wait for a publish.</p>';
    }
    return;
  }
  setAttr(el, 'aria-label', 'Envelopes');
  const muted = new Set();
  const hidden = new Set();
  for (const s of subsCache) {
    if (!s || typeof s.topic_id !== 'string') continue;
    if (s.muted === true) muted.add(s.topic_id);
    if (s.hidden === true) hidden.add(s.topic_id);
  }
  const wanted = [];
  const ids = new Map(); // id -> times seen: a repeated id still gets a row of its own
  const addRow = (row) => {
    const id = typeof row.id === 'string' ? row.id : String(row.id || '');
    const n = ids.get(id) || 0;
    ids.set(id, n + 1);
    wanted.push([n === 0 ? 'r' + id : 'r' + id + '\u0000' + n, rowHtml(row, muted, hidden)]);
  };
  if (!groupByRun) {
    list.forEach(addRow);
  } else {
    for (const group of groupRuns(list)) {
      if (group.runId !== '') {
        const head = runHeadHtml(group);
        wanted.push(['h' + head, head]);
      }
      group.rows.forEach(addRow);
    }
  }
  const focusedId = focusedRowId(el);
  // A row walked to with the keys stays the selected one while it keeps the focus, until another
  // envelope is opened.
  const selected = focusedId !== null && selectedId === undefined ? focusedId : inboxSelected;
  drawListUpTo(el, wanted, LIST_FIRST_ROWS, focusedId, selected);
  loadSouls(list);
}

// Keeps the counts beside the list and the rail badge in step with every rendering (opening an
// envelope marks it read).
function inboxPaintCounts(list) {
  VyrShell.paintUnread(list);
  VyrShell.paintInboxHeader(list);
}

// Up/Down, PageUp/PageDown (by the rows the list shows), Home/End move the selection among the
// rows of the whole list; Enter (the row is a button) opens it. A row whose chunk is not made yet
// is made at once, with every row before it, so a key never stops at the end of the made part.
const LIST_KEYS = ['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End'];

function inboxOnListKey(e) {
  if (!LIST_KEYS.includes(e.key)) return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const list = inboxEl('list');
  const model = listModel;
  if (!list || !model || model.el !== list) return;
  const rows = []; // the entries that are rows (not run heads), as indexes into the model
  model.wanted.forEach(([key], i) => {
    if (key[0] === 'r') rows.push(i);
  });
  if (rows.length === 0) return;
  e.preventDefault();
  const keyOf = new Map();
  for (const [key, drawn] of listDrawn) if (drawn.el.parentNode === list) keyOf.set(drawn.el, key);
  const rowOf = new Map(rows.map((w, n) => [model.wanted[w][0], n]));
  const rowAt = (node) => (node && keyOf.has(node) ? rowOf.get(keyOf.get(node)) : undefined);
  let at = rowAt(document.activeElement);
  if (at === undefined) at = rowAt(list.querySelector('button.item[aria-selected="true"]'));
  if (at === undefined) at = -1;
  const down = e.key === 'ArrowDown' || e.key === 'PageDown';
  let step = 1;
  if (e.key === 'PageDown' || e.key === 'PageUp') {
    const sample = at >= 0 ? document.activeElement : list.querySelector('button.item');
    const h = sample ? sample.offsetHeight : 0;
    step = h > 0 ? Math.max(1, Math.floor(list.clientHeight / h)) : 1;
  }
  const last = rows.length - 1;
  let next;
  if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = last;
  else if (at < 0) next = down ? 0 : last;
  else next = Math.max(0, Math.min(last, at + (down ? step : -step)));
  const key = model.wanted[rows[next]][0];
  let target = listDrawn.get(key);
  if (!target || target.el.parentNode !== list) {
    if (listRest !== null) clearTimeout(listRest);
    listRest = null;
    const upTo = Math.max(model.upTo, rows[next] + 1, at < 0 ? 0 : rows[at] + 1);
    const id = key.slice(1).split('\u0000')[0];
    drawListUpTo(list, model.wanted, upTo, id, id);
    target = listDrawn.get(key);
    if (!target) return;
  }
  for (const drawn of listDrawn.values()) {
    if (drawn.el.classList.contains('item')) setAttr(drawn.el, 'aria-selected', drawn === target ? 'true' : 'false');
  }
  target.el.focus();
  target.el.scrollIntoView({ block: 'nearest' });
}

// The connection line; a reconnect counts its seconds down from when the status arrived.
function inboxShowStatus(status) {
  inboxStatus = status;
  inboxStatusAt = Date.now();
  inboxSetStatus(statusLabel(status));
}

function inboxStatusNow() {
  const s = inboxStatus;
  if (!s || typeof s !== 'object' || s.kind !== 'reconnecting' || typeof s.seconds !== 'number') return s;
  const left = Math.max(0, Math.ceil(s.seconds - (Date.now() - inboxStatusAt) / 1000));
  return Object.assign({}, s, { seconds: left });
}

function inboxVisible() {
  const view = inboxEl('view-inbox');
  return !document.hidden && !!view && !view.hidden;
}

let inboxTicks = 0;

function inboxTick() {
  if (!inboxVisible()) return;
  if (inboxStatus && inboxStatus.kind === 'reconnecting') inboxSetStatus(statusLabel(inboxStatusNow()));
  if (++inboxTicks % TIMES_EVERY !== 0) return;
  inboxRefreshTimes(Date.now());
}

// Asks for the souls that are missing or stale, all at once; one more rendering when all have
// answered. A failure is cached too, so a failing topic is not asked again for a while.
function loadSouls(rows) {
  if (!inboxHost) return;
  const wanted = [];
  for (const row of rows) {
    const t = typeof row.topic_id === 'string' ? row.topic_id : '';
    if (t === '' || wanted.includes(t) || soulFresh(t) || soulLoading.has(t)) continue;
    wanted.push(t);
  }
  if (wanted.length === 0) return;
  wanted.forEach((t) => soulLoading.add(t));
  Promise.all(
    wanted.map((t) =>
      inboxHost
        .invoke('get_soul', { topicId: t })
        .then((soul) => soulCache.set(t, { at: Date.now(), soul: soul && typeof soul === 'object' ? soul : { topic_id: t } }))
        .catch(() => soulCache.set(t, { at: Date.now(), soul: { topic_id: t } }))
        .finally(() => soulLoading.delete(t))
    )
  ).then(() => renderList(lastEnvelopes));
}

// ---- context menu ----

function closeTopicMenu() {
  if (inboxMenu) inboxMenu.remove();
  inboxMenu = null;
}

function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
  return new Promise((resolve, reject) => {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    if (ok) resolve();
    else reject(new Error('Copy failed.'));
  });
}

// After a flag change the list is drawn again at once from a fresh row list, so the mark (or the
// hidden topic's absence) shows without waiting for the next state event.
function afterTopicFlag() {
  return loadSubs().then(() =>
    inboxHost
      .invoke('list_envelopes', {})
      .then((rows) => renderList(rows))
      .catch(() => renderList(lastEnvelopes))
  );
}

function openTopicMenu(topicId, x, y) {
  closeTopicMenu();
  if (!inboxHost || !topicId) return;
  inboxHost
    .invoke('get_config', {})
    .then((cfg) => (cfg && Array.isArray(cfg.subscriptions) ? cfg.subscriptions : []))
    .catch(() => [])
    .then((subs) => {
      const sub = subs.find((s) => s && s.topic_id === topicId);
      const muted = !!(sub && sub.muted === true);
      const hidden = !!(sub && sub.hidden === true);
      closeTopicMenu();
      const menu = document.createElement('div');
      menu.className = 'ctx-menu';
      menu.setAttribute('role', 'menu');
      menu.setAttribute('aria-label', 'Topic actions');
      const item = (label, action) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.setAttribute('role', 'menuitem');
        b.textContent = label;
        b.addEventListener('click', action);
        menu.appendChild(b);
      };
      item('Copy topic ID', () =>
        copyText(topicId).then(
          () => flash('Topic id copied.', true),
          (e) => flash(String(e && e.message ? e.message : e), false)
        )
      );
      item(muted ? 'Unmute topic' : 'Mute topic', () =>
        inboxHost
          .invoke('set_topic_muted', { topicId, muted: !muted })
          .then(afterTopicFlag)
          .catch((e) => flash(String(e), false))
      );
      item(hidden ? 'Show topic' : 'Hide topic', () =>
        inboxHost
          .invoke('set_topic_hidden', { topicId, hidden: !hidden })
          .then(afterTopicFlag)
          .catch((e) => flash(String(e), false))
      );
      menu.style.left = Math.max(0, Math.min(x, window.innerWidth - 180)) + 'px';
      menu.style.top = Math.max(0, Math.min(y, window.innerHeight - 120)) + 'px';
      document.body.appendChild(menu);
      inboxMenu = menu;
      const first = menu.querySelector('button');
      if (first) first.focus();
    });
}

// ---- the body and the return bar ----

function showReturnBar(url) {
  const bar = inboxEl('return-bar');
  const code = inboxEl('return-url');
  if (!bar) return;
  const link = isHttpLink(url) ? url.trim() : '';
  if (code) code.textContent = link;
  bar.hidden = link === '';
}

function openLink(url) {
  if (!isHttpLink(url)) return;
  const link = url.trim();
  let host = '';
  try {
    host = new URL(link).hostname;
  } catch (e) {
    host = '';
  }
  if (host && (isAppHost(host) || isLoopbackHost(host))) return;
  if (!inboxHost) {
    window.open(link, '_blank', 'noopener');
    return;
  }
  inboxHost.invoke('open_return_url', { url: link }).catch((e) => flash(String(e), false));
}

function openEnvelope(id) {
  if (typeof id !== 'string' || id === '') return;
  const seq = ++inboxOpenSeq;
  inboxSelected = id;
  document.querySelectorAll('#list button.item').forEach((b) => {
    const on = b.dataset.id === id;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  const body = inboxEl('body');
  if (body) body.innerHTML = '<p class="placeholder">Fetching body\u2026</p>';
  showReturnBar('');
  VyrInspector.paintInspector(id);
  if (!inboxHost) return;
  let view = null;
  inboxHost
    .invoke('fetch_body', { id })
    .then((v) => {
      view = v || {};
      return inboxHost.invoke('list_envelopes', {});
    })
    .then((rows) => {
      if (seq !== inboxOpenSeq) return; // another envelope was opened meanwhile
      let html = '';
      if (typeof view.warning === 'string' && view.warning !== '')
        html += '<p class="warn">' + escapeHtml(view.warning) + '</p>';
      if (view.sha_ok === false) html += '<p class="warn">sha256 mismatch</p>';
      html += typeof view.html === 'string' && view.html !== '' ? view.html : '<p class="placeholder">(empty)</p>';
      if (body) body.innerHTML = html;
      renderList(rows, id);
      inboxPaintCounts(rows);
      const row = (Array.isArray(rows) ? rows : []).find((r) => r && r.id === id) || null;
      if (row && row.crypto_mode === 'e2e_mls' && body) {
        const box = document.createElement('div');
        box.className = 'catchup';
        body.insertBefore(box, body.firstChild);
        VyrCatchUp.mountCatchUp(box, row.topic_id);
      }
      showReturnBar(row ? row.return_url : '');
      VyrInspector.paintInspector(id, row);
    })
    .catch((e) => {
      if (seq !== inboxOpenSeq) return;
      if (body) body.innerHTML = '<p class="warn">' + escapeHtml(String(e)) + '</p>';
      VyrInspector.paintInspector(id, null);
    });
}

function inboxOtherViewShown() {
  return ['view-prefs', 'view-topics', 'view-activity', 'view-billing'].some((v) => {
    const el = inboxEl(v);
    return !!el && !el.hidden;
  });
}

function inboxOnKey(e) {
  if (e.key !== 'o' && e.key !== 'O') return;
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t && t.nodeType === 1) {
    const tag = t.tagName;
    if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || t.isContentEditable) return;
  }
  if (inboxOtherViewShown()) return;
  const bar = inboxEl('return-bar');
  if (!bar || bar.hidden) return;
  e.preventDefault();
  const code = inboxEl('return-url');
  openLink(code ? code.textContent : '');
}

function inboxOnLinkClick(e) {
  const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
  if (!a) return;
  const href = a.href;
  if (!isHttpLink(href)) return;
  let host = '';
  try {
    host = new URL(href).hostname;
  } catch (err) {
    return;
  }
  // Left to the shell, which refuses them with a log line.
  if (isAppHost(host) || isLoopbackHost(host)) return;
  e.preventDefault();
  openLink(href);
}

function inboxSetStatus(text) {
  const s = inboxEl('status');
  if (s) s.textContent = text;
}

function inboxApplyState(p) {
  if (typeof p.group_by_run === 'boolean') groupByRun = p.group_by_run;
  if (p.connection !== undefined) inboxShowStatus(p.connection);
  if (Array.isArray(p.envelopes)) {
    // The inspector follows the rendering's own event.
    renderList(p.envelopes);
    VyrShell.paintInboxHeader(p.envelopes);
  }
}

function inboxBoot() {
  const style = document.createElement('style');
  style.id = 'inbox-style';
  style.textContent = INBOX_STYLE;
  document.head.appendChild(style);

  if (!inboxHost) {
    inboxSetStatus('Not running inside the Vyr app');
    return;
  }
  loadSubs();
  Promise.all([
    inboxHost.invoke('connection_state', {}),
    inboxHost.invoke('list_envelopes', {}),
    inboxHost.invoke('get_config', {}),
  ])
    .then(([status, rows, cfg]) => {
      if (cfg && typeof cfg.group_by_run === 'boolean') groupByRun = cfg.group_by_run;
      if (cfg && Array.isArray(cfg.subscriptions)) subsCache = cfg.subscriptions;
      inboxShowStatus(status);
      renderList(rows);
      VyrShell.paintInboxHeader(lastEnvelopes);
    })
    .catch((e) => inboxSetStatus(String(e)));

  // State events that queued up behind a long task (a burst on a slow machine) are painted once,
  // with the latest value of each key, so that invoke answers waiting behind them are not held
  // up by paints nobody sees.
  let pendingState = null;
  inboxHost.listen('vyr-state', (e) => {
    const first = pendingState === null;
    pendingState = Object.assign(pendingState || {}, e && e.payload ? e.payload : {});
    if (!first) return;
    setTimeout(() => {
      const p = pendingState;
      pendingState = null;
      inboxApplyState(p);
    }, 0);
  });
  inboxHost.listen('vyr-open', (e) => {
    const id = e ? e.payload : '';
    if (typeof id === 'string' && id !== '') openEnvelope(id);
  });

  const open = inboxEl('return-open');
  if (open) {
    open.addEventListener('click', () => {
      const code = inboxEl('return-url');
      openLink(code ? code.textContent : '');
    });
  }
  // Row clicks are taken at the list, so a rendering adds no listeners.
  const list = inboxEl('list');
  if (list) {
    list.addEventListener('click', (e) => {
      const b = e.target.closest ? e.target.closest('button.item') : null;
      if (b) openEnvelope(b.dataset.id);
    });
    list.addEventListener('contextmenu', (e) => {
      const b = e.target.closest ? e.target.closest('button.item') : null;
      if (!b) return;
      e.preventDefault();
      openTopicMenu(b.dataset.topic, e.clientX, e.clientY);
    });
  }
  if (list) list.addEventListener('keydown', inboxOnListKey);
  setInterval(inboxTick, TICK_MS);
  document.addEventListener('click', inboxOnLinkClick);
  document.addEventListener('keydown', inboxOnKey);
  // The menu closes on the next click or context click anywhere.
  document.addEventListener('click', closeTopicMenu);
  document.addEventListener('contextmenu', closeTopicMenu);
}

// What the other scripts use of this one. Its variables are read and set through it, and
// renderList is looked up at each call (the burst bench times it by replacing window.renderList).
window.VyrInbox = Object.freeze({
  escapeHtml,
  flash,
  clearFlash,
  statusLabel,
  relativeTime,
  shortTopicName,
  soulOf,
  loadSubs,
  topicFaceHtml,
  paintIdenticon,
  copyText,
  setAttr,
  get renderList() {
    return renderList;
  },
  get groupByRun() {
    return groupByRun;
  },
  set groupByRun(v) {
    groupByRun = v;
  },
  get subsCache() {
    return subsCache;
  },
  set subsCache(v) {
    subsCache = v;
  },
  get lastEnvelopes() {
    return lastEnvelopes;
  },
});

// The real-window tests (tests/gui) and the benches (bench/) use these names on the page's
// global object, as they did when every script shared one scope: they stay there under the same
// names. The tests and benches also read, set or replace the variables and functions below; a
// value set there is the one this script then uses.
Object.assign(window, {
  escapeHtml,
  flash,
  clearFlash,
  statusLabel,
  relativeTime,
  shortTopicName,
  receiptsText,
  isAppHost,
  isLoopbackHost,
  identiconModel,
  paintIdenticon,
  soulFresh,
  soulLoading,
  inboxOnListKey,
  inboxShowStatus,
  showReturnBar,
});
Object.defineProperties(window, {
  groupByRun: { get: () => groupByRun, set: (v) => (groupByRun = v) },
  inboxSelected: { get: () => inboxSelected, set: (v) => (inboxSelected = v) },
  lastEnvelopes: { get: () => lastEnvelopes, set: (v) => (lastEnvelopes = v) },
  listRest: { get: () => listRest, set: (v) => (listRest = v) },
  renderList: { get: () => renderList, set: (f) => (renderList = f) },
  drawListUpTo: { get: () => drawListUpTo, set: (f) => (drawListUpTo = f) },
});

// Every script starts once all of them have run (in the order they load), so a call into a
// script loaded later always finds it.
document.addEventListener('DOMContentLoaded', inboxBoot);
})();
