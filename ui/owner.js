// The owner's console: the topics the signed-in account owns as cards (who can read each one and
// every control that acts on it), topic creation, and the account-wide owner controls that sit
// in the preferences view's ACCOUNT section (pairing, account keys, key-bearing devices, the
// display name, the device key). Every change goes to the service and the view then loads again;
// it keeps only what it last loaded. Its names stay its own (the function around the file; the
// body is not indented for it): the other scripts use what window.VyrOwner, at the end, offers
// them. Escaping is the inbox view's escapeHtml.
(function () {
'use strict';

const [{ escapeHtml, flash, copyText, paintIdenticon }, { load, copyWhenReady }] = uiNeeds(
  'owner.js',
  'VyrInbox',
  'VyrPrefs'
);

const ownerHost = window.vyr || null;

const CAPS = {
  topics: 3,
  publishKeys: 20,
  listenGrants: 20,
  lostKey: 'A lost key is replaced, not recovered. Revoke it and mint a new one.',
};
const KEY_BEARING_CAP = 30;
const AVATAR_MAX_BYTES = 256 * 1024;
const PREVIEW_CHARS = 240;
const LISTEN_HINT = 'A listen grant can read this topic. It cannot post. Mint a new one under Keys.';

let ownerTopics = [];
let ownerOpen = null;
let ownerAudience = {};
let ownerCounts = {};
let ownerDevices = [];
let ownerSeq = 0;
// A box just minted from a card: put back once into the same slot of the repainted card.
let ownerKeptMint = null;

const OWNER_STYLE = `
#view-topics { padding: 0 14px 14px; overflow: auto; }
#view-topics .row, #view-prefs .mint .row { display: flex; align-items: center; flex-wrap: wrap; gap: 8px; margin: 6px 0; }
#view-topics label.field { display: flex; flex-direction: column; gap: 2px; font-size: 12px; color: var(--muted); margin: 6px 0; }
#view-topics input[type=text], #view-topics input[type=email], #view-topics textarea {
  font: inherit; color: var(--text); background: var(--bg); border: 1px solid var(--line); border-radius: 6px;
  padding: 4px 8px; min-width: 260px; }
#view-topics h2 { font-size: 13px; letter-spacing: 0.08em; text-transform: uppercase; color: var(--muted); margin: 14px 0 4px; }
#view-topics .usage { font-family: var(--mono); font-size: 12px; color: var(--muted); }
.owner-card { border: 1px solid var(--line); border-radius: 8px; margin: 8px 0; background: var(--panel); }
.owner-card .card-head { display: flex; width: 100%; align-items: center; gap: 10px; border: none; color: var(--text);
  text-align: left; padding: 8px 12px; }
.owner-card .card-head .face { width: 22px; height: 22px; border-radius: 5px; }
.owner-card .card-head .name { font-weight: 600; }
.owner-card .card-head .marks { font-size: 12px; color: var(--muted); flex: 1; }
.owner-card .card-head .tid { font-family: var(--mono); font-size: 12px; color: var(--muted); }
.owner-card .card-body { padding: 4px 12px 12px; }
.owner-card h3 { font-size: 12px; letter-spacing: 0.08em; color: var(--muted); margin: 14px 0 4px; }
.owner-card h3.warn-head { color: var(--warn); }
.owner-card h3.danger-head { color: var(--err); }
.owner-card h4 { font-size: 13px; margin: 10px 0 2px; }
.owner-card .tiles { display: flex; gap: 10px; margin: 6px 0; }
.owner-card .tile { border: 1px solid var(--line); border-radius: 8px; padding: 6px 12px; min-width: 90px; }
.owner-card .tile .label { font-size: 11px; letter-spacing: 0.08em; color: var(--muted); }
.owner-card .tile .value { font-family: var(--mono); font-size: 16px; }
.owner-card .unknown { color: var(--muted); opacity: 0.6; }
.owner-card .grant-row, .owner-devices .dev-row, .owner-aks .ak-row, .copy-row { display: flex; align-items: center; gap: 8px; margin: 4px 0; }
.mint { border: 1px solid var(--accent); border-radius: 8px; padding: 6px 10px; margin: 6px 0; overflow-wrap: anywhere; }
.mint .row > code { flex: 1 1 12em; min-width: 0; word-break: break-all; }
.mint .mint-value2 { max-height: 8em; overflow-y: auto; }
.mint .mint-label { font-size: 11px; letter-spacing: 0.08em; color: var(--muted); text-transform: uppercase; }
button.small { font-size: 12px; padding: 2px 8px; }
`;

function ownerEl(id) {
  return document.getElementById(id);
}

function ownerErrText(e) {
  return String(e && e.message ? e.message : e);
}

function ownerMsg(text, ok) {
  flash(text, ok);
}

function ownerCall(name, args) {
  if (!ownerHost) return Promise.reject(new Error('no bridge'));
  return ownerHost.invoke(name, args || {});
}

function ownerCopy(text) {
  return copyText(text);
}

// The button reads `text` for `ms`, then its own label again.
function ownerFlashButton(button, text, ms) {
  const label = button.dataset.label || button.textContent;
  button.dataset.label = label;
  button.textContent = text;
  setTimeout(() => {
    button.textContent = label;
  }, ms);
}

// ---- pure helpers ----

function kindOf(t) {
  if (!t || t.visibility === 'public') return t ? 'public' : 'private';
  return t.crypto_mode === 'e2e_mls' ? 'encrypted' : 'private';
}

function marks(t) {
  const out = [t.visibility ? t.visibility : 'private'];
  if (t.crypto_mode === 'e2e_mls') out.push('encrypted');
  else if (t.downgraded === true) out.push('was encrypted');
  if (t.frozen === true) out.push('soul hidden');
  if (t.publish_frozen === true) out.push('publishing frozen');
  return out.join(' \u00b7 ');
}

function confirmWord(t) {
  const alias = typeof t.alias === 'string' ? t.alias.trim() : '';
  return alias !== '' ? alias : t.topic_id || '';
}

function ownerTopicName(t) {
  return t.label ? t.label : t.topic_id || '';
}

function humanBytes(n) {
  const v = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (v >= 2 ** 30) return (v / 2 ** 30).toFixed(2) + ' GiB';
  if (v >= 2 ** 20) return (v / 2 ** 20).toFixed(1) + ' MiB';
  if (v >= 2 ** 10) return (v / 2 ** 10).toFixed(1) + ' KiB';
  return v + ' B';
}

function usageLine(u) {
  if (!u || typeof u !== 'object') return 'Usage unavailable.';
  const used = u.used && typeof u.used === 'object' ? u.used : {};
  const envelopes = typeof used.envelopes === 'number' ? used.envelopes : 0;
  const head = typeof u.period === 'string' && u.period !== '' ? u.period + ' \u00b7 ' : '';
  return head + envelopes + ' envelopes \u00b7 ' + humanBytes(used.fetch_bytes) + ' fetched \u00b7 ' +
    humanBytes(used.stored_bytes) + ' stored';
}

function topicLine(n) {
  return n + ' of ' + CAPS.topics + ' topics';
}

function shownNumber(v) {
  return v === null || v === undefined ? '\u2026' : String(v);
}

function audienceVerdict(kind, a) {
  const aud = a || {};
  const known = (v) => typeof v === 'number';
  if (kind === 'public') {
    if (!known(aud.live)) return 'Connected devices are unknown right now.';
    if (aud.live === 0) return 'Nobody is connected right now. The topic id is the credential, so anyone who has it can read.';
    return aud.live + (aud.live === 1 ? ' device is' : ' devices are') +
      ' connected right now. The topic id is the credential.';
  }
  if (kind === 'encrypted') {
    if (!known(aud.members)) return 'Members are unknown right now.';
    if (aud.members === 0) return 'No device holds the key yet.';
    let s = aud.members + (aud.members === 1 ? ' device holds the key' : ' devices hold the key');
    if (known(aud.accounts)) s += ' across ' + aud.accounts + (aud.accounts === 1 ? ' account' : ' accounts');
    return s + '.';
  }
  let s;
  if (!known(aud.grants)) s = 'Listen grants are unknown right now.';
  else if (aud.grants === 0) s = 'No listen grants are out.';
  else s = aud.grants + ' listen ' + (aud.grants === 1 ? 'grant is' : 'grants are') + ' out.';
  if (!known(aud.live)) s += ' Connected devices are unknown right now.';
  else if (aud.live === 0) s += ' Nobody is connected right now.';
  else s += ' ' + aud.live + ' connected right now.';
  return s;
}

function activeDevices(list) {
  return (Array.isArray(list) ? list : []).filter(
    (d) => d && typeof d.device_id === 'string' && d.device_id !== '' && d.revoked !== true
  );
}

// ---- the mint box ----

function mintBoxHTML(id, label, value, label2, value2, note) {
  const v = value ? String(value) : '';
  const v2 = value2 ? String(value2) : '';
  const n = note ? String(note) : '';
  if (v === '' && v2 === '' && n === '') return '';
  const copy = (text) =>
    '<button type="button" class="secondary small" data-copy="' + escapeHtml(text) + '">Copy</button>';
  let html = '<div class="mint" id="' + escapeHtml(id) + '">';
  if (v !== '') {
    html += '<div class="row">';
    if (label) html += '<span class="mint-label">' + escapeHtml(label) + '</span>';
    html += '<code class="mint-value">' + escapeHtml(v) + '</code>' + copy(v) + '</div>';
  }
  if (v2 !== '') {
    html += '<div class="row"><span class="mint-label">' + escapeHtml(label2 || 'SHOWN ONCE') + '</span>' +
      '<code class="mint-value2">' + escapeHtml(v2) + '</code>' + copy(v2) + '</div>';
  }
  if (n !== '') html += '<p class="hint mint-note">' + escapeHtml(n).replace(/\n/g, '<br>') + '</p>';
  return html + '</div>';
}

function bindMintButtons(root) {
  root.querySelectorAll('button[data-copy]').forEach((b) => {
    b.addEventListener('click', () => {
      ownerCopy(b.dataset.copy).then(
        () => ownerFlashButton(b, 'Copied', 1200),
        () => ownerFlashButton(b, 'Copy failed', 1500)
      );
    });
  });
}

function setMint(slot, html) {
  if (!slot) return;
  slot.innerHTML = html;
  bindMintButtons(slot);
}

// ---- cards ----

function tileHTML(label, value) {
  const unknown = value === null || value === undefined;
  return '<div class="tile"><div class="label">' + escapeHtml(label) + '</div><div class="value' +
    (unknown ? ' unknown' : '') + '">' + escapeHtml(shownNumber(value)) + '</div></div>';
}

function tilesHTML(kind, a) {
  const aud = a || {};
  if (kind === 'private') return tileHTML('GRANTS', aud.grants) + tileHTML('LIVE', aud.live);
  if (kind === 'encrypted') return tileHTML('MEMBERS', aud.members) + tileHTML('ACCOUNTS', aud.accounts);
  return tileHTML('LIVE', aud.live);
}

function audienceBodyHTML(t, kind, a) {
  const id = escapeHtml(t.topic_id);
  if (kind === 'public') {
    return '<p class="hint">A public topic has no grant list. The topic id is the credential.</p>' +
      '<div class="row"><button type="button" class="secondary" data-act="copy-id">Copy topic id</button></div>';
  }
  if (kind === 'encrypted') {
    return '<div data-catchup-host="' + id + '"></div><div class="mls-roster" data-roster="' + id + '"></div>' +
      '<p class="hint">A member can already read this topic, so there is no listen grant to hand out. ' +
      'Add a device that asked, once this computer is in the group.</p>';
  }
  const list = a && Array.isArray(a.list) ? a.list : null;
  if (!list) return '<p class="hint">Checking listen grants.</p>';
  if (list.length === 0) return '<p class="hint">No listen grants are out.</p><p class="hint">' + LISTEN_HINT + '</p>';
  let html = '';
  for (const g of list) {
    const gid = g && typeof g.grant_id === 'string' ? g.grant_id : '';
    const name = g && g.prefix ? g.prefix : gid || 'grant';
    html += '<div class="grant-row"><code>' + escapeHtml(name) + '</code><span class="muted">' +
      escapeHtml(g && g.created_at ? g.created_at : '') + '</span>' +
      '<button type="button" class="secondary small" data-act="revoke-grant" data-gid="' + escapeHtml(gid) +
      '">Revoke</button></div>';
  }
  return html + '<p class="hint">' + LISTEN_HINT + '</p>';
}

function keyDeviceRowsHTML(devices) {
  const rows = activeDevices(devices);
  if (rows.length === 0) return '<p class="hint">No key-bearing devices.</p>';
  return rows
    .map(
      (d) =>
        '<div class="dev-row"><span>' + escapeHtml(d.label ? d.label : 'device') + '</span><code>' +
        escapeHtml(d.device_id) + '</code><button type="button" class="secondary small" ' +
        'data-act="revoke-device" data-did="' + escapeHtml(d.device_id) + '">Revoke</button></div>'
    )
    .join('');
}

function keysSectionHTML(t, kind, c) {
  const counts = c || {};
  const countLine = (name, n, cap) => name + ' ' + (n === null || n === undefined ? '\u2026' : n + ' of ' + cap);
  let html = '<h3>KEYS</h3>' +
    '<h4>Publish keys</h4><p class="hint">Let a device post to this topic.</p>' +
    '<p class="count pk-count">' + escapeHtml(countLine('Publish keys', counts.publishKeys, CAPS.publishKeys)) + '</p>' +
    '<div class="row"><button type="button" data-act="mint-pk">New publish key</button></div>' +
    '<p class="hint">' + escapeHtml(CAPS.lostKey) + '</p><div class="mint-slot" data-slot="pk"></div>';
  if (kind === 'private') {
    html += '<h4>Listen grants</h4><p class="hint">Let someone read without posting.</p>' +
      '<p class="count grant-count">' + escapeHtml(countLine('Listen grants', counts.grants, CAPS.listenGrants)) + '</p>' +
      '<div class="row"><button type="button" data-act="mint-grant">New listen grant</button></div>' +
      '<p class="hint">A listen grant can read this topic. It cannot post. Revoke it and mint a new one if it leaks.</p>' +
      '<div class="mint-slot" data-slot="grant"></div>';
  }
  html += '<h4>Invite by email</h4><label class="field">email' +
    '<input type="email" class="invite-email" placeholder="someone@example.com"></label>';
  if (kind === 'encrypted') {
    html += '<p class="hint">They can listen. Sending is not offered: a sender on an encrypted topic also needs an ' +
      'encryption token.</p>';
  } else {
    html += '<div class="seg role-seg" role="group" aria-label="Invite role">' +
      '<button type="button" data-role="listen" aria-pressed="true">Listen</button>' +
      '<button type="button" data-role="send" aria-pressed="false">Send</button></div>';
  }
  html += '<p class="hint">They get a sign-in link that opens the web inbox. The key is shown here once.</p>' +
    '<div class="row"><button type="button" data-act="invite">Send invite</button></div>' +
    '<div class="mint-slot" data-slot="invite"></div>';
  html += '<div class="row"><button type="button" data-act="' + (t.publish_frozen ? 'publish-unfreeze' : 'publish-freeze') +
    '">' + (t.publish_frozen ? 'Resume publishing' : 'Freeze publishing') + '</button></div>' +
    '<p class="hint">Freeze publishing blocks new publishes only. Subscribers are unaffected.</p>';
  return html;
}

function appearanceSectionHTML(t) {
  return '<h3>APPEARANCE</h3>' +
    '<label class="field">alias<input type="text" class="alias-input" maxlength="32" placeholder="alias" value="' +
    escapeHtml(t.alias || '') + '"></label>' +
    '<div class="row"><button type="button" data-act="save-alias">Save alias</button>' +
    '<button type="button" data-act="' + (t.frozen ? 'unfreeze' : 'freeze') + '">' +
    (t.frozen ? 'Unfreeze' : 'Freeze topic') + '</button></div>' +
    '<label class="field">soul description<textarea class="soul-description" rows="2" placeholder="markdown about">' +
    '</textarea></label>' +
    '<label class="field">soul homepage<input type="text" class="soul-homepage" placeholder="https://\u2026"></label>' +
    '<div class="row"><button type="button" data-act="save-soul">Save soul</button></div>' +
    '<div class="row"><input type="file" class="avatar-file" accept="image/png,image/jpeg,image/webp">' +
    '<button type="button" data-act="remove-avatar">Remove avatar</button></div>' +
    '<p class="hint">Alias, description, socials, and avatar stay public even when messages are encrypted. ' +
    'PNG, JPEG, or WebP, 256 KB or less.</p>';
}

function publishSectionHTML(t) {
  return '<h3>PUBLISH</h3>' +
    '<label class="field">title<input type="text" class="pub-title" placeholder="title (optional)"></label>' +
    '<label class="field">return URL<input type="text" class="pub-return" placeholder="http(s)://\u2026 (optional)">' +
    '</label>' +
    '<label class="field">markdown body<textarea class="pub-body" rows="5" placeholder="markdown body"></textarea></label>' +
    '<label class="row"><input type="checkbox" class="pub-preview"> Include a preview in the clear</label>' +
    '<p class="hint">Off by default. On an encrypted topic this stores the first 240 characters where anyone who ' +
    'can see the envelope can read them.</p>' +
    '<div class="row"><button type="button" data-act="publish"' + (t.publish_frozen ? ' disabled' : '') +
    '>Publish</button></div>';
}

function consequenceSectionHTML(t, kind, a) {
  if (kind === 'public') return '';
  let html = '<h3 class="warn-head">CONSEQUENCE</h3>';
  if (t.downgraded === true) html += '<p class="hint">This topic was encrypted before. That marker stays.</p>';
  const understand = '<label class="row"><input type="checkbox" class="understand"> I understand</label>';
  if (kind === 'encrypted') {
    html += '<p class="hint">Turning encryption off is loud. New messages are readable by Vyr and by anyone with a ' +
      'grant. A permanent marker stays on this topic, members who could decrypt are notified, and an audit row is ' +
      'recorded. Old encrypted messages stay encrypted.</p>' + understand +
      '<div class="row"><button type="button" data-act="crypto" data-mode="none">Turn encryption off</button></div>' +
      '<h4>Key-bearing devices</h4><p class="hint">These hold encryption keys. Signing out does not remove them. ' +
      'Revoke drops the device. Where this computer is in the group, it also removes that leaf so the device cannot ' +
      'read a later message.</p><div class="owner-devices">' + keyDeviceRowsHTML(ownerDevices) + '</div>';
    return html;
  }
  const n = a ? a.grants : null;
  if (typeof n !== 'number') {
    return html + '<p class="hint">Subscriber count is unavailable, so encryption stays as it is.</p>';
  }
  return html + '<p class="hint">Turning encryption on does four things. ' + n + ' current ' +
    (n === 1 ? 'subscriber loses' : 'subscribers lose') + ' read access until each one receives key material. ' +
    'Server-derived previews stop for new messages. Existing previews stay. The web inbox reads new bodies only in ' +
    'a browser that is in the topic. MCP and agents need the topic key in their own environment. Old messages stay ' +
    'as they are.</p>' + understand +
    '<div class="row"><button type="button" data-act="crypto" data-mode="e2e_mls">Turn encryption on</button></div>';
}

function irreversibleSectionHTML(t) {
  return '<h3 class="danger-head">IRREVERSIBLE</h3><h4>Delete topic</h4>' +
    '<p class="hint">Deletes this topic for everyone. Its keys stop working, its messages are removed, and followers ' +
    'lose it on their next sync. It cannot be undone, and the id is never reused.</p>' +
    '<label class="field">type ' + escapeHtml(confirmWord(t)) + ' to confirm' +
    '<input type="text" class="delete-confirm" autocomplete="off"></label>' +
    '<div class="row"><button type="button" class="danger" data-act="delete" disabled>Delete topic</button></div>';
}

function topicCardHTML(t) {
  const id = t.topic_id || '';
  const open = ownerOpen === id;
  const kind = kindOf(t);
  const a = ownerAudience[id] || null;
  let html = '<div class="owner-card" data-topic="' + escapeHtml(id) + '">' +
    '<button type="button" class="card-head" aria-expanded="' + (open ? 'true' : 'false') + '">' +
    '<canvas class="face identicon" width="22" height="22" data-topic="' + escapeHtml(id) + '"></canvas>' +
    '<span class="name">' + escapeHtml(ownerTopicName(t)) + '</span>' +
    '<span class="marks">' + escapeHtml(marks(t)) + '</span>' +
    '<span class="tid">' + escapeHtml(id) + '</span>' +
    '<span class="chev" aria-hidden="true">' + (open ? '\u25be' : '\u25b8') + '</span></button>';
  if (open) {
    html += '<div class="card-body"><h3>AUDIENCE</h3><div class="tiles">' + tilesHTML(kind, a) + '</div>' +
      '<p class="verdict">' + escapeHtml(audienceVerdict(kind, a)) + '</p>' +
      '<div class="audience">' + audienceBodyHTML(t, kind, a) + '</div>' +
      keysSectionHTML(t, kind, ownerCounts[id]) + appearanceSectionHTML(t) + publishSectionHTML(t) +
      consequenceSectionHTML(t, kind, a) + irreversibleSectionHTML(t) + '</div>';
  }
  return html + '</div>';
}

// ---- loading ----

// Whether the load numbered `seq` is still the latest (a load without a number always is). A
// load that a newer one replaced sends nothing more and keeps nothing it read.
function ownerCurrent(seq) {
  return seq === undefined || seq === ownerSeq;
}

// The audience figures of one topic, its requests one after another. False when a newer load
// replaced this one on the way (then nothing is kept).
async function loadTopicAudience(t, seq) {
  const id = t.topic_id;
  const kind = kindOf(t);
  const a = { grants: null, live: null, members: null, accounts: null, list: null };
  if (kind === 'private') {
    if (!ownerCurrent(seq)) return false;
    try {
      const r = await ownerCall('owner_list_grants', { topicId: id });
      a.list = r && Array.isArray(r.grants) ? r.grants : [];
      a.grants = a.list.length;
    } catch (e) {
      // the tile shows the count as unknown
    }
  }
  if (kind === 'public' || kind === 'private') {
    if (!ownerCurrent(seq)) return false;
    try {
      const r = await ownerCall('owner_list_listeners', { topicId: id });
      a.live = r && typeof r.total === 'number' ? r.total : null;
    } catch (e) {
      // unknown
    }
  }
  if (kind === 'encrypted') {
    if (!ownerCurrent(seq)) return false;
    try {
      const r = await ownerCall('owner_mls_members', { topicId: id });
      const rows = Array.isArray(r) ? r : r && Array.isArray(r.members) ? r.members : [];
      a.members = rows.length;
      a.accounts = new Set(rows.map((m) => (m && m.account_id) || '').filter((x) => x !== '')).size;
    } catch (e) {
      // unknown
    }
  }
  if (!ownerCurrent(seq)) return false;
  ownerAudience[id] = a;
  return true;
}

// The key counts of one topic; false (nothing sent or kept) once a newer load replaced this one.
async function loadTopicCounts(t, seq) {
  const id = t.topic_id;
  if (!ownerCurrent(seq)) return false;
  let publishKeys = null;
  try {
    const r = await ownerCall('owner_list_publish_keys', { topicId: id });
    publishKeys = r && Array.isArray(r.publish_keys) ? r.publish_keys.length : 0;
  } catch (e) {
    // unknown
  }
  if (!ownerCurrent(seq)) return false;
  const a = ownerAudience[id] || {};
  ownerCounts[id] = {
    publishKeys,
    grants: a.grants === undefined ? null : a.grants,
    live: a.live === undefined ? null : a.live,
    members: a.members === undefined ? null : a.members,
    accounts: a.accounts === undefined ? null : a.accounts,
    devices: ownerDevices,
  };
  return true;
}

async function paintOwnerTopics(topics, seq) {
  const list = Array.isArray(topics) ? topics.filter((t) => t && typeof t.topic_id === 'string') : [];
  ownerTopics = list;
  const caps = ownerEl('owner-caps');
  if (caps) caps.textContent = topicLine(list.length);
  const root = ownerEl('owner-cards');
  if (!root) return;
  if (list.length === 0) {
    root.innerHTML = '<p class="hint">No topics yet.</p>';
    ownerKeptMint = null;
    return;
  }
  for (const t of list) {
    // A later load sends its own requests and paints instead.
    if (!(await loadTopicAudience(t, seq))) return;
    if (!(await loadTopicCounts(t, seq))) return;
  }
  if (!ownerCurrent(seq)) return;
  root.innerHTML = list.map(topicCardHTML).join('');
  root.querySelectorAll('canvas.identicon').forEach((c) => paintIdenticon(c, c.dataset.topic || ''));
  const kept = ownerKeptMint;
  ownerKeptMint = null;
  if (kept) {
    const card = ownerCard(kept.topicId);
    if (card) setMint(card.querySelector('[data-slot="' + kept.slot + '"]'), kept.html);
  }
  VyrCatchUp.mountEncryptedTopics(root);
}

// The panel says it is loading (aria-busy) from the start of a load until the latest one ends.
function ownerBusy(seq, on) {
  const panel = ownerEl('owner-panel');
  if (panel && seq === ownerSeq) panel.setAttribute('aria-busy', on ? 'true' : 'false');
}

function ownerRepaint() {
  const seq = ++ownerSeq;
  ownerBusy(seq, true);
  return paintOwnerTopics(ownerTopics, seq).finally(() => ownerBusy(seq, false));
}

function ownerShowPanel(on) {
  const panel = ownerEl('owner-panel');
  const hint = ownerEl('owner-signed-out');
  if (panel) panel.hidden = !on;
  if (hint) hint.hidden = on;
}

function loadOwner() {
  if (!ownerEl('owner-panel') || !ownerHost) return Promise.resolve();
  const seq = ++ownerSeq;
  ownerBusy(seq, true);
  return loadOwnerAt(seq).finally(() => ownerBusy(seq, false));
}

async function loadOwnerAt(seq) {
  const usage = ownerEl('owner-usage');
  try {
    const cfg = await ownerCall('get_config');
    if (seq !== ownerSeq) return;
    if (!cfg || cfg.session_set !== true) {
      ownerShowPanel(false);
      return;
    }
    ownerShowPanel(true);
    try {
      const u = await ownerCall('owner_get_usage');
      if (usage && seq === ownerSeq) usage.textContent = usageLine(u);
    } catch (e) {
      if (usage && seq === ownerSeq) usage.textContent = ownerErrText(e);
    }
    const topics = await ownerCall('owner_list_topics');
    if (seq !== ownerSeq) return;
    await paintKeyDevices();
    if (seq !== ownerSeq) return;
    await paintOwnerTopics(Array.isArray(topics) ? topics : [], seq);
    if (seq !== ownerSeq) return;
    await paintAccountKeys();
    if (seq !== ownerSeq) return;
    await loadOwnerProfile();
  } catch (e) {
    if (seq !== ownerSeq) return;
    ownerShowPanel(true);
    if (usage) usage.textContent = ownerErrText(e);
  }
}

// ---- card controls ----

function ownerCard(topicId) {
  return Array.from(document.querySelectorAll('#owner-cards .owner-card')).find((c) => c.dataset.topic === topicId) ||
    null;
}

function ownerTopic(topicId) {
  return ownerTopics.find((t) => t.topic_id === topicId) || null;
}

// Runs a card command: success text, then `then`; a failure shows the text and reloads nothing.
function ownerRun(command, args, okText, then) {
  return ownerCall(command, args).then(
    (r) => {
      const text = typeof okText === 'function' ? okText(r) : okText;
      if (text) ownerMsg(text, true);
      return then ? then(r) : r;
    },
    (e) => {
      ownerMsg(ownerErrText(e), false);
      return null;
    }
  );
}

function keepMint(topicId, slot, html) {
  ownerKeptMint = { topicId, slot, html };
  const card = ownerCard(topicId);
  if (card) setMint(card.querySelector('[data-slot="' + slot + '"]'), html);
}

function pressedRole(card) {
  const b = card.querySelector('.role-seg button[aria-pressed="true"]');
  return b ? b.dataset.role : 'listen';
}

function onInvite(card, id) {
  const email = card.querySelector('.invite-email').value.trim();
  if (!email.includes('@')) {
    ownerMsg('Enter an email address.', false);
    return;
  }
  ownerRun('owner_invite', { topicId: id, email, role: pressedRole(card) }, 'Invite created.', (r) => {
    const v = r || {};
    const key = v.listen_key ? v.listen_key : v.publish_key || '';
    const label = v.listen_key ? 'listen key' : 'publish key';
    const who = v.email || '';
    const note = v.sent === true
      ? 'Invite sent to ' + who + '. They sign in and land in the web inbox.'
      : 'Invite created for ' + who + '. The mail was not sent.';
    setMint(card.querySelector('[data-slot="invite"]'), mintBoxHTML('mint-invite-' + id, label, key, '', '', note));
  });
}

function onMintPublishKey(id) {
  ownerRun('owner_mint_publish_key', { topicId: id }, 'Publish key minted.', (r) => {
    const v = r || {};
    const group = v.group_key ? String(v.group_key) : '';
    const html = group
      ? mintBoxHTML('mint-pk-' + id, 'publish key and group key', v.publish_key, 'group key', group,
        // The answer's note names the publisher device and leads with what became of earlier
        // changes to the group.
        v.note ? String(v.note) : 'The group key is this leaf\'s private state. Import it with vyr-cli mls import.')
      : mintBoxHTML('mint-pk-' + id, 'publish key', v.publish_key, '', '', 'topic ' + (v.topic_id || id));
    keepMint(id, 'pk', html);
    return loadOwner();
  });
}

function onMintGrant(id) {
  ownerRun('owner_mint_grant', { topicId: id }, 'Listen grant minted.', (r) => {
    const v = r || {};
    keepMint(id, 'grant', mintBoxHTML('mint-grant-' + id, 'listen grant', v.token, '', '', v.grant_id || ''));
    return loadOwner();
  });
}

function onAvatarChosen(input, id) {
  const file = input.files && input.files[0];
  if (!file) return;
  if (file.size > AVATAR_MAX_BYTES) {
    ownerMsg('Avatar must be 256 KB or less.', false);
    input.value = '';
    return;
  }
  file
    .arrayBuffer()
    .then((buf) =>
      ownerRun('owner_put_avatar', {
        topicId: id,
        contentType: file.type || 'image/png',
        bytes: Array.from(new Uint8Array(buf)),
      }, 'Avatar saved.')
    )
    .catch((e) => ownerMsg(ownerErrText(e), false))
    .finally(() => {
      input.value = '';
    });
}

function onPublish(card, id) {
  const body = card.querySelector('.pub-body');
  const text = body.value;
  const preview = card.querySelector('.pub-preview').checked ? Array.from(text).slice(0, PREVIEW_CHARS).join('') : '';
  ownerRun('owner_publish', {
    topicId: id,
    title: card.querySelector('.pub-title').value,
    body: text,
    bodyType: 'markdown',
    returnUrl: card.querySelector('.pub-return').value,
    preview,
  }, (r) => 'Published ' + (r && r.id !== undefined ? r.id : ''), () => {
    body.value = '';
  });
}

function onCrypto(card, id, mode) {
  const box = card.querySelector('.understand');
  if (!box || !box.checked) {
    ownerMsg('Confirm the consequences first.', false);
    return;
  }
  ownerRun('owner_set_crypto_mode', { topicId: id, cryptoMode: mode },
    mode === 'none' ? 'Encryption turned off.' : 'Encryption turned on.', () => loadOwner());
}

function onDelete(card, button, t) {
  const typed = card.querySelector('.delete-confirm').value.trim();
  if (typed !== confirmWord(t)) {
    ownerMsg('Type the name to confirm.', false);
    return;
  }
  button.disabled = true;
  ownerCall('owner_delete_topic', { topicId: t.topic_id }).then(
    (r) => {
      ownerMsg(r && r.already_deleted === true ? 'Topic was already deleted.' : 'Topic deleted.', true);
      if (ownerOpen === t.topic_id) ownerOpen = null;
      return loadOwner();
    },
    (e) => {
      button.disabled = false;
      ownerMsg(ownerErrText(e), false);
    }
  );
}

function revokeKeyDevice(deviceId) {
  return ownerCall('owner_mls_revoke_device', { deviceId }).then(
    (r) => {
      ownerMsg(typeof r === 'string' ? r : r && r.message ? r.message : 'Device revoked.', true);
      return loadOwner();
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

function onCardClick(ev) {
  const card = ev.target.closest('.owner-card');
  if (!card) return;
  const id = card.dataset.topic;
  const t = ownerTopic(id);
  if (!t) return;
  if (ev.target.closest('.card-head')) {
    ownerOpen = ownerOpen === id ? null : id;
    ownerRepaint();
    return;
  }
  const roleButton = ev.target.closest('.role-seg button');
  if (roleButton) {
    card.querySelectorAll('.role-seg button').forEach((b) =>
      b.setAttribute('aria-pressed', b === roleButton ? 'true' : 'false'));
    return;
  }
  const b = ev.target.closest('button[data-act]');
  if (!b || b.disabled) return;
  const reload = () => loadOwner();
  switch (b.dataset.act) {
  case 'copy-id':
    ownerCopy(id).then(() => ownerMsg('Topic id copied.', true), (e) => ownerMsg(ownerErrText(e), false));
    break;
  case 'invite':
    onInvite(card, id);
    break;
  case 'mint-pk':
    onMintPublishKey(id);
    break;
  case 'mint-grant':
    onMintGrant(id);
    break;
  case 'revoke-grant':
    ownerRun('owner_revoke_grant', { topicId: id, grantId: b.dataset.gid }, 'Grant revoked.', reload);
    break;
  case 'publish-freeze':
    ownerRun('owner_publish_freeze', { topicId: id }, 'Publishing frozen.', reload);
    break;
  case 'publish-unfreeze':
    ownerRun('owner_publish_unfreeze', { topicId: id }, 'Publishing resumed.', reload);
    break;
  case 'save-alias':
    ownerRun('owner_patch_alias', { topicId: id, alias: card.querySelector('.alias-input').value.trim() },
      'Alias saved.', reload);
    break;
  case 'freeze':
    ownerRun('owner_freeze', { topicId: id }, 'Frozen.', reload);
    break;
  case 'unfreeze':
    ownerRun('owner_unfreeze', { topicId: id }, 'Unfrozen.', reload);
    break;
  case 'save-soul':
    ownerRun('owner_put_soul', {
      topicId: id,
      description: card.querySelector('.soul-description').value,
      homepage: card.querySelector('.soul-homepage').value.trim(),
    }, 'Soul saved.');
    break;
  case 'remove-avatar':
    ownerRun('owner_delete_avatar', { topicId: id }, 'Avatar removed.');
    break;
  case 'publish':
    onPublish(card, id);
    break;
  case 'crypto':
    onCrypto(card, id, b.dataset.mode);
    break;
  case 'delete':
    onDelete(card, b, t);
    break;
  case 'revoke-device':
    revokeKeyDevice(b.dataset.did);
    break;
  default:
    break;
  }
}

function onCardInput(ev) {
  const input = ev.target;
  if (!input.classList || !input.classList.contains('delete-confirm')) return;
  const card = input.closest('.owner-card');
  const t = card ? ownerTopic(card.dataset.topic) : null;
  const button = card ? card.querySelector('button[data-act="delete"]') : null;
  if (t && button) button.disabled = input.value.trim() !== confirmWord(t);
}

function onCardChange(ev) {
  const input = ev.target;
  if (!input.classList || !input.classList.contains('avatar-file')) return;
  const card = input.closest('.owner-card');
  if (card) onAvatarChosen(input, card.dataset.topic);
}

// ---- creation ----

function pressedKind() {
  const b = document.querySelector('#owner-kind button[aria-pressed="true"]');
  return b ? b.dataset.kind : 'private';
}

function paintKindWarning() {
  const warn = ownerEl('owner-enc-warning');
  if (warn) warn.hidden = pressedKind() !== 'encrypted';
}

function creationNote(r) {
  let note = typeof r.group_note === 'string' ? r.group_note : '';
  if (r.group_key && r.group_device_id) {
    note = 'Device ' + r.group_device_id + ' holds this key. Revoke that device to stop it reading later messages. ' +
      'The server does not see the group key. Import the group key with vyr-cli mls import.';
  }
  if (r.topic_id) note = note === '' ? 'topic ' + r.topic_id : note + '\ntopic ' + r.topic_id;
  return note;
}

function onCreate() {
  const aliasInput = ownerEl('owner-alias');
  const alias = aliasInput ? aliasInput.value.trim() : '';
  const kind = pressedKind();
  const args = { alias, visibility: kind === 'public' ? 'public' : 'private', encrypted: kind === 'encrypted' };
  ownerCall('owner_create_topic', args).then(
    (r) => {
      const v = r || {};
      const group = v.group_key ? String(v.group_key) : '';
      const html = group
        ? mintBoxHTML('mint-create', 'publish key and group key', v.publish_key, 'group key', group, creationNote(v))
        : mintBoxHTML('mint-create', 'publish key', v.publish_key, '', '', creationNote(v));
      setMint(ownerEl('owner-create-mint'), html);
      if (aliasInput) aliasInput.value = '';
      ownerMsg('Topic created.', true);
      return Promise.resolve(loadOwner()).then(() => {
        load();
      });
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

// ---- account controls (preferences view) ----

function paintAccountKeys() {
  const el = ownerEl('owner-aks');
  if (!el) return Promise.resolve();
  return ownerCall('owner_list_account_keys').then(
    (r) => {
      const rows = r && Array.isArray(r.account_keys) ? r.account_keys : [];
      if (rows.length === 0) {
        el.innerHTML = '<p class="hint">No account keys.</p>';
        return;
      }
      el.innerHTML = rows
        .map((k) => {
          const kid = k && typeof k.key_id === 'string' ? k.key_id : '';
          return '<div class="ak-row"><code>' + escapeHtml(kid) + '</code><span class="muted">' +
            escapeHtml(k && k.prefix ? k.prefix : '') + '</span><button type="button" class="secondary small" ' +
            'data-kid="' + escapeHtml(kid) + '">Revoke</button></div>';
        })
        .join('');
      el.querySelectorAll('button[data-kid]').forEach((b) =>
        b.addEventListener('click', () =>
          ownerCall('owner_revoke_account_key', { keyId: b.dataset.kid }).then(
            () => {
              ownerMsg('Account key revoked.', true);
              return paintAccountKeys();
            },
            (e) => ownerMsg(ownerErrText(e), false)
          )
        )
      );
    },
    (e) => {
      el.textContent = ownerErrText(e);
    }
  );
}

function paintKeyDevices() {
  const el = ownerEl('mls-devices');
  return ownerCall('owner_mls_device_keys').then(
    (r) => {
      ownerDevices = Array.isArray(r) ? r : r && Array.isArray(r.devices) ? r.devices : [];
      if (!el) return;
      const n = activeDevices(ownerDevices).length;
      el.innerHTML = '<p class="hint">' + n + ' of ' + KEY_BEARING_CAP +
        ' key-bearing devices. A fixed limit for scaling and cost. It cannot be raised.</p>' +
        keyDeviceRowsHTML(ownerDevices);
      el.querySelectorAll('button[data-act="revoke-device"]').forEach((b) =>
        b.addEventListener('click', () => revokeKeyDevice(b.dataset.did)));
    },
    (e) => {
      if (el) el.innerHTML = '<p class="hint err">' + escapeHtml(ownerErrText(e)) + '</p>';
    }
  );
}

function loadOwnerProfile() {
  return ownerCall('owner_get_profile').then(
    (p) => {
      const row = ownerEl('profile-row');
      if (row) row.hidden = false;
      const input = ownerEl('display-name');
      if (input && document.activeElement !== input) {
        input.value = p && typeof p.display_name === 'string' ? p.display_name : '';
      }
    },
    () => {}
  );
}

function onSaveProfile() {
  const input = ownerEl('display-name');
  ownerCall('owner_patch_profile', { displayName: input ? input.value : '' }).then(
    (p) => {
      ownerMsg('Profile saved.', true);
      const name = p && typeof p.display_name === 'string' ? p.display_name : '';
      const status = ownerEl('account-status');
      if (name !== '' && status) status.textContent = 'Signed in as ' + name + '.';
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

function onMintAccountKey() {
  ownerCall('owner_mint_account_key').then(
    (r) => {
      const v = r || {};
      setMint(ownerEl('ak-mint'), mintBoxHTML('mint-ak-box', 'account key', v.token, '', '', v.key_id || ''));
      return paintAccountKeys();
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

function onPairShow() {
  ownerCall('owner_mls_begin_pair').then(
    (r) => {
      const v = r || {};
      setMint(ownerEl('pair-mint'), mintBoxHTML('mint-pair', 'pair code', v.code, '', '', v.expires_at || ''));
      ownerMsg('Pair code ready.', true);
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

function onPairJoin() {
  const input = ownerEl('pair-code');
  const code = input ? input.value.trim() : '';
  if (code === '') {
    ownerMsg('Enter a pair code.', false);
    return;
  }
  ownerCall('owner_mls_complete_pair', { code }).then(
    (r) => {
      if (input) input.value = '';
      const id = typeof r === 'string' ? r : r && r.device_id ? r.device_id : '';
      ownerMsg('Joined as ' + id + '. This computer is registered. It is not in an encrypted topic until the owner ' +
        'adds it.', true);
    },
    (e) => ownerMsg(ownerErrText(e), false)
  );
}

function onCopyDeviceKey(button) {
  const key = ownerCall('device_key').then((k) =>
    typeof k === 'string' ? k : k && k.device_key ? String(k.device_key) : '');
  key.catch(() => {});
  // The key arrives after the click: the clipboard is claimed during the click (prefs.js).
  const copied = copyWhenReady(key);
  copied.then(
    () => ownerFlashButton(button, 'Copied', 1200),
    // The command's own error says more than the clipboard's.
    (e) => key.then(() => ownerMsg(ownerErrText(e), false), (k) => ownerMsg(ownerErrText(k), false))
  );
}

// ---- start ----

function bindOwnerPanel() {
  const style = document.createElement('style');
  style.id = 'owner-style';
  style.textContent = OWNER_STYLE;
  document.head.appendChild(style);
  const cards = ownerEl('owner-cards');
  if (cards) {
    cards.addEventListener('click', onCardClick);
    cards.addEventListener('input', onCardInput);
    cards.addEventListener('change', onCardChange);
  }
  document.querySelectorAll('#owner-kind button').forEach((b) =>
    b.addEventListener('click', () => {
      document.querySelectorAll('#owner-kind button').forEach((o) =>
        o.setAttribute('aria-pressed', o === b ? 'true' : 'false'));
      paintKindWarning();
    }));
  paintKindWarning();
  const on = (id, fn) => {
    const el = ownerEl(id);
    if (el) el.addEventListener('click', () => fn(el));
  };
  on('owner-create', onCreate);
  on('save-profile', onSaveProfile);
  on('mint-ak', onMintAccountKey);
  on('pair-show', onPairShow);
  on('pair-join', onPairJoin);
  on('copy-device', onCopyDeviceKey);
}

// What the other scripts use of this one.
window.VyrOwner = Object.freeze({ loadOwner, ownerMsg });

// The real-window tests (tests/gui) use these names on the page's global object, as they did when
// every script shared one scope: they stay there under the same names. The tests also set the
// variables below and replace ownerCall; a value set there is the one this script then uses.
Object.assign(window, {
  loadOwner,
  kindOf,
  marks,
  confirmWord,
  humanBytes,
  usageLine,
  audienceVerdict,
  mintBoxHTML,
  topicCardHTML,
});
Object.defineProperties(window, {
  ownerOpen: { get: () => ownerOpen, set: (v) => (ownerOpen = v) },
  ownerAudience: { get: () => ownerAudience, set: (v) => (ownerAudience = v) },
  ownerDevices: { get: () => ownerDevices, set: (v) => (ownerDevices = v) },
  ownerCall: { get: () => ownerCall, set: (f) => (ownerCall = f) },
});

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', bindOwnerPanel);
})();
