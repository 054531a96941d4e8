// The UI shell: destinations, keyboard shortcuts, the unread badge, the inbox header and the
// inspector switch. Its names stay its own (the function around the file; the body is not
// indented for it): the other scripts use what window.VyrShell, at the end, offers them, and it
// uses what the view scripts offer.
(function () {
'use strict';

const [{ flash, clearFlash, setAttr }] = uiNeeds('shell.js', 'VyrInbox');

const shellHost = window.vyr || null;

const RAIL_VIEWS = {
  inbox: 'view-inbox',
  topics: 'view-topics',
  activity: 'view-activity',
  billing: 'view-billing',
  preferences: 'view-prefs',
};

// [header title, document title]
const RAIL_TITLES = {
  inbox: ['Vyr', 'Vyr'],
  topics: ['Topics you own', 'Vyr \u2014 Topics you own'],
  activity: ['Activity', 'Vyr \u2014 Activity'],
  billing: ['Billing', 'Vyr \u2014 Billing'],
  preferences: ['Preferences', 'Vyr preferences'],
};

let shellCurrent = null;
let shellStateSeen = false;

function shellEl(id) {
  return document.getElementById(id);
}

function shellStorageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function shellStorageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (e) {
    // The setting then does not persist.
  }
}

function shellHint(text, ok) {
  flash(text, ok);
}

// A view's load: its failure is logged and the destination is shown all the same.
function shellCall(load) {
  try {
    load();
  } catch (e) {
    console.error(e);
  }
}

function showDestination(name) {
  if (!Object.prototype.hasOwnProperty.call(RAIL_VIEWS, name)) return;
  const changed = shellCurrent !== name;
  for (const dest of Object.keys(RAIL_VIEWS)) {
    const view = shellEl(RAIL_VIEWS[dest]);
    if (!view) continue;
    const shown = dest === name;
    view.hidden = !shown;
    view.setAttribute('aria-hidden', shown ? 'false' : 'true');
  }
  document.querySelectorAll('#rail .rail-row').forEach((b) => {
    if (b.dataset.dest === name) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  });
  const title = shellEl('title');
  if (title) title.textContent = RAIL_TITLES[name][0];
  document.title = RAIL_TITLES[name][1];
  const back = shellEl('nav-back');
  if (back) back.hidden = name === 'inbox';
  const prefs = shellEl('nav-prefs');
  if (prefs) prefs.hidden = true;
  shellCurrent = name;
  if (changed) {
    clearFlash();
    if (name === 'preferences') shellCall(() => VyrPrefs.load());
    else if (name === 'topics') shellCall(() => VyrOwner.loadOwner());
    else if (name === 'activity') shellCall(() => VyrActivity.loadActivity());
    else if (name === 'billing') shellCall(() => VyrBilling.loadBilling());
  }
  if (title) title.focus();
}

function showInbox() {
  showDestination('inbox');
}

function showPrefs() {
  showDestination('preferences');
}

function shellUnreadCount(list) {
  return (Array.isArray(list) ? list : []).filter((row) => row && row.unread === true).length;
}

// The badge and the counts are painted on every state event; only what changed is written
// (setAttr is the inbox script's).
function shellSet(el, text, hidden) {
  if (el.textContent !== text) el.textContent = text;
  if (el.hidden !== hidden) el.hidden = hidden;
}

function paintUnread(list) {
  const badge = shellEl('unread-badge');
  const button = shellEl('rail-inbox');
  if (!badge || !button) return;
  const n = shellUnreadCount(list);
  shellSet(badge, n === 0 ? '' : n > 99 ? '99+' : String(n), n === 0);
  setAttr(button, 'aria-label', n === 0 ? 'Inbox' : 'Inbox, ' + n + ' unread');
}

function shellGroupByRun() {
  return VyrInbox.groupByRun === true;
}

function paintInboxHeader(list) {
  const count = shellEl('inbox-count');
  const unread = shellEl('inbox-unread');
  const seg = shellEl('order-seg');
  if (!count || !unread || !seg) return;
  const rows = Array.isArray(list) ? list : [];
  shellSet(count, String(rows.length), count.hidden);
  const n = shellUnreadCount(rows);
  shellSet(unread, n > 0 ? n + ' unread' : '', n === 0);
  const byRun = shellGroupByRun();
  seg.querySelectorAll('button[data-order]').forEach((b) => {
    const pressed = (b.dataset.order === 'run') === byRun;
    setAttr(b, 'aria-pressed', pressed ? 'true' : 'false');
  });
}

function shellApplyInspector(dock) {
  const off = dock === 'off';
  const inspector = shellEl('inspector');
  const layout = shellEl('view-inbox');
  const toggle = shellEl('inspector-toggle');
  if (inspector) inspector.hidden = off;
  if (layout) layout.classList.toggle('with-inspector', !off);
  if (toggle) {
    toggle.setAttribute('aria-pressed', off ? 'false' : 'true');
    toggle.title = off ? 'Show inspector' : 'Hide inspector';
  }
}

function toggleInspector() {
  const next = shellStorageGet('inspectorDock') === 'off' ? 'right' : 'off';
  shellStorageSet('inspectorDock', next);
  shellApplyInspector(next);
}

function shellApplyRailLabels() {
  const rail = shellEl('rail');
  if (rail) rail.classList.toggle('labels', shellStorageGet('railLabels') === 'iconsLabels');
}

function shellBillingShown() {
  const b = shellEl('rail-billing');
  return !!b && !b.hidden;
}

function shellOnKey(e) {
  if (!e.ctrlKey && !e.metaKey) return;
  if (e.altKey) {
    if (e.key === 'i' || e.key === 'I') {
      e.preventDefault();
      toggleInspector();
    }
    return;
  }
  let dest = null;
  if (e.key === '1') dest = 'inbox';
  else if (e.key === '2') dest = 'topics';
  else if (e.key === '3') dest = 'activity';
  else if (e.key === '4' && shellBillingShown()) dest = 'billing';
  else if (e.key === ',') dest = 'preferences';
  if (!dest) return;
  e.preventDefault();
  showDestination(dest);
}

function shellOnOrder(e) {
  const wanted = e.currentTarget.dataset.order === 'run';
  if (wanted === shellGroupByRun()) return;
  if (!shellHost) return;
  shellHost
    .invoke('set_group_by_run', { groupByRun: wanted })
    .then((view) => {
      if (view && typeof view.group_by_run === 'boolean') VyrInbox.groupByRun = view.group_by_run;
    })
    .catch((err) => shellHint(String(err), false));
}

function shellOnRefresh() {
  const button = shellEl('refresh');
  if (!button || !shellHost) return;
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Refreshing\u2026';
  shellHost
    .invoke('refresh_inbox', {})
    .then(() => shellHint('Refreshed.', true))
    .catch((err) => shellHint(String(err), false))
    .finally(() => {
      button.disabled = false;
      button.textContent = label;
    });
}

function shellEnvelopes(payload) {
  if (Array.isArray(payload)) return payload;
  if (payload && Array.isArray(payload.envelopes)) return payload.envelopes;
  return [];
}

function shellBoot() {
  shellApplyRailLabels();
  shellApplyInspector(shellStorageGet('inspectorDock'));

  document.querySelectorAll('#rail .rail-row').forEach((b) => {
    b.addEventListener('click', () => showDestination(b.dataset.dest));
  });
  const navPrefs = shellEl('nav-prefs');
  if (navPrefs) navPrefs.addEventListener('click', showPrefs);
  const navBack = shellEl('nav-back');
  if (navBack) navBack.addEventListener('click', showInbox);
  const toggle = shellEl('inspector-toggle');
  if (toggle) toggle.addEventListener('click', toggleInspector);
  document.querySelectorAll('#order-seg button[data-order]').forEach((b) => {
    b.addEventListener('click', shellOnOrder);
  });
  const refresh = shellEl('refresh');
  if (refresh) refresh.addEventListener('click', shellOnRefresh);
  document.addEventListener('keydown', shellOnKey);

  if (location.hash === '#prefs') showPrefs();
  else showInbox();

  if (!shellHost) return;
  shellHost.listen('vyr-state', (e) => {
    shellStateSeen = true;
    const list = shellEnvelopes(e.payload);
    paintUnread(list);
    paintInboxHeader(list);
  });
  shellHost.listen('vyr-show-prefs', () => showPrefs());
  shellHost.listen('vyr-show-inbox', () => showInbox());
  shellHost.listen('vyr-open', () => showInbox());
  shellHost
    .invoke('list_envelopes', {})
    .then((list) => {
      if (shellStateSeen) return;
      const rows = shellEnvelopes(list);
      paintUnread(rows);
      paintInboxHeader(rows);
    })
    .catch(() => {
      // The inbox view reports its own failures.
    });
}

// What the other scripts use of this one.
window.VyrShell = Object.freeze({ paintUnread, paintInboxHeader, showInbox });

// The real-window tests (tests/gui) call these names on the page's global object, as they did
// when every script shared one scope: they stay there under the same names.
Object.assign(window, { showDestination, showInbox, paintUnread, paintInboxHeader });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', shellBoot);
})();
