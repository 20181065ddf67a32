'use strict';
// The bank's site of the browser login tests, on 127.0.0.1: HTTPS that requires a client certificate
// issued by the test CA and shows the subject it received, and beside it plain HTTP with a page that
// needs no certificate. TLS 1.2 only: the key signs PKCS#1 v1.5, and TLS 1.3 wants RSA-PSS of a
// client. Node does every handshake on its own connection, so a browser that stalls in one (a
// customer at the keypad) holds up no other.
//   node server.js --tls-port N --http-port N --cert PEM --key PEM --ca PEM [--handshake-ms N]
// Prints "listening" when both ports listen, then a line per handshake refused and per page served.
const fs = require('fs');
const http = require('http');
const https = require('https');

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  process.stdout.write('usage: node server.js --tls-port N --http-port N --cert PEM --key PEM --ca PEM ' +
    '[--handshake-ms N]\n');
  process.exit(0);
}

function option(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) {
    process.stderr.write(`server.js: --${name} is missing\n`);
    process.exit(2);
  }
  return process.argv[at + 1];
}

function optional(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 || at + 1 >= process.argv.length ? fallback : process.argv[at + 1];
}

function escape(text) {
  return String(text).replace(/[&<>"]/g, c => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

// A distinguished name in the order the certificate holds it, as OpenSSL prints it.
function dn(name) {
  return Object.entries(name || {})
    .map(([k, v]) => `${k}=${Array.isArray(v) ? v.join('+') : v}`)
    .join(', ');
}

const STYLE = `body{font-family:"DejaVu Sans",sans-serif;margin:0;background:#eef2f6;color:#1d2733}
header{background:#9b1c24;color:#fff;padding:18px 32px;font-size:22px;font-weight:bold}
main{margin:32px;padding:24px 32px;background:#fff;border-radius:8px;box-shadow:0 1px 4px #0003;max-width:720px}
dt{color:#5a6572;font-size:13px;margin-top:14px}dd{margin:2px 0 0;font-size:17px}
.ok{color:#1e7a34;font-weight:bold;font-size:19px}`;

function page(title, body) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${escape(title)}</title>` +
    `<style>${STYLE}</style></head><body><header>Example Bank · Online banking</header><main>${body}</main></body></html>`;
}

const tls = https.createServer({
  cert: fs.readFileSync(option('cert')),
  key: fs.readFileSync(option('key')),
  ca: fs.readFileSync(option('ca')),
  requestCert: true,
  rejectUnauthorized: true,
  minVersion: 'TLSv1.2',
  maxVersion: 'TLSv1.2',
  // Firefox keeps a connection open when its signature failed (the customer cancelled at the keypad)
  // and shows its error only once the server gives up on the handshake.
  handshakeTimeout: Number(optional('handshake-ms', '20000')),
}, (req, res) => {
  const cert = req.socket.getPeerCertificate();
  const subject = dn(cert.subject);
  console.log(`served ${req.url} to subject ${subject} over ${req.socket.getProtocol()}`);
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(page('Logged in', `<p class="ok" id="welcome">You are logged in with your security key.</p><dl>` +
    `<dt>Certificate subject</dt><dd id="subject">${escape(subject)}</dd>` +
    `<dt>Issued by</dt><dd id="issuer">${escape(dn(cert.issuer))}</dd>` +
    `<dt>Connection</dt><dd id="protocol">${escape(req.socket.getProtocol())}, ` +
    `${escape(req.socket.getCipher().name)}</dd></dl>`));
});
tls.on('tlsClientError', err => console.log(`refused a handshake: ${err.code || err.message}`));

const plain = http.createServer((req, res) => {
  console.log(`served ${req.url} without a certificate`);
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(page('Welcome', '<p id="plain">Welcome to Example Bank.</p>'));
});

let listening = 0;
const ready = () => {
  if (++listening === 2) console.log('listening');
};
tls.listen(Number(option('tls-port')), '127.0.0.1', ready);
plain.listen(Number(option('http-port')), '127.0.0.1', ready);
