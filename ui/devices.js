// The account's signed-in sessions in the preferences view's ACCOUNT section, each with an
// inline sign-out (not for this session, which the account's own sign-out ends). The rows come
// ordered and worded from the core; this script only renders them and runs the confirmation.
// Its names stay its own (the function around the file; the body is not indented for it): the
// other scripts use what window.VyrDevices, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml }, { ownerMsg }] = uiNeeds('devices.js', 'VyrInbox', 'VyrOwner');

const devicesHost = window.vyr || null;

let devicesView = null;
let devicesConfirmId = '';
let devicesSeq = 0;

const DEVICES_STYLE = `
#devices-panel .device-row { display: flex; align-items: flex-start; gap: 10px; padding: 6px 0;
  border-bottom: 1px solid var(--line); }
#devices-panel .device-row.confirming { background: rgba(255, 107, 122, 0.08); }
#devices-panel .device-main { flex: 1; min-width: 0; }
#devices-panel .device-title { font-weight: 600; }
#devices-panel .device-ver, #devices-panel .device-meta, #devices-panel .device-ua { font-size: 12px; color: var(--muted); }
#devices-panel .device-ua { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
#devices-panel .device-current { font-size: 11px; color: var(--ok); border: 1px solid var(--ok); border-radius: 9px; padding: 0 6px; }
#devices-panel .device-confirm { display: flex; flex-wrap: wrap; align-items: center; gap: 6px; }
`;

function devicesEl(id) {
  return document.getElementById(id);
}

function devicesReport(text, ok) {
  ownerMsg(text, ok);
}

function deviceRowHTML(row, confirmBody) {
  const r = row || {};
  const id = typeof r.id === 'string' ? r.id : '';
  const current = r.current === true;
  const confirming = !current && id !== '' && id === devicesConfirmId;
  let html = '<div class="device-row' + (confirming ? ' confirming' : '') + '" data-id="' + escapeHtml(id) + '">' +
    '<div class="device-main"><div><span class="device-title">' + escapeHtml(r.title || '') + '</span>';
  if (r.version) html += ' <span class="device-ver">' + escapeHtml(r.version) + '</span>';
  if (current) html += ' <span class="device-current">this device</span>';
  html += '</div>';
  if (r.activity) html += '<div class="device-meta">' + escapeHtml(r.activity) + '</div>';
  if (r.user_agent) {
    html += '<div class="device-ua" title="' + escapeHtml(r.user_agent) + '">' + escapeHtml(r.user_agent) + '</div>';
  }
  html += '</div>';
  if (!current) {
    if (confirming) {
      html += '<div class="device-confirm"><span>' + escapeHtml(r.confirm || '') + ' ' + escapeHtml(confirmBody || '') +
        '</span><button type="button" class="secondary danger" data-dev="confirm" data-id="' + escapeHtml(id) +
        '">Sign out</button><button type="button" class="secondary" data-dev="cancel">Cancel</button></div>';
    } else {
      html += '<button type="button" class="secondary danger" data-dev="ask" data-id="' + escapeHtml(id) +
        '">Sign out</button>';
    }
  }
  return html + '</div>';
}

function devicesBodyHTML(view) {
  const refresh = '<div class="row"><button type="button" class="secondary" data-dev="refresh">Refresh</button></div>';
  if (!view) return '<p class="hint">Loading\u2026</p>';
  if (view.state === 'failed') {
    return '<p class="hint err">Couldn\'t load devices: ' + escapeHtml(view.message || '') + '</p>' + refresh;
  }
  const rows = Array.isArray(view.rows) ? view.rows : [];
  if (rows.length === 0) return '<p class="hint">No signed-in devices.</p>' + refresh;
  return rows.map((r) => deviceRowHTML(r, view.confirm_body)).join('') + refresh;
}

function paintDevices() {
  const panel = devicesEl('devices-panel');
  const body = devicesEl('devices-body');
  if (!panel || !body) return;
  if (devicesView && devicesView.state === 'unsupported') {
    panel.hidden = true;
    body.innerHTML = '';
    return;
  }
  panel.hidden = false;
  body.innerHTML = devicesBodyHTML(devicesView);
}

function loadDevices() {
  if (!devicesHost || !devicesEl('devices-panel')) return Promise.resolve();
  const seq = ++devicesSeq;
  devicesConfirmId = '';
  return devicesHost
    .invoke('owner_list_devices', {})
    .then(
      (v) => (v && typeof v === 'object' ? v : { state: 'failed', message: 'no answer' }),
      (e) => ({ state: 'failed', message: String(e && e.message ? e.message : e) })
    )
    .then((view) => {
      if (seq !== devicesSeq) return; // a later load or a sign-out came meanwhile
      devicesView = view;
      paintDevices();
    });
}

function hideDevices() {
  devicesSeq++;
  devicesView = null;
  devicesConfirmId = '';
  const panel = devicesEl('devices-panel');
  const body = devicesEl('devices-body');
  if (panel) panel.hidden = true;
  if (body) body.innerHTML = '';
}

function onDevicesClick(ev) {
  const b = ev.target.closest('button[data-dev]');
  if (!b || b.disabled) return;
  switch (b.dataset.dev) {
  case 'ask':
    devicesConfirmId = b.dataset.id || '';
    paintDevices();
    break;
  case 'cancel':
    devicesConfirmId = '';
    paintDevices();
    break;
  case 'confirm':
    b.disabled = true;
    devicesHost
      .invoke('owner_revoke_device', { sessionId: b.dataset.id || '' })
      .then(
        () => devicesReport('Device signed out.', true),
        (e) => devicesReport(String(e && e.message ? e.message : e), false)
      )
      .then(() => loadDevices());
    break;
  case 'refresh':
    loadDevices();
    break;
  default:
    break;
  }
}

function devicesBoot() {
  const body = devicesEl('devices-body');
  if (!devicesEl('devices-panel') || !body) return;
  const style = document.createElement('style');
  style.id = 'devices-style';
  style.textContent = DEVICES_STYLE;
  document.head.appendChild(style);
  body.addEventListener('click', onDevicesClick);
}

// What the other scripts use of this one.
window.VyrDevices = Object.freeze({ loadDevices, hideDevices });

// The real-window tests (tests/gui) use these names on the page's global object, as they did when
// every script shared one scope: they stay there under the same names.
Object.assign(window, { loadDevices, hideDevices });
Object.defineProperty(window, 'devicesView', { get: () => devicesView, set: (v) => (devicesView = v) });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', devicesBoot);
})();
