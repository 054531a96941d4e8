// The inspector: a read-only column beside the body. With an envelope selected it shows its
// delivery numbers (owned topics), topic, run, key state, rules and transport; before that a
// summary of the inbox. Uses the helpers of inbox.js (escapeHtml, shortTopicName, soulOf,
// relativeTime, topicFaceHtml, loadSubs, flash) and its shared `subsCache`. Its names stay its
// own (the function around the file; the body is not indented for it): the other scripts use
// what window.VyrInspector, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml, flash, loadSubs, relativeTime, shortTopicName, soulOf, topicFaceHtml }] = uiNeeds(
  'inspector.js',
  'VyrInbox'
);

const inspHost = window.vyr || null;

let inspSelected = null;
let inspRow = null;
let inspList = [];
let inspOwned = null; // null: not yet known; else the owned topics (empty: none)
// Delivery numbers of the envelope asked for last: { id, state: 'loading' | 'unavailable' | 'ok', stats }.
let inspStats = null;
let inspPainted = null; // the markup shown now, and its first element
let inspPaintedHead = null;

function loudnessLabel(value) {
  switch (value) {
    case 0:
      return '0 \u00b7 mute';
    case 1:
    case 2:
      return value + ' \u00b7 silent';
    case 3:
      return '3 \u00b7 normal';
    case 4:
      return '4 \u00b7 attention once';
    case 5:
      return '5 \u00b7 until opened';
    default:
      return String(value);
  }
}

function inspOwnedTopic(topicId) {
  if (!Array.isArray(inspOwned)) return null;
  return inspOwned.find((t) => t && t.topic_id === topicId) || null;
}

function inspSub(topicId) {
  const subs = Array.isArray(VyrInbox.subsCache) ? VyrInbox.subsCache : [];
  return subs.find((s) => s && s.topic_id === topicId) || null;
}

// One group: a title (shown in capitals), an optional note, and rows [label, html]; rows
// without a value are left out.
function inspGroup(title, rows, note, extra) {
  let html = '<section class="insp-group"><h3>' + escapeHtml(title) +
    (note ? '<span class="note">' + escapeHtml(note) + '</span>' : '') + '</h3>';
  const kept = (rows || []).filter((r) => r[1] !== undefined && r[1] !== null && r[1] !== '');
  if (kept.length) {
    html += '<dl>';
    for (const [label, value] of kept) html += '<dt>' + escapeHtml(label) + '</dt><dd>' + value + '</dd>';
    html += '</dl>';
  }
  return html + (extra || '') + '</section>';
}

function inspText(v) {
  return v === undefined || v === null ? '' : escapeHtml(String(v));
}

function inspSummary() {
  const list = inspList;
  const subs = Array.isArray(VyrInbox.subsCache) ? VyrInbox.subsCache : [];
  const statusEl = document.getElementById('status');
  let html = inspGroup('Inbox now', [
    ['Envelopes', String(list.length)],
    ['Unread', String(list.filter((r) => r && r.unread === true).length)],
    ['Encrypted', String(list.filter((r) => r && r.crypto_mode === 'e2e_mls').length)],
    ['Muted', String(subs.filter((s) => s && s.muted === true).length)],
  ]);
  html += inspGroup('Topics', [
    ['Followed', String(subs.filter((s) => s && typeof s.topic_id === 'string' && s.topic_id !== '').length)],
    ['You own', Array.isArray(inspOwned) ? String(inspOwned.length) : '\u2014'],
  ]);
  html += inspGroup('Sync', [['State', inspText(statusEl ? statusEl.textContent : '')]]);
  html += inspGroup('Select an envelope to see', [], '',
    '<p class="hint-text">Delivery, topic, run, key state, and the loudness and digest rules for its topic. None of that stays in the row.</p>');
  return html;
}

function inspDelivery() {
  let body;
  if (!inspStats || inspStats.id !== inspSelected || inspStats.state === 'loading') {
    body = '<p class="hint-text">Loading delivery numbers\u2026</p>';
  } else if (inspStats.state === 'unavailable') {
    body = '<p class="hint-text">Delivery numbers are unavailable for this topic.</p>';
  } else {
    const s = inspStats.stats || {};
    return inspGroup('Delivery', [
      ['Delivered', inspText(s.delivered)],
      ['Opens', inspText(s.opens)],
      ['Unique opens', inspText(s.unique_opens)],
      ['Fan-out attempted', inspText(s.fanout_attempted)],
      ['Fan-out gone', inspText(s.fanout_gone)],
    ], 'owner');
  }
  return inspGroup('Delivery', [], 'owner', body);
}

function inspTopic(row, owned) {
  const topic = typeof row.topic_id === 'string' ? row.topic_id : '';
  const soul = soulOf(topic);
  let name = owned ? owned.label || owned.alias || '' : '';
  if (!name) name = shortTopicName(row.topic_label, topic);
  if (!name && soul) name = soul.alias || soul.label || '';
  if (!name) name = topic;
  const face = topicFaceHtml(topic, soul, 24);
  const visibility = (owned && owned.visibility) || (soul && soul.visibility) || '';
  const crypto = row.crypto_mode || (owned && owned.crypto_mode) || '';
  const plan = owned && owned.plan ? owned.plan : '';
  let pills = '';
  if (visibility) pills += '<span class="pill">' + escapeHtml(visibility) + '</span>';
  if (crypto) pills += '<span class="pill' + (crypto === 'e2e_mls' ? ' hi' : '') + '">' + escapeHtml(crypto) + '</span>';
  if (plan) pills += '<span class="pill">' + escapeHtml(plan) + '</span>';
  return inspGroup('Topic', [], '',
    '<div class="insp-topic">' + face + '<span class="insp-name">' + escapeHtml(name) + '</span></div>' +
    '<div class="mono insp-id">' + escapeHtml(topic) + '</div>' + (pills ? '<div>' + pills + '</div>' : ''));
}

function inspRun(row) {
  const run = typeof row.run_id === 'string' ? row.run_id.trim() : '';
  if (run === '') return inspGroup('Run', [], '', '<p class="hint-text">This envelope is not part of a run.</p>');
  const n = inspList.filter((r) => r && typeof r.run_id === 'string' && r.run_id.trim() === run).length;
  return inspGroup('Run', [['Run', '<span class="mono">' + escapeHtml(run) + '</span>'], ['Publishes', String(n)]], '',
    '<p class="hint-text">' + (n === 1 ? '1 publish' : n + ' publishes') + ', held together in the list.</p>');
}

function inspKeyState(row) {
  if (row.crypto_mode === 'e2e_mls') {
    return inspGroup('Key state', [['State', 'Encrypted']], '',
      '<p class="hint-text">The body needs this computer\'s topic key. The title and preview stayed in the clear.</p>');
  }
  return inspGroup('Key state', [['State', 'Readable']], '', '<p class="hint-text">Public. No topic key.</p>');
}

function inspRules(row) {
  const sub = inspSub(row.topic_id);
  if (!sub) return inspGroup('Rules', [], '', '<p class="hint-text">No subscription on this computer for this topic.</p>');
  const muted = sub.muted === true;
  return inspGroup('Rules', [
    ['Loudness', escapeHtml(loudnessLabel(sub.loudness))],
    ['Digest', escapeHtml(sub.digest ? sub.digest : 'off')],
    ['Muted', muted ? 'yes' : 'no'],
  ], '', '<button type="button" id="insp-mute" data-topic="' + escapeHtml(row.topic_id) + '" data-muted="' +
    (muted ? 'true' : 'false') + '">' + (muted ? 'Unmute topic' : 'Mute topic') + '</button>');
}

function inspTransport(row) {
  const rel = relativeTime(row.ts);
  const received = rel || (typeof row.ts === 'string' && row.ts !== '' ? row.ts : '\u2014');
  const ret = typeof row.return_url === 'string' ? row.return_url.trim() : '';
  return inspGroup('Transport', [
    ['Received', escapeHtml(received)],
    ['Body', escapeHtml(row.body_type ? row.body_type : 'body')],
    ['Return URL', ret ? '<span class="mono">' + escapeHtml(ret) + '</span>' : '\u2014'],
  ]);
}

function inspAskStats(id) {
  if (!inspHost) return;
  inspStats = { id, state: 'loading', stats: null };
  inspHost
    .invoke('message_stats', { id })
    .then((stats) => {
      if (!inspStats || inspStats.id !== id) return; // an earlier envelope's reply
      inspStats = { id, state: 'ok', stats: stats || {} };
    })
    .catch(() => {
      if (!inspStats || inspStats.id !== id) return;
      inspStats = { id, state: 'unavailable', stats: null };
    })
    .then(() => {
      if (inspSelected === id) paintInspector();
    });
}

function paintInspector(id, row) {
  if (typeof id === 'string' && id !== '') {
    if (id !== inspSelected) inspRow = null;
    inspSelected = id;
  }
  if (row && typeof row === 'object' && row.id === inspSelected) inspRow = row;
  const el = document.getElementById('inspector');
  if (!el) return;
  let html = '<h2 class="insp-head">' + (inspSelected ? 'Envelope' : 'Inspector') + '</h2>';
  let shown = null;
  if (inspSelected) {
    if (inspRow && inspRow.id === inspSelected) shown = inspRow;
    else shown = inspList.find((r) => r && r.id === inspSelected) || null;
    if (!shown) {
      html += '<p class="hint-text">Loading\u2026</p>';
    } else {
      const owned = inspOwnedTopic(shown.topic_id);
      if (owned) html += inspDelivery();
      html += inspTopic(shown, owned) + inspRun(shown) + inspKeyState(shown) + inspRules(shown) + inspTransport(shown);
    }
  } else {
    html += inspSummary();
  }
  // Every state event and rendering asks for a paint; one that would change nothing is skipped.
  if (html !== inspPainted || !inspPaintedHead || el.firstElementChild !== inspPaintedHead) {
    el.innerHTML = html;
    inspPainted = html;
    inspPaintedHead = el.firstElementChild;
    const mute = document.getElementById('insp-mute');
    if (mute && inspHost) {
      mute.addEventListener('click', () => {
        inspHost
          .invoke('set_topic_muted', { topicId: mute.dataset.topic, muted: mute.dataset.muted !== 'true' })
          .then(() => loadSubs())
          .then(() => paintInspector())
          .catch((e) => flash(String(e), false));
      });
    }
  }
  if (shown && inspOwnedTopic(shown.topic_id) && (!inspStats || inspStats.id !== shown.id)) inspAskStats(shown.id);
}

function inspBoot() {
  window.addEventListener('vyr-envelopes', (e) => {
    inspList = e && e.detail && Array.isArray(e.detail.envelopes) ? e.detail.envelopes : [];
    paintInspector();
  });
  paintInspector();
  if (!inspHost) return;
  inspHost.listen('vyr-state', (e) => {
    const p = e && e.payload ? e.payload : null;
    if (p && Array.isArray(p.envelopes)) inspList = p.envelopes;
  });
  inspHost
    .invoke('get_config', {})
    .then((cfg) => {
      if (!cfg || cfg.session_set !== true) {
        inspOwned = [];
        return;
      }
      return inspHost
        .invoke('owner_list_topics', {})
        .then((topics) => {
          inspOwned = Array.isArray(topics) ? topics : [];
        })
        .catch(() => {
          inspOwned = [];
        });
    })
    .catch(() => {
      inspOwned = [];
    })
    .then(() => paintInspector());
}

// What the other scripts use of this one.
window.VyrInspector = Object.freeze({ paintInspector });

// The real-window tests (tests/gui) call this name on the page's global object, as they did when
// every script shared one scope: it stays there under the same name.
window.loudnessLabel = loudnessLabel;

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', inspBoot);
})();
