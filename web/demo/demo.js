// The demo bank's page: the customer's certificates through QXUKeyWeb.list(), a transfer as the
// transaction XML that the key shows, and its signature through QXUKeyWeb.sign().
'use strict';

(() => {
  const key = window.QXUKeyWeb;
  const $ = (id) => document.getElementById(id);
  let chosen = null;

  function escapeXml(s) {
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
  }

  // The transaction document: what the key's screen shows is exactly what is signed.
  function transferDocument() {
    return '<?xml version="1.0" encoding="UTF-8"?>\n<SignData>\n  <TradeType name="转账汇款"/>\n  <Fields>\n' +
      `    <Field name="收款人：">${escapeXml($('payee').value)}</Field>\n` +
      `    <Field name="收款账号：">${escapeXml($('account').value)}</Field>\n` +
      `    <Field name="金额：">${escapeXml($('amount').value)}</Field>\n` +
      '  </Fields>\n</SignData>\n';
  }

  function status(id, text, kind) {
    $(id).textContent = text;
    $(id).className = 'status ' + (kind || '');
  }

  function explain(e) {
    return `${e.message} (${e.code})`;
  }

  async function list() {
    try {
      const hello = await key.hello();
      if (!hello.manager) {
        status('keys-status', 'The key manager is not running: plug the key in.', 'error');
        return;
      }
      const { keys } = await key.list();
      const rows = $('certificates').querySelector('tbody');
      rows.textContent = '';
      chosen = null;
      for (const k of keys) {
        for (const c of k.certificates) {
          if (c.key_spec !== 2) continue;
          const tr = document.createElement('tr');
          const radio = document.createElement('input');
          radio.type = 'radio';
          radio.name = 'certificate';
          radio.addEventListener('change', () => choose(tr, c));
          const cells = [k.label, c.subject, c.container, c.algorithm];
          const first = document.createElement('td');
          first.appendChild(radio);
          tr.appendChild(first);
          for (const text of cells) {
            const td = document.createElement('td');
            td.textContent = text;
            tr.appendChild(td);
          }
          rows.appendChild(tr);
          if (!chosen) {
            radio.checked = true;
            choose(tr, c);
          }
        }
      }
      $('certificates').hidden = rows.children.length === 0;
      status('keys-status', rows.children.length === 0 ? 'No key with a signature certificate is plugged in.'
        : `${keys.length} key(s) plugged in; choose the certificate to sign with.`, rows.children.length ? 'done' : 'error');
    } catch (e) {
      status('keys-status', explain(e), 'error');
    }
  }

  function choose(tr, certificate) {
    for (const row of document.querySelectorAll('#certificates tr')) row.classList.remove('chosen');
    tr.classList.add('chosen');
    chosen = certificate;
    $('sign').disabled = false;
  }

  async function sign() {
    const document_ = transferDocument();
    $('sign').disabled = true;
    $('cancel').disabled = false;
    $('result').hidden = true;
    status('sign-status', 'Read the transfer on the key\'s screen, press its confirm button, then type the PIN on the key.');
    try {
      const signed = await key.sign({ certificate: { sha1: chosen.sha1 }, document: document_, algorithm: chosen.algorithm });
      status('sign-status', 'Signed on the key.', 'done');
      $('result-summary').textContent = `${signed.algorithm} signature by the certificate ${signed.sha1} (base64):`;
      $('signature').textContent = signed.signature;
      const digest = signed.algorithm === 'sm2-sm3' ? '-sm3 -sigopt distid:1234567812345678' : '-sha256';
      $('check').textContent = 'base64 -d > signature.bin      # the signature above\n' +
        'openssl x509 -inform der -in customer.der -pubkey -noout > customer.pem\n' +
        `openssl dgst ${digest} -verify customer.pem -signature signature.bin transfer.xml`;
      $('result').hidden = false;
    } catch (e) {
      status('sign-status', explain(e), 'error');
    } finally {
      $('sign').disabled = !chosen;
      $('cancel').disabled = true;
    }
  }

  function showDocument() {
    $('document').textContent = transferDocument();
  }

  $('list').addEventListener('click', list);
  $('sign').addEventListener('click', sign);
  $('cancel').addEventListener('click', () => key.cancel());
  $('transfer-form').addEventListener('input', showDocument);
  showDocument();
  list();
})();
