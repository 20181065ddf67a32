// Between the page and the extension: the page's requests (window.postMessage) go to the extension,
// the host's answers come back to the page, each with the id of its request.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  // The host takes no message over 1 MB; a larger request is answered here.
  const MAX_REQUEST = 1 << 20;
  let port = null;
  const pending = new Set();

  function toPage(answer) {
    window.postMessage({ qxukey: 'answer', answer }, window.location.origin);
  }

  function failPending(code, message) {
    for (const id of pending) toPage({ id, ok: false, error: { code, message } });
    pending.clear();
  }

  function connect() {
    port = api.runtime.connect({ name: 'qxukey-page' });
    port.onMessage.addListener((m) => {
      if (m && typeof m.hostGone === 'string') {
        failPending('no_host', 'The QXUKey signing program (qxukey-web) could not be reached: ' + m.hostGone);
        return;
      }
      if (!m || typeof m.answer !== 'object' || m.answer === null) return;
      pending.delete(m.answer.id);
      toPage(m.answer);
    });
    port.onDisconnect.addListener(() => {
      port = null;
      failPending('no_host', 'The QXUKey extension lost its connection.');
    });
  }

  window.addEventListener('message', (event) => {
    if (event.source !== window || !event.data || typeof event.data !== 'object') return;
    if (event.data.qxukey === 'probe') {
      window.postMessage({ qxukey: 'present' }, window.location.origin);
      return;
    }
    if (event.data.qxukey !== 'request') return;
    const request = event.data.request;
    if (!request || typeof request !== 'object' || Array.isArray(request)) return;
    let size = 0;
    try {
      size = JSON.stringify(request).length;
    } catch (e) {
      size = Infinity;
    }
    if (size > MAX_REQUEST) {
      toPage({ id: request.id, ok: false, error: { code: 'bad_request', message: 'The request is larger than 1 MB.' } });
      return;
    }
    if (!port) connect();
    pending.add(request.id);
    port.postMessage(request);
  });
})();
