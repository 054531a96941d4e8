// The preferences view: sign-in and sign-out, the followed topics with their per-topic
// settings and tokens, the notification switches and the two service bases. Everything shown
// comes from get_config / the settings commands and get_soul; the view keeps no state of its
// own. Its names stay its own (the function around the file; the body is not indented for it):
// the other scripts use what window.VyrPrefs, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml, flash, clearFlash, copyText, paintIdenticon }] = uiNeeds('prefs.js', 'VyrInbox');

const prefsApi = window.vyr || null;

const CATS = ['account', 'topics', 'notify', 'connection'];
const OPEN_AT_START = ['account', 'topics'];
const SIGNED_OUT_STATUS =
  'Not signed in. Sign in with Google or email yourself a link to use your account session (no Google token is stored).';

const PREFS_STYLE = `
#view-prefs { padding: 0 14px 14px; overflow: auto; }
#view-prefs .cat { border: 1px solid var(--line); border-radius: 8px; margin: 10px 0; background: var(--panel); }
#view-prefs .cat-head { display: flex; width: 100%; align-items: center; gap: 10px; border: none; border-radius: 8px;
  color: var(--text); text-align: left; padding: 8px 12px; }
#view-prefs .cat-title { font-size: 12px; letter-spacing: 0.08em; color: var(--muted); min-width: 150px; }
#view-prefs .cat-summary { flex: 1; color: var(--text); }
#view-prefs .cat-body { padding: 4px 12px 12px; }
#view-prefs .row { display: flex; align-items: center; flex-wrap: wrap; gap: 8px; margin: 6px 0; }
#view-prefs label.field { display: flex; flex-direction: column; gap: 2px; font-size: 12px; color: var(--muted); margin: 6px 0; }
#view-prefs input[type=text], #view-prefs input[type=password], #view-prefs input[type=email], #view-prefs select {
  font: inherit; color: var(--text); background: var(--bg); border: 1px solid var(--line); border-radius: 6px;
  padding: 4px 8px; min-width: 260px; }
#view-prefs h3 { font-size: 12px; letter-spacing: 0.06em; color: var(--muted); margin: 12px 0 4px; text-transform: uppercase; }
#view-prefs .hint { margin: 4px 0; }
#view-prefs fieldset.sub { border: 1px solid var(--line); border-radius: 8px; margin: 8px 0; padding: 0; }
#view-prefs .sub-head { display: flex; width: 100%; align-items: center; gap: 10px; border: none; color: var(--text);
  text-align: left; padding: 6px 10px; }
#view-prefs .sub-head .name { font-weight: 600; flex: 1; overflow: hidden; text-overflow: ellipsis; }
#view-prefs .sub-head .level { font-size: 12px; color: var(--muted); }
#view-prefs .sub-edit { padding: 4px 12px 12px; }
#view-prefs .face { width: 32px; height: 32px; border-radius: 6px; }
#view-prefs .about { background: var(--panel-2); border-radius: 6px; padding: 8px; margin: 6px 0; overflow-wrap: anywhere; }
#view-prefs .about p { margin: 4px 0; }
#view-prefs .version { color: var(--muted); font-size: 12px; margin: 8px 0; }
#view-prefs .footer { padding: 8px 0; }
`;

const prefsOpen = new Set(OPEN_AT_START);
let prefsBound = false;
let prefsLastConfig = null;
// The settings generation the rows were built from (a save names it, and one older than the
// settings is refused), and the rows as built, to tell the user what a refused save held.
let prefsGeneration = null;
let prefsBaseline = [];

function pEl(id) {
  return document.getElementById(id);
}

// Ok messages fade after a few seconds; a failure stays until the user's next action.
function prefsMsg(text, kind) {
  if (kind !== 'working') {
    flash(text, kind === 'ok', kind !== 'ok');
    return;
  }
  const msg = pEl('msg');
  if (!msg) return;
  msg.textContent = String(text);
  msg.className = kind === 'ok' ? 'hint ok' : kind === 'err' ? 'hint err' : 'hint';
}

function prefsErrText(e) {
  return String(e && e.message ? e.message : e);
}

function prefsErr(e) {
  prefsMsg(prefsErrText(e), 'err');
}

// A failure shown stays until the user does something else in the view.
function prefsClearError() {
  const msg = pEl('msg');
  if (!msg || !msg.classList.contains('err')) return;
  clearFlash();
}

// A call into another view: its failure is logged and this view goes on.
function prefsCall(fn) {
  try {
    fn();
  } catch (e) {
    console.error(e);
  }
}

// Links of a topic profile are written by its owner: only http and https become links.
function safeLinkUrl(url) {
  const u = typeof url === 'string' ? url.trim() : '';
  return /^https?:\/\/[^\s]/i.test(u) ? u : '';
}

function linkHtml(url, text) {
  const safe = safeLinkUrl(url);
  if (!safe) return escapeHtml(text);
  return '<a href="' + escapeHtml(safe) + '" rel="noopener noreferrer">' + escapeHtml(text) + '</a>';
}

// ---- categories ----

function paintCategories() {
  document.querySelectorAll('#view-prefs .cat').forEach((cat) => {
    const key = cat.dataset.cat;
    const open = prefsOpen.has(key);
    const head = cat.querySelector('.cat-head');
    const body = cat.querySelector('.cat-body');
    head.setAttribute('aria-expanded', open ? 'true' : 'false');
    head.querySelector('.chev').textContent = open ? '\u25be' : '\u25b8';
    body.hidden = !open;
  });
}

// ---- summaries ----

function hostOf(base) {
  const m = /^https?:\/\/([^/]*)/i.exec(typeof base === 'string' ? base : '');
  return m ? m[1] : '';
}

function topicsSummaryText(n) {
  if (n === 0) return 'None';
  return n === 1 ? '1 topic' : n + ' topics';
}

function updateTopicsSummary() {
  const n = Array.from(document.querySelectorAll('#subs .sub')).filter(
    (row) => row.querySelector('input.topic-id').value.trim() !== ''
  ).length;
  const el = pEl('topics-summary');
  if (el) el.textContent = topicsSummaryText(n);
}

function paintSummaries(cfg) {
  const notify = pEl('notify-summary');
  if (notify) notify.textContent = cfg && cfg.dnd === true ? 'DND on' : 'banners on';
  const conn = pEl('conn-summary');
  if (conn) conn.textContent = hostOf(cfg ? cfg.http_base : '') || 'http / ws bases';
}

// ---- the account ----

function accountName(cfg) {
  if (cfg.display_name) return cfg.display_name;
  if (cfg.account_email) return cfg.account_email;
  return 'signed in';
}

function paintAccount(cfg, caller) {
  const signedIn = !!(cfg && cfg.session_set);
  const status = pEl('account-status');
  const summary = pEl('account-summary');
  const show = (id, on) => {
    const el = pEl(id);
    if (el) el.hidden = !on;
  };
  if (signedIn) {
    const name = accountName(cfg);
    if (status) status.textContent = 'Signed in as ' + name + '.';
    if (summary) summary.textContent = 'Signed in as ' + name;
    ['profile-row', 'google-signout', 'copy-session', 'sync-now'].forEach((id) => show(id, true));
    ['google-signin', 'magic-block'].forEach((id) => show(id, false));
    const dn = pEl('display-name');
    if (dn && document.activeElement !== dn) dn.value = cfg.display_name || '';
    prefsCall(() => VyrOwner.loadOwner());
    prefsCall(() => VyrBilling.probeBilling());
    if (caller !== 'sync') prefsCall(() => VyrDevices.loadDevices());
  } else {
    if (status) status.textContent = SIGNED_OUT_STATUS;
    if (summary) summary.textContent = 'Not signed in';
    show('google-signin', true);
    const g = pEl('google-signin');
    if (g) g.disabled = false;
    ['google-signout', 'copy-session', 'sync-now', 'profile-row', 'owner-panel'].forEach((id) => show(id, false));
    show('magic-block', true);
    prefsCall(() => VyrDevices.hideDevices());
    prefsCall(() => VyrBilling.hideBilling());
  }
}

// ---- rows ----

function levelText(sub) {
  if (sub.muted) return 'muted';
  const l = typeof sub.loudness === 'number' ? sub.loudness : 3;
  const digest = sub.digest === 'hourly' || sub.digest === 'daily' ? sub.digest : 'off';
  return digest !== 'off' ? 'loudness ' + l + ' \u00b7 ' + digest : 'loudness ' + l;
}

function rowHeadName(sub) {
  if (sub.local_alias) return sub.local_alias;
  if (sub.topic_id) return sub.topic_id;
  return 'new topic';
}

function subRowHtml(sub) {
  const loud = typeof sub.loudness === 'number' ? sub.loudness : 3;
  const digest = sub.digest === 'hourly' || sub.digest === 'daily' ? sub.digest : 'off';
  const tokenPlaceholder = sub.token_set ? 'token ' + (sub.token_hint || '') : 'no token';
  const opt = (v, label) => '<option value="' + v + '"' + (digest === v ? ' selected' : '') + '>' + label + '</option>';
  return (
    '<fieldset class="sub">' +
    '<button type="button" class="sub-head" aria-expanded="false">' +
    '<canvas class="face identicon head-face" width="32" height="32"></canvas>' +
    '<img class="face head-avatar" alt="" hidden>' +
    '<span class="name">' + escapeHtml(rowHeadName(sub)) + '</span>' +
    '<span class="level">' + escapeHtml(levelText(sub)) + '</span>' +
    '<span class="chev" aria-hidden="true">\u25b8</span></button>' +
    '<div class="sub-edit" hidden>' +
    '<div class="row"><canvas class="face identicon edit-face" width="32" height="32"></canvas>' +
    '<img class="face edit-avatar" alt="" hidden><button type="button" class="about-btn">About</button></div>' +
    '<div class="about" hidden>Loading\u2026</div>' +
    '<div class="row"><label class="field">topic_id<input type="text" class="topic-id" placeholder="t_\u2026" value="' +
    escapeHtml(sub.topic_id || '') + '"></label><button type="button" class="copy-id">Copy ID</button></div>' +
    '<p>publisher alias: <span class="pub-alias">\u2026</span></p>' +
    '<label class="field">local alias (optional override)<input type="text" class="local-alias" ' +
    'placeholder="leave empty to use publisher alias" value="' + escapeHtml(sub.local_alias || '') + '"></label>' +
    '<label class="field">token (empty = public topic, or keep previous; else vyr_sk_ / vyr_pk_)' +
    '<input type="password" class="token" autocomplete="off" placeholder="' + escapeHtml(tokenPlaceholder) +
    '"></label>' +
    '<label class="row"><input type="checkbox" class="muted"' + (sub.muted ? ' checked' : '') +
    '> mute notifications</label>' +
    '<label class="row"><input type="checkbox" class="hidden-box"' + (sub.hidden ? ' checked' : '') +
    '> hide from inbox</label>' +
    '<label class="field">loudness <span class="loud-value">' + loud + '</span>' +
    '<input type="range" class="loudness" min="0" max="5" step="1" value="' + loud + '">' +
    '<span>(0 mute \u00b7 1\u20132 silent \u00b7 3 normal \u00b7 4 attention once \u00b7 5 until opened)</span></label>' +
    '<label class="field">digest<select class="digest">' +
    opt('off', 'off (banner each envelope)') +
    opt('hourly', 'hourly (one banner per UTC hour)') +
    opt('daily', 'daily (one banner per UTC day)') +
    '</select></label>' +
    '<p class="hint">Envelopes still appear in the inbox immediately. Digest only rolls up the OS banner.</p>' +
    '<button type="button" class="remove">Remove</button>' +
    '</div></fieldset>'
  );
}

function setRowOpen(row, open) {
  const head = row.querySelector('.sub-head');
  row.querySelector('.sub-edit').hidden = !open;
  head.setAttribute('aria-expanded', open ? 'true' : 'false');
  head.querySelector('.chev').textContent = open ? '\u25be' : '\u25b8';
}

function flashButton(button, text, ms) {
  const label = button.dataset.label || button.textContent;
  button.dataset.label = label;
  button.textContent = text;
  setTimeout(() => {
    button.textContent = label;
  }, ms);
}

function copyToClipboard(text) {
  return copyText(text);
}

function showFaces(row, avatar) {
  row.querySelectorAll('img.head-avatar, img.edit-avatar').forEach((img) => {
    if (avatar) img.src = avatar;
    img.hidden = !avatar;
  });
  row.querySelectorAll('canvas.identicon').forEach((c) => {
    c.hidden = !!avatar;
  });
}

// Paints the row's pictures and publisher alias from its topic's soul; answers the soul (or
// null on failure or for an empty id).
function fillSoul(row) {
  const id = row.querySelector('input.topic-id').value.trim();
  row.querySelectorAll('canvas.identicon').forEach((c) => {
    paintIdenticon(c, id);
  });
  showFaces(row, '');
  const alias = row.querySelector('.pub-alias');
  alias.textContent = '\u2026';
  if (id === '' || !prefsApi) return Promise.resolve(null);
  return prefsApi
    .invoke('get_soul', { topicId: id })
    .then((soul) => {
      soul = soul || {};
      alias.textContent = soul.alias || '(none)';
      const local = row.querySelector('input.local-alias');
      if (soul.alias) local.placeholder = soul.alias + ' (publisher)';
      const avatar = typeof soul.avatar_url === 'string' ? soul.avatar_url.trim() : '';
      if (avatar) showFaces(row, avatar);
      if (local.value === '') row.querySelector('.sub-head .name').textContent = soul.alias || id;
      return soul;
    })
    .catch(() => {
      alias.textContent = '\u2014';
      return null;
    });
}

function aboutHtml(soul, id) {
  const lines = [];
  lines.push('<p><b>' + escapeHtml(soul.label || id) + '</b> \u00b7 ' + escapeHtml(soul.visibility || '') + '</p>');
  lines.push('<p>publisher alias: <code>' + escapeHtml(soul.alias || '(none)') + '</code></p>');
  lines.push(
    soul.description_html
      ? '<div class="soul-md">' + soul.description_html + '</div>'
      : '<p>No description (cold topic).</p>'
  );
  if (soul.homepage) lines.push('<p>' + linkHtml(soul.homepage, soul.homepage) + '</p>');
  for (const s of Array.isArray(soul.socials) ? soul.socials : []) {
    lines.push('<p>' + escapeHtml(s.provider || '') + ' ' + linkHtml(s.url, '@' + (s.handle || '')) + '</p>');
  }
  for (const s of Array.isArray(soul.samples) ? soul.samples : []) {
    lines.push('<p><b>' + escapeHtml(s.title || '') + '</b> \u2014 ' + escapeHtml(s.preview || '') + '</p>');
  }
  return lines.join('');
}

function toggleAbout(row) {
  const box = row.querySelector('.about');
  if (!box.hidden) {
    box.hidden = true;
    return;
  }
  box.hidden = false;
  const id = row.querySelector('input.topic-id').value.trim();
  if (id === '') {
    box.textContent = 'Paste a topic id first.';
    return;
  }
  box.textContent = 'Loading\u2026';
  fillSoul(row).then((soul) => {
    try {
      if (!soul) box.textContent = 'Could not load soul.';
      else box.innerHTML = aboutHtml(soul, id);
    } catch (e) {
      box.textContent = String(e);
    }
  });
}

function bindRow(row) {
  row.querySelector('.sub-head').addEventListener('click', () => setRowOpen(row, row.querySelector('.sub-edit').hidden));
  row.querySelector('.about-btn').addEventListener('click', () => toggleAbout(row));
  row.querySelector('.copy-id').addEventListener('click', (e) => {
    const button = e.currentTarget;
    copyToClipboard(row.querySelector('input.topic-id').value.trim()).then(
      () => flashButton(button, 'Copied', 1200),
      () => flashButton(button, 'Copy failed', 1500)
    );
  });
  row.querySelector('input.topic-id').addEventListener('change', () => {
    updateTopicsSummary();
    fillSoul(row);
  });
  const slider = row.querySelector('input.loudness');
  slider.addEventListener('input', () => {
    row.querySelector('.loud-value').textContent = slider.value;
  });
  row.querySelector('.remove').addEventListener('click', () => {
    row.remove();
    updateTopicsSummary();
  });
  fillSoul(row);
}

function renderRows(subs, openFirst) {
  const list = pEl('subs');
  if (!list) return;
  list.innerHTML = subs.map(subRowHtml).join('');
  list.querySelectorAll('.sub').forEach(bindRow);
  if (openFirst) {
    const first = list.querySelector('.sub');
    if (first) setRowOpen(first, true);
  }
  updateTopicsSummary();
}

function rowsFromConfig(cfg) {
  const subs = Array.isArray(cfg.subscriptions) ? cfg.subscriptions : [];
  if (subs.length > 0) return { rows: subs, open: false };
  return {
    rows: [{ topic_id: cfg.topic_id || '', token_set: !!cfg.token_set, token_hint: cfg.token_hint || '' }],
    open: true,
  };
}

function collectRows() {
  return Array.from(document.querySelectorAll('#subs .sub')).map((row) => ({
    topicId: row.querySelector('input.topic-id').value.trim(),
    localAlias: row.querySelector('input.local-alias').value.trim(),
    muted: row.querySelector('input.muted').checked,
    hidden: row.querySelector('input.hidden-box').checked,
    loudness: Number(row.querySelector('input.loudness').value),
    digest: row.querySelector('select.digest').value || 'off',
    token: row.querySelector('input.token').value,
  }));
}

// The inbox views read the followed topics from the shared `subsCache` (inbox.js): a saved
// change reaches the list's marks and the inspector at once, not at the next start.
function shareSubscriptions(cfg) {
  if (!cfg || !Array.isArray(cfg.subscriptions)) return;
  VyrInbox.subsCache = cfg.subscriptions;
  VyrInbox.renderList(VyrInbox.lastEnvelopes);
}

// Builds the rows from a settings view and remembers which settings they stand for.
function paintRows(cfg, openFirst) {
  const { rows, open } = rowsFromConfig(cfg);
  renderRows(rows, openFirst === undefined ? open : openFirst && open);
  prefsGeneration = typeof cfg.settings_generation === 'string' ? cfg.settings_generation : null;
  prefsBaseline = collectRows();
  paintSummaries(cfg);
  shareSubscriptions(cfg);
}

// What the user changed in the rows since they were built, in words, for a save that was refused.
function describeEdits(before, after, cfg) {
  const byId = (rows) => new Map(rows.filter((r) => r.topicId !== '').map((r) => [r.topicId, r]));
  const old = byId(before);
  const cur = byId(after);
  const out = [];
  for (const [id, r] of cur) {
    const o = old.get(id);
    if (!o) {
      out.push('add ' + id);
      continue;
    }
    const changed = [];
    if (o.localAlias !== r.localAlias) changed.push('alias "' + r.localAlias + '"');
    if (o.muted !== r.muted) changed.push(r.muted ? 'mute' : 'unmute');
    if (o.hidden !== r.hidden) changed.push(r.hidden ? 'hide' : 'show');
    if (o.loudness !== r.loudness) changed.push('loudness ' + r.loudness);
    if (o.digest !== r.digest) changed.push('digest ' + r.digest);
    if (r.token !== '') changed.push('new token');
    if (changed.length > 0) out.push(id + ': ' + changed.join(', '));
  }
  for (const id of old.keys()) if (!cur.has(id)) out.push('remove ' + id);
  if (cfg && pEl('dnd').checked !== (cfg.dnd === true)) out.push('do not disturb ' + (pEl('dnd').checked ? 'on' : 'off'));
  return out;
}

function sameRows(subs, rows) {
  const saved = subs.map((s) => [s.topic_id, s.local_alias, s.muted, s.hidden, s.loudness, s.digest].join('\u0000'));
  const shown = rows
    .filter((r) => r.topicId !== '')
    .map((r) => [r.topicId, r.localAlias, r.muted, r.hidden, Math.min(r.loudness, 5), r.digest].join('\u0000'));
  return saved.length === shown.length && saved.every((v, i) => v === shown[i]);
}

// ---- load and paint ----

function fillSwitches(cfg) {
  const box = (id, on) => {
    const el = pEl(id);
    if (el) el.checked = on;
  };
  pEl('http_base').value = cfg.http_base || '';
  pEl('ws_base').value = cfg.ws_base || '';
  box('group_by_run', cfg.group_by_run === true);
  box('dnd', cfg.dnd === true);
  box('preview_on_lock', cfg.preview_on_lock === true);
  box('keep_unfollowed', cfg.keep_unfollowed === true);
  box('diagnostics', cfg.diagnostics !== false);
}

function load() {
  if (!prefsApi) {
    prefsMsg('Preferences work only inside the Vyr app.', 'err');
    return Promise.resolve();
  }
  return prefsApi
    .invoke('get_config', {})
    .then((cfg) => {
      cfg = cfg || {};
      prefsLastConfig = cfg;
      fillSwitches(cfg);
      paintAccount(cfg);
      const version = pEl('app-version');
      if (version) version.textContent = cfg.app_version ? 'Vyr ' + cfg.app_version : '';
      paintRows(cfg);
    })
    .catch(() => {
      // The page stays unfilled.
    });
}

// The answer of a sign-in or sign-out: what its message line says, with the changes of the
// session left that were dropped (the answer's notice) told as a failure.
function accountMsg(done, answer) {
  const notice = answer && typeof answer.notice === 'string' ? answer.notice : '';
  if (notice) prefsMsg(done + ' ' + notice + '.', 'err');
  else prefsMsg(done, 'ok');
}

// A sign-in brings the account's follows and switches: every row and switch is built again
// from the new settings, so that a later save cannot send the list from before.
function afterSignIn(cfg) {
  prefsLastConfig = cfg || prefsLastConfig;
  // The answer may be the settings view or nothing: read the settings again to paint.
  return prefsApi.invoke('get_config', {}).then((fresh) => {
    prefsLastConfig = fresh || prefsLastConfig || {};
    fillSwitches(prefsLastConfig);
    paintAccount(prefsLastConfig);
    paintRows(prefsLastConfig, false);
    accountMsg('Signed in.', cfg);
  });
}

// The account can change without the page asking: a session the keyring kept is taken up once
// the keyring is unlocked ("vyr-account", with the settings view). The view shown follows it; the
// rows and fields only when the user has not edited them (a save would name the old settings and
// be refused anyway).
function onAccountChanged(e) {
  const cfg = e && e.payload && typeof e.payload === 'object' ? e.payload : null;
  const view = pEl('view-prefs');
  if (!cfg || !view || view.hidden || prefsLastConfig === null) return;
  const edited =
    JSON.stringify(collectRows()) !== JSON.stringify(prefsBaseline) ||
    pEl('http_base').value !== (prefsLastConfig.http_base || '') ||
    pEl('ws_base').value !== (prefsLastConfig.ws_base || '');
  prefsLastConfig = cfg;
  paintAccount(cfg);
  if (edited) return;
  fillSwitches(cfg);
  paintRows(cfg, false);
}

// ---- controls ----

function onGoogleSignIn() {
  const button = pEl('google-signin');
  const cancel = pEl('google-cancel');
  button.disabled = true;
  if (cancel) cancel.hidden = false;
  pEl('account-status').textContent = 'Opening Google in your browser\u2026 finish sign-in there, then return here.';
  prefsMsg('Waiting for Google in the browser\u2026', 'working');
  prefsApi
    .invoke('google_signin', {})
    .then((cfg) => {
      if (cancel) cancel.hidden = true;
      return afterSignIn(cfg);
    })
    .catch((e) => {
      button.disabled = false;
      if (cancel) cancel.hidden = true;
      pEl('account-status').textContent = SIGNED_OUT_STATUS;
      prefsErr(e);
    });
}

// Ends the wait for the browser; the sign-in's own answer then reports the cancel.
function onGoogleCancel() {
  prefsApi.invoke('google_signin_cancel', {}).catch(prefsErr);
}

function onMagicRequest() {
  const email = pEl('magic-email').value.trim();
  if (!email.includes('@')) {
    prefsMsg('Enter an email address.', 'err');
    return;
  }
  prefsMsg('Asking the server to send a link\u2026', 'working');
  prefsApi
    .invoke('magic_link_request', { email })
    .then(() => prefsMsg('If that address has an account, a sign-in link is on its way. It expires in 15 minutes.', 'ok'))
    .catch(prefsErr);
}

function onMagicComplete() {
  const field = pEl('magic-paste');
  const link = field.value.trim();
  if (link === '') {
    prefsMsg('Paste the link or the ml_\u2026 token.', 'err');
    return;
  }
  prefsMsg('Finishing sign-in\u2026', 'working');
  prefsApi
    .invoke('magic_link_complete', { link })
    .then((cfg) => {
      field.value = '';
      return afterSignIn(cfg);
    })
    .catch(prefsErr);
}

function onSessionSignIn() {
  const field = pEl('session-paste');
  const session = field.value.trim();
  if (session === '') {
    prefsMsg('Paste an vyr_sess_\u2026 session.', 'err');
    return;
  }
  prefsMsg('Checking the session\u2026', 'working');
  prefsApi
    .invoke('sign_in_with_session', { session })
    .then((cfg) => {
      field.value = '';
      return afterSignIn(cfg);
    })
    .catch(prefsErr);
}

// The text arrives after the click's user activation has lapsed, and WebKit refuses a later
// plain write; a clipboard item built during the click may take its text from a promise.
function copyWhenReady(textPromise) {
  if (navigator.clipboard && navigator.clipboard.write && typeof ClipboardItem === 'function') {
    const blob = textPromise.then((t) => new Blob([t], { type: 'text/plain' }));
    return navigator.clipboard.write([new ClipboardItem({ 'text/plain': blob })]);
  }
  return textPromise.then(copyToClipboard);
}

function onCopySession(e) {
  const button = e.currentTarget;
  const session = prefsApi.invoke('peek_session', {}).then((s) => String(s));
  session.catch(() => {});
  copyWhenReady(session).then(
    () => flashButton(button, 'Copied', 1200),
    // The command's own error ("not signed in") says more than the clipboard's.
    (e) => session.then(() => prefsErr(e), prefsErr)
  );
}

function onSyncNow() {
  prefsMsg('Syncing subscriptions\u2026', 'working');
  prefsApi
    .invoke('sync_subscriptions', {})
    .then((cfg) => {
      cfg = cfg || {};
      prefsLastConfig = cfg;
      fillSwitches(cfg);
      paintAccount(cfg, 'sync');
      paintRows(cfg, false);
      prefsMsg('Subscriptions synced.', 'ok');
    })
    .catch((e) => {
      if (String(e).trim() === 'follow_limit') {
        pEl('account-status').textContent = 'Follow limit reached. Remove a topic, then Sync now.';
      }
      prefsErr(e);
    });
}

function onSignOut() {
  let answer = null;
  prefsApi
    .invoke('google_signout', {})
    .then((a) => {
      answer = a;
      return prefsApi.invoke('get_config', {});
    })
    .then((cfg) => {
      prefsLastConfig = cfg || {};
      paintAccount(prefsLastConfig);
      accountMsg('Signed out.', answer);
    })
    .catch(prefsErr);
}

function onSwitch(id, command, key, okOn, okOff) {
  const box = pEl(id);
  box.addEventListener('change', () => {
    const on = box.checked;
    prefsApi
      .invoke(command, { [key]: on })
      .then((cfg) => {
        shareSubscriptions(cfg);
        prefsMsg(on ? okOn : okOff, 'ok');
      })
      .catch(prefsErr);
  });
}

// The settings changed since the rows were built (a sign-in, a sync, a flag set from the inbox):
// nothing was saved. The rows are built again from the settings and the message line keeps what
// the user had changed, to redo on the new list.
function reloadAfterStaleSave(rows) {
  const edits = describeEdits(prefsBaseline, rows, prefsLastConfig);
  return prefsApi.invoke('get_config', {}).then((cfg) => {
    prefsLastConfig = cfg || {};
    fillSwitches(prefsLastConfig);
    paintRows(prefsLastConfig, false);
    prefsMsg(
      'Not saved: the followed topics changed elsewhere, so the list was reloaded. ' +
        (edits.length > 0 ? 'Redo your edits: ' + edits.join('; ') + '.' : 'Check it and save again.'),
      'err'
    );
  });
}

function onSave() {
  prefsMsg('Saving\u2026', 'working');
  const rows = collectRows();
  const args = {
    httpBase: pEl('http_base').value.trim(),
    wsBase: pEl('ws_base').value.trim(),
    dnd: pEl('dnd').checked,
    subscriptions: rows,
  };
  if (prefsGeneration !== null) args.generation = prefsGeneration;
  prefsApi
    .invoke('save_subscriptions', args)
    .then((cfg) => {
      cfg = cfg || {};
      prefsLastConfig = cfg;
      const subs = Array.isArray(cfg.subscriptions) ? cfg.subscriptions : [];
      paintRows(cfg, false);
      prefsMsg('Saved ' + subs.length + ' topic(s). Reconnecting\u2026', 'ok');
    })
    .catch((e) => {
      if (prefsErrText(e).startsWith('settings_changed')) {
        reloadAfterStaleSave(rows).catch(prefsErr);
        return;
      }
      prefsErr(e);
      // Some failures come after the rows were saved here (the account refused them): the page
      // then stands for the saved settings, and the inbox views follow them.
      prefsApi
        .invoke('get_config', {})
        .then((cfg) => {
          if (!cfg || !Array.isArray(cfg.subscriptions) || !sameRows(cfg.subscriptions, collectRows())) return;
          prefsLastConfig = cfg;
          prefsGeneration = typeof cfg.settings_generation === 'string' ? cfg.settings_generation : null;
          prefsBaseline = collectRows();
          shareSubscriptions(cfg);
        })
        .catch(() => {});
    });
}

function prefsBoot() {
  const view = pEl('view-prefs');
  if (!view) return;
  const style = document.createElement('style');
  style.id = 'prefs-style';
  style.textContent = PREFS_STYLE;
  document.head.appendChild(style);
  paintCategories();
  // The user's next action (a button other than a disclosure) ends a failure message; the
  // action's own message follows. Typing does not: the message may list the edits to redo.
  view.addEventListener(
    'click',
    (e) => {
      const b = e.target && e.target.closest ? e.target.closest('button') : null;
      if (b && !b.matches('.cat-head, .sub-head, .about-btn')) prefsClearError();
    },
    true
  );
  view.querySelectorAll('.cat-head').forEach((head) => {
    head.addEventListener('click', () => {
      const key = head.dataset.cat;
      if (prefsOpen.has(key)) prefsOpen.delete(key);
      else prefsOpen.add(key);
      paintCategories();
    });
  });
  if (!prefsApi) return;
  pEl('google-signin').addEventListener('click', onGoogleSignIn);
  if (pEl('google-cancel')) pEl('google-cancel').addEventListener('click', onGoogleCancel);
  pEl('google-signout').addEventListener('click', onSignOut);
  pEl('sync-now').addEventListener('click', onSyncNow);
  pEl('copy-session').addEventListener('click', onCopySession);
  pEl('magic-request').addEventListener('click', onMagicRequest);
  pEl('magic-complete').addEventListener('click', onMagicComplete);
  pEl('session-signin').addEventListener('click', onSessionSignIn);
  prefsApi.listen('vyr-account', onAccountChanged);
  pEl('add').addEventListener('click', () => {
    const list = pEl('subs');
    list.insertAdjacentHTML('beforeend', subRowHtml({}));
    const row = list.lastElementChild;
    bindRow(row);
    setRowOpen(row, true);
    updateTopicsSummary();
  });
  pEl('save-all').addEventListener('click', onSave);
  pEl('group_by_run').addEventListener('change', () => {
    const on = pEl('group_by_run').checked;
    prefsApi
      .invoke('set_group_by_run', { groupByRun: on })
      .then((cfg) => {
        if (cfg && typeof cfg.group_by_run === 'boolean') VyrInbox.groupByRun = cfg.group_by_run;
        shareSubscriptions(cfg);
        prefsMsg('Grouping updated.', 'ok');
      })
      .catch(prefsErr);
  });
  onSwitch('preview_on_lock', 'set_preview_on_lock', 'previewOnLock', 'Lock-screen preview updated.',
    'Lock-screen preview updated.');
  onSwitch('keep_unfollowed', 'set_keep_unfollowed', 'keepUnfollowed', 'Unfollowed topics keep their messages.',
    'Unfollowed topics are scrubbed from this computer.');
  onSwitch('diagnostics', 'set_diagnostics', 'diagnostics', 'Diagnostics on. Anonymous health and performance data only.',
    'Diagnostics off. Nothing is collected or sent.');
  prefsBound = true;
}

// What the other scripts use of this one.
window.VyrPrefs = Object.freeze({ load, copyWhenReady });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', prefsBoot);
})();
