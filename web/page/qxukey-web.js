// QXUKey for the bank's web pages: the customer's security key through the QXUKey browser
// extension. Every call returns a promise; a failure rejects it with a QXUKeyError whose code says
// what happened (docs/web.md lists them).
//
//   const key = window.QXUKeyWeb;
//   const { keys } = await key.list();
//   const signed = await key.sign({ certificate: { sha1 }, document: xml, algorithm: 'rsa-sha256' });
(function (global) {
  'use strict';

  // How long the extension's content script has to say it is there.
  const PROBE_MS = 1500;

  class QXUKeyError extends Error {
    constructor(code, message, details) {
      super(message || code);
      this.name = 'QXUKeyError';
      this.code = code;
      if (details && details.tries_left !== undefined) this.triesLeft = details.tries_left;
      if (details && details.status !== undefined) this.status = details.status;
    }
  }

  let nextId = 1;
  const waiting = new Map();
  let present = null;

  global.addEventListener('message', (event) => {
    if (event.source !== global || !event.data || typeof event.data !== 'object') return;
    if (event.data.qxukey !== 'answer') return;
    const answer = event.data.answer;
    if (!answer || !waiting.has(answer.id)) return;
    const { resolve, reject } = waiting.get(answer.id);
    waiting.delete(answer.id);
    if (answer.ok) {
      resolve(answer);
    } else {
      const e = answer.error || {};
      reject(new QXUKeyError(e.code || 'key_error', e.message, e));
    }
  });

  // Whether the extension runs in this page; asked once.
  function extensionPresent() {
    if (present) return present;
    present = new Promise((resolve) => {
      const timer = setTimeout(() => {
        global.removeEventListener('message', onPresent);
        present = null;
        resolve(false);
      }, PROBE_MS);
      function onPresent(event) {
        if (event.source !== global || !event.data || event.data.qxukey !== 'present') return;
        clearTimeout(timer);
        global.removeEventListener('message', onPresent);
        resolve(true);
      }
      global.addEventListener('message', onPresent);
      global.postMessage({ qxukey: 'probe' }, global.location.origin);
    });
    return present;
  }

  async function ask(type, fields) {
    if (!(await extensionPresent())) {
      throw new QXUKeyError('no_extension', 'The QXUKey browser extension is not installed in this browser.');
    }
    const id = nextId++;
    const request = Object.assign({}, fields, { id, type });
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      global.postMessage({ qxukey: 'request', request }, global.location.origin);
    });
  }

  global.QXUKeyWeb = {
    QXUKeyError,
    // { version, manager: whether the key manager runs, keys: how many keys are plugged in }
    hello() {
      return ask('hello', {});
    },
    // { keys: [{ key_id, label, serial, busy, certificates: [{ sha1, subject, issuer, container,
    //   key_spec, key, algorithm, certificate (DER, base64) }] }] }
    list() {
      return ask('list', {});
    },
    // The customer reads the document on the key's screen, confirms it there and types the PIN on
    // the key. certificate: { sha1 } or { key_id, container, key_spec }; document: the transaction
    // XML as a string (its UTF-8 bytes are signed); algorithm: 'rsa-sha256' or 'sm2-sm3'.
    // { algorithm, signature (base64), certificate (DER, base64), sha1, key_id }
    sign({ certificate, document, algorithm }) {
      return ask('sign', { certificate, document, algorithm });
    },
    // Cancels this page's signature that waits at the key; resolves to whether there was one.
    async cancel() {
      const answer = await ask('cancel', {});
      return answer.cancelled;
    },
  };
})(window);
