// The Activity view: the connection line, the API host, and the other clients signed in to the
// account. Uses statusLabel and escapeHtml of inbox.js. Its names stay its own (the function
// around the file; the body is not indented for it): the other scripts use what
// window.VyrActivity, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml, statusLabel }] = uiNeeds('activity.js', 'VyrInbox');

const activityHost = window.vyr || null;

function activityEl(id) {
  return document.getElementById(id);
}

function activitySetConnection(status) {
  const el = activityEl('activity-connection');
  if (el) el.innerHTML = '<span class="label">Connection</span> <strong>' + escapeHtml(statusLabel(status)) + '</strong>';
}

// "https://api.example/" -> "api.example": without the scheme and one trailing "/".
function apiHostText(base) {
  let t = typeof base === 'string' ? base : '';
  const m = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//.exec(t);
  if (m) t = t.slice(m[0].length);
  if (t.endsWith('/')) t = t.slice(0, -1);
  return t;
}

function activityDevices(html) {
  const el = activityEl('activity-devices');
  if (el) el.innerHTML = html;
}

function activityDeviceLine(row) {
  let head = escapeHtml(row.title || '');
  if (row.version) head += ' <span class="sub">' + escapeHtml(row.version) + '</span>';
  if (row.current === true) head += ' <span class="chip">this computer</span>';
  let sub = '';
  if (row.activity) sub += '<div class="sub">' + escapeHtml(row.activity) + '</div>';
  if (row.user_agent) sub += '<div class="sub mono">' + escapeHtml(row.user_agent) + '</div>';
  return '<div class="device"><div>' + head + '</div>' + sub + '</div>';
}

function loadActivity() {
  if (!activityHost) return;
  Promise.all([activityHost.invoke('connection_state', {}), activityHost.invoke('get_config', {})])
    .then(([status, cfg]) => {
      activitySetConnection(status);
      const host = activityEl('activity-host');
      if (host) {
        host.innerHTML = '<span class="label">API host</span> <span class="mono">' +
          escapeHtml(apiHostText(cfg ? cfg.http_base : '')) + '</span>';
      }
      if (!cfg || cfg.session_set !== true) {
        activityDevices('<p class="placeholder">Sign in to see other clients signed in to this account.</p>');
        return;
      }
      return activityHost.invoke('owner_list_devices', {}).then((view) => {
        const v = view || {};
        if (v.state === 'unsupported') {
          activityDevices('<p class="placeholder">This server does not list signed-in clients.</p>');
        } else if (v.state === 'failed') {
          activityDevices('<p class="err">Couldn\'t load clients: ' + escapeHtml(v.message || '') + '</p>');
        } else if (!Array.isArray(v.rows) || v.rows.length === 0) {
          activityDevices('<p class="placeholder">No signed-in clients.</p>');
        } else {
          activityDevices(v.rows.map(activityDeviceLine).join(''));
        }
      });
    })
    .catch((e) => activityDevices('<p class="err">' + escapeHtml(String(e)) + '</p>'));
}

function activityBoot() {
  const refresh = activityEl('activity-refresh');
  if (refresh) refresh.addEventListener('click', loadActivity);
  if (!activityHost) return;
  activityHost.listen('vyr-state', (e) => {
    const p = e && e.payload ? e.payload : null;
    if (p && p.connection !== undefined) activitySetConnection(p.connection);
  });
}

// What the other scripts use of this one: loadActivity is looked up at each call, as the tests
// replace window.loadActivity.
window.VyrActivity = Object.freeze({
  get loadActivity() {
    return loadActivity;
  },
});

// The real-window tests (tests/gui) replace this name on the page's global object, as they did
// when every script shared one scope; the function set there is the one this script then uses.
Object.defineProperty(window, 'loadActivity', { get: () => loadActivity, set: (f) => (loadActivity = f) });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', activityBoot);
})();
