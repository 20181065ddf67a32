'use strict';
// Starts Debian's Chromium or Firefox ESR through puppeteer-core for the browser tests: headless, on a
// profile folder the test made, and kept away from every outside service. puppeteer downloads no
// browser here; the test's own time-out bounds every run.
const puppeteer = require('puppeteer-core');

const EXECUTABLES = {
  chromium: '/usr/lib/chromium/chromium',
  firefox: '/usr/bin/firefox-esr',
};

const CHROMIUM_ARGS = [
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--no-default-browser-check',
  '--disable-sync',
];

// puppeteer's own profile defaults already keep Firefox from updating and reporting; these close the
// rest of its outside traffic.
const FIREFOX_PREFS = {
  'app.update.auto': false,
  'app.update.enabled': false,
  'browser.safebrowsing.downloads.remote.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'extensions.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'toolkit.telemetry.enabled': false,
};

// name: 'chromium' or 'firefox'. options:
//   profile  the profile folder (Chromium's user data folder, Firefox's profile: an NSS database)
//   args     more command line arguments; prefs: more Firefox preferences
//   launch   more puppeteer launch options (for example ignoreDefaultArgs)
async function launch(name, options = {}) {
  const executablePath = EXECUTABLES[name];
  if (!executablePath) throw new Error(`no such browser: ${name}`);
  const common = {
    executablePath,
    headless: true,
    userDataDir: options.profile,
    // The tests' servers present certificates of their own making.
    acceptInsecureCerts: true,
    ...options.launch,
  };
  if (name === 'chromium') {
    // As root Chromium ends at once unless it runs without its sandbox.
    const root = typeof process.getuid === 'function' && process.getuid() === 0;
    const args = [...CHROMIUM_ARGS, ...(root ? ['--no-sandbox'] : []), ...(options.args || [])];
    return puppeteer.launch({ ...common, browser: 'chrome', args });
  }
  return puppeteer.launch({
    ...common,
    browser: 'firefox',
    args: options.args || [],
    extraPrefsFirefox: { ...FIREFOX_PREFS, ...(options.prefs || {}) },
  });
}

module.exports = { launch, EXECUTABLES };
