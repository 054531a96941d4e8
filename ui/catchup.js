// Whether this computer is in an encrypted topic's group: "Catch up" and "Ask from this
// computer" with the result of the last attempt, and the topic's roster (devices waiting to be
// added, members) with Add and Remove. It owns no element of the page: it paints into the hosts
// that the topics view puts into an encrypted topic's card and that the inbox puts above an
// encrypted body. Its names stay its own (the function around the file; the body is not
// indented for it): the other scripts use what window.VyrCatchUp, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml }, { ownerMsg }] = uiNeeds('catchup.js', 'VyrInbox', 'VyrOwner');

const catchUpHost = window.vyr || null;

// topic id -> the last {text, ok} shown for it; shared by every host of the topic, never cleared.
const catchUpNotes = new Map();

function catchUpErr(e) {
  return String(e && e.message ? e.message : e);
}

function catchUpCall(name, args) {
  if (!catchUpHost) return Promise.reject(new Error('no bridge'));
  return catchUpHost.invoke(name, args);
}

function catchUpHostHTML(topicId, status, note) {
  const s = status || {};
  const offer = s.offer === true;
  // A store this computer cannot use, or a keyring that keeps its key out of reach, is named even
  // with nothing to offer.
  const broken = s.store_fault === true || s.key_fault === true;
  if (!offer && !note && !broken) return '';
  let html = '<div class="catchup">';
  if (typeof s.lead === 'string' && s.lead !== '') html += '<p class="hint">' + escapeHtml(s.lead) + '</p>';
  let buttons = '';
  if (offer) buttons += '<button type="button" class="secondary small" data-catchup-go="' + escapeHtml(topicId) + '">Catch up</button>';
  // An ask would be refused too: the lead names the store or the keyring.
  if (s.in_group !== true && !broken) {
    buttons += '<button type="button" class="secondary small" data-catchup-ask="' + escapeHtml(topicId) +
      '">Ask from this computer</button>';
  }
  if (buttons !== '') html += '<div class="row">' + buttons + '</div>';
  if (note) {
    html += '<p class="catchup-result ' + (note.ok ? 'ok' : 'bad') + '">' + escapeHtml(note.text) + '</p>';
  }
  return html + '</div>';
}

function paintCatchUpHost(el) {
  const topicId = el.getAttribute('data-catchup-host') || '';
  return catchUpCall('mls_group_status', { topicId }).then(
    (status) => {
      el.innerHTML = catchUpHostHTML(topicId, status, catchUpNotes.get(topicId));
    },
    (e) => {
      el.innerHTML = '<p class="hint err">' + escapeHtml(catchUpErr(e)) + '</p>';
    }
  );
}

function rosterRowHTML(row, verb, topicId, inGroup) {
  const r = row || {};
  const did = typeof r.device_id === 'string' ? r.device_id : '';
  const aid = typeof r.account_id === 'string' ? r.account_id : '';
  let html = '<div class="copy-row">' + (did !== '' ? '<code>' + escapeHtml(did) + '</code>' : 'device');
  if (aid !== '') html += ' <span class="muted">' + escapeHtml(aid) + '</span>';
  html += ' <button type="button" class="secondary small" ' + (verb === 'Add' ? 'data-mls-add' : 'data-mls-remove') +
    ' data-tid="' + escapeHtml(topicId) + '" data-did="' + escapeHtml(did) + '" data-aid="' + escapeHtml(aid) + '"' +
    (inGroup ? '' : ' disabled') + '>' + verb + '</button>';
  return html + '</div>';
}

function rosterHTML(topicId, status, pending, members, err) {
  const inGroup = !!(status && status.in_group === true);
  let html = '';
  // Without its key this computer may well be in the group: the keyring is what to open.
  if (status && status.key_fault === true) {
    html += '<p class="hint">Add and Remove stay off until this computer\'s key can be read from the keyring.</p>';
  } else if (!inGroup) {
    html += '<p class="hint">Add and Remove stay off until this computer is in the group.</p>';
  }
  if (err) html += '<p class="hint err">' + escapeHtml(err) + '</p>';
  const list = (rows, verb, empty) =>
    rows.length === 0 ? '<p class="hint">' + empty + '</p>' : rows.map((r) => rosterRowHTML(r, verb, topicId, inGroup)).join('');
  html += '<h3 class="subsection">Pending</h3>' + list(pending, 'Add', 'No devices are waiting.');
  html += '<h3 class="subsection">Members</h3>' + list(members, 'Remove', 'No members yet.');
  return html;
}

// A reply is a list, or an object carrying one under `key`; anything else counts as empty.
function catchUpList(reply, key) {
  if (Array.isArray(reply)) return reply;
  if (reply && Array.isArray(reply[key])) return reply[key];
  return [];
}

async function paintRoster(el) {
  const topicId = el.getAttribute('data-roster') || '';
  let status = null;
  let pending = [];
  let members = [];
  let err = '';
  try {
    status = await catchUpCall('mls_group_status', { topicId });
    pending = catchUpList(await catchUpCall('owner_mls_pending', { topicId }), 'pending');
    members = catchUpList(await catchUpCall('owner_mls_members', { topicId }), 'members');
  } catch (e) {
    err = catchUpErr(e);
  }
  el.innerHTML = rosterHTML(topicId, status, pending, members, err);
}

function catchUpHostsOf(topicId) {
  return Array.from(document.querySelectorAll('[data-catchup-host]')).filter(
    (el) => el.getAttribute('data-catchup-host') === topicId
  );
}

function rostersOf(topicId) {
  return Array.from(document.querySelectorAll('[data-roster]')).filter((el) => el.getAttribute('data-roster') === topicId);
}

function refreshTopic(topicId) {
  const hosts = catchUpHostsOf(topicId);
  const rosters = rostersOf(topicId);
  const all = hosts.map(paintCatchUpHost).concat(rosters.map(paintRoster));
  return Promise.allSettled(all).then(() => {
    hosts.concat(rosters).forEach((el) => el.classList.remove('busy'));
  });
}

function mountCatchUp(el, topicId) {
  if (!el) return Promise.resolve();
  el.setAttribute('data-catchup-host', topicId || '');
  return paintCatchUpHost(el);
}

function mountEncryptedTopics(root) {
  if (!root) return Promise.resolve();
  const hosts = Array.from(root.querySelectorAll('[data-catchup-host]')).map(paintCatchUpHost);
  const rosters = Array.from(root.querySelectorAll('[data-roster]')).map(paintRoster);
  return Promise.allSettled(hosts.concat(rosters));
}

function catchUpReport(text, ok) {
  ownerMsg(text, ok);
}

function onCatchUpClick(ev) {
  const target = ev.target && ev.target.closest
    ? ev.target.closest('[data-catchup-go], [data-catchup-ask], [data-mls-add], [data-mls-remove]')
    : null;
  if (!target || target.disabled) return;
  if (target.hasAttribute('data-catchup-go') || target.hasAttribute('data-catchup-ask')) {
    const go = target.hasAttribute('data-catchup-go');
    const topicId = target.getAttribute(go ? 'data-catchup-go' : 'data-catchup-ask') || '';
    catchUpHostsOf(topicId).forEach((el) => el.classList.add('busy'));
    const attempt = go
      ? catchUpCall('owner_mls_catchup', { topicId }).then((note) => ({
        text: note && typeof note.text === 'string' ? note.text : '',
        ok: !!(note && note.ok === true),
      }))
      : catchUpCall('owner_mls_ask', { topicId }).then((reply) => {
        const id = typeof reply === 'string' ? reply : reply && reply.device_id ? reply.device_id : '';
        return {
          text: 'This computer asked to be added as ' + id + '. A device already in the topic can tap Add next to ' +
            id + ' under pending devices, then tap Catch up here.',
          ok: true,
        };
      });
    attempt
      .then(
        (note) => catchUpNotes.set(topicId, note),
        (e) => catchUpNotes.set(topicId, { text: catchUpErr(e), ok: false })
      )
      .then(() => refreshTopic(topicId));
    return;
  }
  const topicId = target.getAttribute('data-tid');
  if (!topicId) return;
  const add = target.hasAttribute('data-mls-add');
  rostersOf(topicId).forEach((el) => el.classList.add('busy'));
  const deviceId = target.getAttribute('data-did') || '';
  const call = add
    ? catchUpCall('owner_mls_add', { topicId, deviceId, accountId: target.getAttribute('data-aid') || '' })
    : catchUpCall('owner_mls_remove', { topicId, deviceId });
  call
    .then(
      // A text says what became of an earlier change of the group, decided meanwhile.
      (told) => {
        const done = add ? 'Device added.' : 'Device removed.';
        catchUpReport(typeof told === 'string' && told !== '' ? done + ' ' + told : done, true);
      },
      (e) => catchUpReport(catchUpErr(e), false)
    )
    .then(() => refreshTopic(topicId));
}

// What the other scripts use of this one.
window.VyrCatchUp = Object.freeze({ mountCatchUp, mountEncryptedTopics });

// The real-window tests (tests/gui) use these names on the page's global object, as they did when
// every script shared one scope: they stay there under the same names. The tests also replace
// catchUpCall (the view's one seam); the function set there is the one this script then uses.
Object.assign(window, { mountCatchUp, mountEncryptedTopics, catchUpNotes });
Object.defineProperty(window, 'catchUpCall', { get: () => catchUpCall, set: (f) => (catchUpCall = f) });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', () => document.addEventListener('click', onCatchUpClick));
})();
