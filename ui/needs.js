// Vyr: the check every other script makes as it loads. It runs first, so a page whose scripts
// are out of order stops with one line on the page instead of a view left broken without a word.
'use strict';

// Returns window[name] for each name, or shows which script had to run first and throws.
function uiNeeds(script, ...names) {
  const missing = names.filter((n) => !window[n]).map((n) => n.slice(3).toLowerCase() + '.js');
  if (missing.length === 0) return names.map((n) => window[n]);
  const line = document.createElement('p');
  line.className = 'hint err load-order';
  line.setAttribute('role', 'alert');
  line.textContent = script + ' must load after ' + missing.join(' and ') + ': the scripts of index.html are out of order.';
  document.body.insertBefore(line, document.querySelector('.app'));
  throw new Error(line.textContent);
}
