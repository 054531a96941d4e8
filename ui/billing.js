// The billing view: balance, monthly cost, runway and reach as tiles, the reach panel with its
// buy box, the free topic slots and one funding row per topic. Every change goes to the service
// and the view then reads everything again; it keeps no figures of its own. Its names stay its
// own (the function around the file; the body is not indented for it): the other scripts use
// what window.VyrBilling, at the end, offers them.
(function () {
'use strict';

const [{ escapeHtml, flash }] = uiNeeds('billing.js', 'VyrInbox');

const billingHost = window.vyr || null;

const FREE_TOPIC_COUNT = 3;
const MAX_REACH_PACKS = 25;
const BILL_CODE_TEXT = {
  reach_exhausted: "This month's reach is used up. Nothing was sent. Buy reach packs or top up in the browser.",
  ceiling: "That would pass this month's reach spend ceiling.",
  insufficient_balance: 'The balance does not cover that. Top up in the browser first.',
  quota_retired: 'Delivery tiers are gone \u2014 reach replaced them.',
};

let billingView = null;
let billingSeq = 0;

const BILLING_STYLE = `
#view-billing { padding: 0 14px 14px; overflow: auto; }
#view-billing .tiles { display: flex; flex-wrap: wrap; gap: 10px; margin: 10px 0; }
#view-billing .tile { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 8px 12px; min-width: 120px; }
#view-billing .tile .label { font-size: 11px; letter-spacing: 0.08em; color: var(--muted); }
#view-billing .tile .value { font-family: var(--mono); font-size: 16px; }
#view-billing .reach { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 8px 12px; margin-bottom: 10px; }
#view-billing .reach .label { font-size: 11px; letter-spacing: 0.08em; color: var(--muted); }
#view-billing .reach p { margin: 4px 0; }
#view-billing .row { display: flex; align-items: center; flex-wrap: wrap; gap: 8px; margin: 8px 0; }
#view-billing .bill-topic { border-bottom: 1px solid var(--line); padding: 8px 0; }
#view-billing .bill-topic .marks { font-family: var(--mono); font-size: 12px; color: var(--muted); }
#view-billing .bill-topic .marks.ok { color: var(--ok); }
#view-billing .busy { opacity: 0.5; pointer-events: none; }
#view-billing input[type=number] { width: 5em; }
#view-billing button.small { font-size: 12px; padding: 2px 8px; }
#view-billing h2 { font-size: 13px; letter-spacing: 0.08em; text-transform: uppercase; color: var(--muted); margin: 14px 0 4px; }
#view-billing .hint { margin: 6px 0; }
`;

function billEl(id) {
  return document.getElementById(id);
}

// Every service value goes through the inbox view's full escaping before markup.
function billEsc(value) {
  return escapeHtml(value);
}

// ---- formatting ----

function money(cents, currency) {
  if (cents === null || cents === undefined) return '\u2014';
  const code = typeof currency === 'string' && currency !== '' ? currency.toUpperCase() : 'USD';
  const amount = Number(cents) / 100;
  try {
    return new Intl.NumberFormat(undefined, { style: 'currency', currency: code }).format(amount);
  } catch (e) {
    return amount.toFixed(2) + ' ' + code;
  }
}

function runwayText(m) {
  if (m === null || m === undefined || typeof m !== 'number' || !Number.isFinite(m)) return '\u2014';
  const shown = m >= 10 ? Math.trunc(m) : Math.round(m * 10) / 10;
  return String(shown) + ' mo';
}

function numText(n) {
  if (n === null || n === undefined) return '\u2014';
  return Number(n).toLocaleString();
}

function reachLeft(r) {
  const v = (k) => (r && typeof r[k] === 'number' ? r[k] : 0);
  return Math.max(0, v('limit') - v('used') - v('reserved'));
}

function reachDate(t) {
  if (typeof t !== 'string' || t === '') return '';
  const at = Date.parse(t);
  if (Number.isNaN(at)) return '';
  return new Date(at).toLocaleDateString(undefined, { day: 'numeric', month: 'short', timeZone: 'UTC' });
}

function reachRoom(r) {
  const cents = r && r.pack_cents ? r.pack_cents : 100;
  const ceiling = r && r.ceiling_cents ? r.ceiling_cents : 0;
  const packs = r && typeof r.packs === 'number' ? r.packs : 0;
  const room = ceiling !== 0 ? Math.floor((ceiling - packs * cents) / cents) : MAX_REACH_PACKS;
  return Math.max(0, Math.min(MAX_REACH_PACKS, room));
}

function clampInt(v, lo, hi) {
  const n = Math.trunc(Number(v));
  if (!Number.isFinite(n)) return null;
  return Math.max(lo, Math.min(hi, n));
}

function topicName(t) {
  return t && typeof t.name === 'string' && t.name !== '' ? t.name : t ? t.topic_id : '';
}

// ---- markup ----

function billingTile(label, value) {
  return '<div class="tile"><div class="label">' + billEsc(label) + '</div><div class="value">' + billEsc(value) +
    '</div></div>';
}

function billingTilesHTML(f) {
  const cur = f.currency;
  let html =
    billingTile('BALANCE', money(f.balance_cents, cur)) +
    billingTile('MONTHLY', money(f.monthly_cents, cur)) +
    billingTile('RUNWAY', runwayText(f.runway_months)) +
    billingTile('FUNDED TOPICS', numText(f.funded_topic_count));
  const r = f.reach;
  if (r) {
    html += billingTile('REACH', numText(r.used) + ' / ' + numText(r.limit));
    const left = reachLeft(r);
    if (r.limit > 0 && left * 10 < r.limit) html += billingTile('REACH LEFT', numText(left));
  }
  return html;
}

function reachPanelHTML(r, currency) {
  if (!r) return '';
  const cents = r.pack_cents || 100;
  const per = r.reach_per_pack || 100000;
  const mins = Math.round((r.conn_seconds_per || 240) / 60);
  const hours = Math.round((r.conn_seconds || 0) / 3600);
  const spent = (r.packs || 0) * cents;
  const atCeiling = r.ceiling_cents > 0 && spent >= r.ceiling_cents;
  const room = reachRoom(r);
  const left = reachLeft(r);
  let html = '<div class="label">REACH</div><span id="billing-room" hidden>' + room + '</span>';
  html += '<p><b>' + billEsc(numText(r.used)) + '</b> of ' + billEsc(numText(r.limit)) + ' reach used this month</p>';
  html += '<p>' + billEsc(numText(r.delivery)) + ' from messages delivered \u00b7 ' + billEsc(numText(r.connection)) +
    ' from devices staying connected (\u2248 ' + billEsc(numText(hours)) + ' h)</p>';
  if (r.reserved > 0) html += '<p>' + billEsc(numText(r.reserved)) + ' held for a message being delivered</p>';
  if (r.packs > 0) {
    html += '<p>' + billEsc(numText(r.packs)) + ' reach pack(s) bought this month \u00b7 ' +
      billEsc(money(spent, currency)) + '</p>';
  }
  if (r.limit > 0 && left * 10 < r.limit) {
    html += '<p class="warn">' + billEsc(numText(left)) + ' reach left this month.' +
      (atCeiling ? '' : ' When it runs out, packs are bought automatically from your balance.') + '</p>';
  }
  if (atCeiling) {
    html += '<p class="warn">This month\'s reach spend has hit the ' + billEsc(money(r.ceiling_cents, currency)) +
      ' ceiling. Publishing will be refused until reach resets.</p>';
  }
  const date = reachDate(r.resets_at);
  if (date !== '') html += '<p>Resets ' + billEsc(date) + '</p>';
  html += '<p class="hint">1 reach = one message delivered to one device, or ' + billEsc(String(mins)) +
    ' minutes of one device staying connected. ' + billEsc(numText(r.free || 100000)) + ' reach free each month, then ' +
    billEsc(money(cents, currency)) + ' per ' + billEsc(numText(per)) + ' from your balance.</p>';
  const off = room <= 0 ? ' disabled' : '';
  html += '<div class="row"><label for="billing-packs">Buy reach packs</label>' +
    '<input type="number" id="billing-packs" min="1" max="' + room + '" step="1" value="1"' + off + '>' +
    '<button type="button" id="billing-buy-reach"' + off + '>Buy</button></div>';
  return html;
}

function freeSlotsHTML(topics) {
  const free = topics.filter((t) => t && t.free === true);
  let html = '<p>' + free.length + ' of ' + FREE_TOPIC_COUNT +
    ' free topics in use. A topic that is neither free nor funded cannot publish.</p>';
  if (free.length > 0) html += '<p class="ok">Free: ' + free.map((t) => billEsc(topicName(t))).join(', ') + '</p>';
  if (free.length > 0 && topics.some((t) => t && t.free !== true)) {
    html += '<p class="hint">To move a free slot, use Make free on another topic and pick the free topic that gives its ' +
      'slot up. That topic stops publishing unless you fund it. No money moves.</p>';
  }
  return html;
}

function swapWarning(topics, freeId) {
  const t = topics.find((x) => x && x.topic_id === freeId);
  const name = t ? topicName(t) : 'That topic';
  const cls = t && t.funded === true ? 'swap-warning' : 'swap-warning warn';
  return '<span class="' + cls + '">' + billEsc(name) +
    ' gives up its free slot and stops publishing unless it is funded. No money moves.</span>';
}

function freeSwapHTML(topics) {
  const free = topics.filter((t) => t && t.free === true);
  if (free.length === 0) return '';
  let html = '<select class="swap" aria-label="Free topic that gives up its slot">';
  free.forEach((t, i) => {
    html += '<option value="' + billEsc(t.topic_id) + '"' + (i === 0 ? ' selected' : '') + '>Instead of ' +
      billEsc(topicName(t)) + '</option>';
  });
  html += '</select><button type="button" class="make-free small ghost">Make free</button>';
  return html + swapWarning(topics, free[0].topic_id);
}

function billingRowHTML(t, topics, currency) {
  const free = t.free === true;
  const funded = t.funded === true;
  let status = 'Not funded';
  if (free) status = 'Free';
  else if (funded) status = 'Funded \u00b7 ' + money(t.cost_cents, currency) + '/mo';
  const marks = [t.visibility, status, numText(t.deliveries_30d) + ' deliveries (30d)']
    .filter((m) => typeof m === 'string' && m !== '')
    .join(' \u00b7 ');
  let html = '<div class="bill-topic" data-topic="' + billEsc(t.topic_id) + '" data-free="' + (free ? '1' : '0') + '">';
  html += '<div>' + billEsc(topicName(t)) + ' <span class="marks' + (free || funded ? ' ok' : '') + '">' +
    billEsc(marks) + '</span></div><div class="row">';
  html += '<label><input type="checkbox" class="funded"' + (free || funded ? ' checked' : '') +
    (free ? ' disabled' : '') + '> funded</label>';
  if (!free) {
    const start = typeof t.fund_months === 'number' && t.fund_months > 0 ? t.fund_months : 1;
    html += '<label><input type="number" class="months" min="1" max="120" step="1" value="' + billEsc(start) +
      '"> months</label>';
    html += freeSwapHTML(topics);
  }
  return html + '</div></div>';
}

// ---- painting and loading ----

function paintBilling() {
  const row = billEl('rail-billing');
  const panel = billEl('billing-panel');
  const out = billEl('billing-signed-out');
  const ok = !!billingView && billingView.state === 'ok';
  if (row) row.hidden = !ok;
  if (panel) panel.hidden = !ok;
  if (out) out.hidden = ok;
  if (!ok) {
    const view = billEl('view-billing');
    if (view && !view.hidden) VyrShell.showInbox();
    return;
  }
  const f = billingView.funding || {};
  const topics = Array.isArray(f.topics) ? f.topics : [];
  billEl('billing-tiles').innerHTML = billingTilesHTML(f);
  billEl('billing-reach').innerHTML = reachPanelHTML(f.reach, f.currency);
  billEl('billing-reach').hidden = !f.reach;
  billEl('billing-free').innerHTML = freeSlotsHTML(topics);
  billEl('billing-topics').innerHTML = topics.length
    ? topics.map((t) => billingRowHTML(t, topics, f.currency)).join('')
    : '<p class="hint">No topics to fund.</p>';
}

function billingShowing() {
  const view = billEl('view-billing');
  return !!view && !view.hidden;
}

function billMsg(text, ok) {
  let shown = String(text);
  if (!ok) {
    const code = shown.trim();
    if (Object.prototype.hasOwnProperty.call(BILL_CODE_TEXT, code)) shown = BILL_CODE_TEXT[code];
  }
  flash(shown, ok);
}

function loadBilling() {
  if (!billingHost) return Promise.resolve();
  const seq = ++billingSeq;
  return billingHost
    .invoke('get_config', {})
    .then((cfg) => (cfg && cfg.session_set === false ? null : billingHost.invoke('billing_get', {})))
    .then(
      (view) => ({ view: view && typeof view === 'object' ? view : null }),
      (e) => {
        if (seq === billingSeq && billingShowing()) billMsg(String(e), false);
        return { view: billingView && billingView.state === 'ok' ? billingView : null };
      }
    )
    .then(({ view }) => {
      if (seq !== billingSeq) return; // a later load or a sign-out came meanwhile
      billingView = view;
      paintBilling();
    });
}

function probeBilling() {
  return loadBilling();
}

function hideBilling() {
  billingSeq++;
  billingView = null;
  paintBilling();
  for (const id of ['billing-tiles', 'billing-reach', 'billing-topics', 'billing-free']) {
    const el = billEl(id);
    if (el) el.innerHTML = '';
  }
}

// Marks the row or panel busy, runs the command, tells the outcome and reads everything again.
function billingWrite(busyEl, command, args, okText) {
  if (!billingHost) return Promise.resolve();
  if (busyEl) busyEl.classList.add('busy');
  return billingHost
    .invoke(command, args)
    .then(
      () => billMsg(okText, true),
      (e) => billMsg(String(e), false)
    )
    .then(() => loadBilling())
    .finally(() => {
      if (busyEl) busyEl.classList.remove('busy');
    });
}

// ---- controls ----

function billingOnTopicChange(e) {
  const row = e.target.closest ? e.target.closest('.bill-topic') : null;
  if (!row) return;
  if (e.target.classList.contains('swap')) {
    const f = billingView && billingView.funding ? billingView.funding : {};
    const topics = Array.isArray(f.topics) ? f.topics : [];
    const old = row.querySelector('.swap-warning');
    if (old) old.outerHTML = swapWarning(topics, e.target.value);
    return;
  }
  if (row.dataset.free === '1') return;
  const isBox = e.target.classList.contains('funded');
  if (!isBox && !e.target.classList.contains('months')) return;
  const box = row.querySelector('input.funded');
  const monthsField = row.querySelector('input.months');
  const months = clampInt(monthsField ? monthsField.value : NaN, 1, 120);
  if (months === null) {
    billMsg('Months must be a whole number.', false);
    return;
  }
  if (!isBox && !box.checked) return;
  const funded = box.checked;
  billingWrite(row, 'billing_set_funded', { topicId: row.dataset.topic, funded, months },
    funded ? 'Topic funded.' : 'Funding stopped.');
}

function billingOnTopicClick(e) {
  const button = e.target.closest ? e.target.closest('button.make-free') : null;
  if (!button) return;
  const row = button.closest('.bill-topic');
  if (!row || row.dataset.free === '1') return;
  const select = row.querySelector('select.swap');
  const replace = select ? select.value : '';
  if (!replace) {
    billMsg('Pick one of your free topics to give up its slot.', false);
    return;
  }
  billingWrite(row, 'billing_set_free', { topicId: row.dataset.topic, replace }, 'Free slot moved.');
}

function billingOnReachClick(e) {
  const button = e.target.closest ? e.target.closest('#billing-buy-reach') : null;
  if (!button || button.disabled) return;
  const roomEl = billEl('billing-room');
  const room = roomEl ? Number(roomEl.textContent) || 0 : 0;
  const field = billEl('billing-packs');
  const packs = clampInt(field ? field.value : NaN, 1, Math.min(MAX_REACH_PACKS, Math.max(1, room)));
  if (packs === null) {
    billMsg('Reach packs must be a whole number.', false);
    return;
  }
  billingWrite(billEl('billing-reach'), 'billing_buy_reach', { packs },
    packs === 1 ? 'Bought 1 reach pack.' : 'Bought ' + packs + ' reach packs.');
}

function billingBoot() {
  const style = document.createElement('style');
  style.id = 'billing-style';
  style.textContent = BILLING_STYLE;
  document.head.appendChild(style);
  const topics = billEl('billing-topics');
  if (topics) {
    topics.addEventListener('change', billingOnTopicChange);
    topics.addEventListener('click', billingOnTopicClick);
  }
  const reach = billEl('billing-reach');
  if (reach) reach.addEventListener('click', billingOnReachClick);
  const topup = billEl('billing-topup');
  if (topup && billingHost) {
    topup.addEventListener('click', () =>
      billingHost
        .invoke('billing_open_topup', {})
        .then(() => billMsg('Opened billing in your browser.', true), (e) => billMsg(String(e), false))
    );
  }
  const refresh = billEl('billing-refresh');
  if (refresh) refresh.addEventListener('click', () => loadBilling());
  probeBilling();
}

// What the other scripts use of this one.
window.VyrBilling = Object.freeze({ loadBilling, probeBilling, hideBilling });

// The real-window tests (tests/gui) call these names on the page's global object, as they did
// when every script shared one scope: they stay there under the same names.
Object.assign(window, { money, runwayText, reachLeft, reachRoom, clampInt, reachPanelHTML, freeSlotsHTML });

// Every script starts once all of them have run (in the order they load).
document.addEventListener('DOMContentLoaded', billingBoot);
})();
