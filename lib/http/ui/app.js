'use strict';

// The page's script: looks addresses and map pixels up without reloading the page. Without it
// the two forms do the same through the server.
(function () {
  const recordBox = document.getElementById('record');
  const lookupForm = document.getElementById('lookup-form');
  const ipInput = document.getElementById('ip');
  const mapImage = document.getElementById('map');

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A value as nested <details>, as the server draws it.
  function tree(value, label) {
    const fragment = document.createDocumentFragment();
    const name = label === undefined ? null : element('span', 'key', label);
    if (value !== null && typeof value === 'object') {
      const entries = Array.isArray(value) ? value.map((item, i) => [String(i), item]) : Object.entries(value);
      const details = element('details');
      details.open = true;
      const summary = element('summary');
      if (name) summary.append(name, ' ');
      summary.append(element('span', 'size', Array.isArray(value) ? `[${entries.length}]` : `{${entries.length}}`));
      const list = element('ul');
      for (const [key, item] of entries) {
        const row = element('li');
        row.append(tree(item, key));
        list.append(row);
      }
      details.append(summary, list);
      fragment.append(details);
    } else {
      if (name) fragment.append(name, ': ');
      fragment.append(element('span', 'leaf', JSON.stringify(value)));
    }
    return fragment;
  }

  function show(found) {
    recordBox.replaceChildren();
    const line = element('p', 'network');
    if (found.range !== null) line.append(`pixel ${found.range}, its first address: `);
    line.append(element('b', null, found.ip), ' in ', element('b', null, found.network), ` (prefix length ${found.prefixLength})`);
    recordBox.append(line);
    recordBox.append(found.record === null ? element('p', null, 'No record.') : tree(found.record));
  }

  async function lookUp(query) {
    recordBox.setAttribute('aria-busy', 'true');
    try {
      const answer = await fetch(`/ui/record?${new URLSearchParams(query)}`);
      const body = await answer.json();
      if (!answer.ok) {
        recordBox.replaceChildren(element('p', 'error', body.error || `error ${answer.status}`));
        return null;
      }
      show(body);
      return body;
    } catch (error) {
      recordBox.replaceChildren(element('p', 'error', `the service did not answer: ${error.message}`));
      return null;
    } finally {
      recordBox.removeAttribute('aria-busy');
    }
  }

  lookupForm.addEventListener('submit', (event) => {
    event.preventDefault();
    const ip = ipInput.value.trim();
    lookUp({ ip }).then((found) => {
      if (found === null) return;
      const params = new URLSearchParams(location.search);
      params.set('ip', ip);
      params.delete('map.x');
      params.delete('map.y');
      history.replaceState(null, '', `/?${params}`);
    });
  });

  if (mapImage) {
    mapImage.addEventListener('click', (event) => {
      event.preventDefault();
      const side = Number(mapImage.dataset.side);
      const box = mapImage.getBoundingClientRect();
      const x = Math.min(side - 1, Math.max(0, Math.floor(((event.clientX - box.left) * side) / box.width)));
      const y = Math.min(side - 1, Math.max(0, Math.floor(((event.clientY - box.top) * side) / box.height)));
      const query = { block: mapImage.dataset.block, size: String(side), path: mapImage.dataset.path, x: String(x), y: String(y) };
      lookUp(query).then((found) => {
        if (found !== null) ipInput.value = found.ip;
      });
    });
  }
})();
