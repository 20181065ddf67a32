'use strict';
// One browser session of the login tests: opens each page in turn (a URL, or "reload" for the page
// open now) and prints one JSON line per page: whether it showed the key's subject (or the plain page),
// or how it failed. The customer's part (the PIN on the key's keypad) is the test's.
//   node login.js --browser chromium|firefox --profile DIR [--screenshot PNG] [--page-ms N] PAGE...
// The test bounds the whole run with a time-out; --page-ms bounds each page (default 90000).
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'lib', 'launch.js'));

function parse(argv) {
  const out = { pages: [], pageMs: 90000 };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a === '--help' || a === '-h') {
      out.help = true;
    } else if (['--browser', '--profile', '--screenshot', '--page-ms'].includes(a)) {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      out[a.slice(2).replace('-ms', 'Ms')] = argv[++i];
    } else if (a.startsWith('--')) {
      throw new Error(`unknown option ${a}`);
    } else {
      out.pages.push(a);
    }
  }
  out.pageMs = Number(out.pageMs);
  return out;
}

// What the page shows: the subject of a logged-in page, the plain page, or neither.
async function outcome(page) {
  return page.evaluate(() => {
    const text = id => (document.getElementById(id) || {}).textContent || '';
    return {
      subject: text('subject'),
      plain: text('plain') !== '',
      title: document.title,
      url: location.href,
    };
  });
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`login.js: ${e.message}\n`);
    return 2;
  }
  if (o.help) {
    process.stdout.write('usage: node login.js --browser chromium|firefox --profile DIR [--screenshot PNG] ' +
      '[--page-ms N] URL|reload...\n');
    return 0;
  }
  if (!o.browser || !o.profile || o.pages.length === 0) throw new Error('--browser, --profile and a page are needed');
  // Firefox picks the client certificate itself; Chromium by its AutoSelectCertificateForUrls policy.
  const browser = await launch(o.browser, {
    profile: o.profile,
    prefs: { 'security.default_personal_cert': 'Select Automatically' },
  });
  let shot = o.screenshot;
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 900, height: 480 });
    let last = '';
    for (const [i, target] of o.pages.entries()) {
      const line = { page: i + 1, target, ok: false, subject: '', plain: false, error: '' };
      try {
        // A page that failed is the browser's error page: loading the address again is the reload.
        if (target !== 'reload') last = target;
        await page.goto(last, { timeout: o.pageMs });
        // After an error page Chromium may report the load before the new document is there to read.
        await page.waitForSelector('#subject, #plain', { timeout: 5000 }).catch(() => {});
        Object.assign(line, await outcome(page));
        line.ok = line.subject !== '' || line.plain;
      } catch (e) {
        line.error = String(e.message || e).split('\n')[0];
      }
      if (line.ok && line.subject && shot) {
        await page.screenshot({ path: shot });
        shot = null;
      }
      process.stdout.write(JSON.stringify(line) + '\n');
    }
  } finally {
    await browser.close();
  }
  return 0;
}

main().then(code => process.exit(code), e => {
  process.stderr.write(`login.js: ${e.message || e}\n`);
  process.exit(1);
});
