// Relays the pages' requests to the native host qxukey-web, one host per page (one port of the
// content script): the host learns the page's origin from the browser, never from the page, and
// reads a cancel while a signature waits for the customer.
'use strict';

const HOST = 'com.qxukey.web';
const api = globalThis.browser ?? globalThis.chrome;

// The page's origin as the browser reports it for the sender.
function senderOrigin(sender) {
  if (typeof sender.origin === 'string' && sender.origin !== 'null') return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch (e) {
    return '';
  }
}

api.runtime.onConnect.addListener((page) => {
  if (page.name !== 'qxukey-page') return;
  const sender = page.sender || {};
  // Only the top frame: a bank's page framed by another site asks nothing.
  if (sender.id !== api.runtime.id || (sender.frameId !== undefined && sender.frameId !== 0)) {
    page.disconnect();
    return;
  }
  const origin = senderOrigin(sender);
  let host = null;

  function openHost() {
    host = api.runtime.connectNative(HOST);
    host.onMessage.addListener((answer) => page.postMessage({ answer }));
    host.onDisconnect.addListener((port) => {
      const error = (port && port.error) || api.runtime.lastError;
      host = null;
      page.postMessage({ hostGone: error ? String(error.message || error) : 'the host ended' });
    });
  }

  page.onMessage.addListener((request) => {
    if (!host) openHost();
    host.postMessage({ origin, request });
  });
  // The page went (closed, reloaded, navigated): its host ends and gives the key back.
  page.onDisconnect.addListener(() => {
    if (host) host.disconnect();
    host = null;
  });
});
