// Drives one browser for a system test: serves the test page on two origins of 127.0.0.1 (one that
// the test's settings allow, one they do not), then takes one JSON command per line on standard input
// and answers each with one JSON line on standard output.
//   {"cmd":"open","tab":"a","site":"allowed"|"other","path":"/"}   a new tab on that site's page
//   {"cmd":"call","tab":"a","method":"sign","args":{...}}          starts QXUKeyWeb[method](args)
//   {"cmd":"result","tab":"a","call":1,"timeoutMs":60000}          that call's value or error
//   {"cmd":"click","tab":"a","selector":"#sign"}
//   {"cmd":"text","tab":"a","selector":"#status","contains":"Signed","timeoutMs":60000}
//                                        the element's text once it holds that
//   {"cmd":"screenshot","tab":"a","file":"/tmp/x.png"}
//   {"cmd":"close","tab":"a"}   {"cmd":"quit"}
// The first line out is {"ready":true,"allowed":ORIGIN,"other":ORIGIN}. Usage:
//   node driver.js --browser chromium|firefox --extension DIR --site DIR --page-script FILE
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const { launch } = require('./launch');

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`--${name} is missing`);
  return process.argv[i + 1];
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.xml': 'application/xml; charset=utf-8' };

// A site of the files in dir, plus the page script at /qxukey-web.js; nothing outside dir.
function serve(dir, pageScript) {
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = p === '/qxukey-web.js' ? pageScript : path.join(dir, p.endsWith('/') ? p + 'index.html' : p);
    if (file !== pageScript && !path.resolve(file).startsWith(path.resolve(dir) + path.sep)) file = '';
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

async function main() {
  const kind = option('browser');
  const site = option('site');
  const pageScript = option('page-script');
  const servers = { allowed: await serve(site, pageScript), other: await serve(site, pageScript) };
  const origin = (s) => `http://127.0.0.1:${s.address().port}`;
  const browser = await launch(kind, option('extension'));
  const tabs = new Map();
  let calls = 0;
  out({ ready: true, allowed: origin(servers.allowed), other: origin(servers.other) });

  const commands = {
    async open(c) {
      const page = await browser.newPage();
      page.on('console', (m) => process.stderr.write(`[${c.tab}] ${m.text()}\n`));
      await page.goto(origin(servers[c.site || 'allowed']) + (c.path || '/'), { waitUntil: 'load' });
      await page.waitForFunction(() => typeof window.QXUKeyWeb === 'object', { timeout: 30000, polling: 100 });
      tabs.set(c.tab, page);
      return {};
    },
    async call(c) {
      const n = ++calls;
      await tabs.get(c.tab).evaluate((n, method, args) => {
        window.__qx = window.__qx || {};
        window.QXUKeyWeb[method](args).then(
          (value) => { window.__qx[n] = { value }; },
          (e) => { window.__qx[n] = { error: { code: e.code, message: e.message, triesLeft: e.triesLeft } }; });
      }, n, c.method, c.args || {});
      return { call: n };
    },
    async result(c) {
      const page = tabs.get(c.tab);
      // Polled on a timer: a tab in the background gets no animation frames.
      await page.waitForFunction((n) => window.__qx && window.__qx[n], { timeout: c.timeoutMs || 60000, polling: 100 },
        c.call);
      return page.evaluate((n) => window.__qx[n], c.call);
    },
    async click(c) {
      await tabs.get(c.tab).click(c.selector);
      return {};
    },
    async text(c) {
      const page = tabs.get(c.tab);
      await page.waitForFunction((sel, part) => {
        const e = document.querySelector(sel);
        return e && e.textContent.includes(part);
      }, { timeout: c.timeoutMs || 60000, polling: 100 }, c.selector, c.contains || '');
      return { text: await page.$eval(c.selector, (e) => e.textContent) };
    },
    async screenshot(c) {
      await tabs.get(c.tab).screenshot({ path: c.file, fullPage: true });
      return {};
    },
    async close(c) {
      await tabs.get(c.tab).close();
      tabs.delete(c.tab);
      return {};
    },
  };

  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let c;
    try {
      c = JSON.parse(line);
    } catch (e) {
      out({ fault: `not JSON: ${line}` });
      continue;
    }
    if (c.cmd === 'quit') break;
    try {
      if (!commands[c.cmd]) throw new Error(`unknown command ${c.cmd}`);
      if (c.cmd !== 'open' && c.tab !== undefined && !tabs.has(c.tab)) throw new Error(`no tab ${c.tab}`);
      out(await commands[c.cmd](c));
    } catch (e) {
      out({ fault: String(e && e.message ? e.message : e) });
    }
  }
  await browser.close();
  // Keep-alive connections of the closed browser would hold the servers open.
  process.exit(0);
}

main().catch((e) => {
  out({ fault: String(e && e.stack ? e.stack : e) });
  process.exit(1);
});
