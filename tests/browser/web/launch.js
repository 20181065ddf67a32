// Debian's chromium or firefox-esr, headless, through puppeteer-core, with the QXUKey extension
// loaded unpacked, and in the environment's HOME: Chromium's profile in ~/.config/chromium (so that it
// reads the user's native messaging hosts there), Firefox's host manifests in ~/.mozilla.
'use strict';

const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const CHROMIUM = '/usr/lib/chromium/chromium';
const FIREFOX = '/usr/bin/firefox-esr';

// Nothing of the browsers' own services: no updates, no telemetry, no first-run pages.
const QUIET_CHROMIUM = ['--disable-background-networking', '--disable-component-update', '--no-first-run',
  '--disable-sync', '--no-default-browser-check', '--disable-default-apps'];
const QUIET_FIREFOX = {
  'app.update.enabled': false,
  'app.update.auto': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'browser.shell.checkDefaultBrowser': false,
  'extensions.update.enabled': false,
  'xpinstall.signatures.required': false,
};

async function launch(kind, extensionDir) {
  const home = process.env.HOME || os.homedir();
  if (kind === 'chromium') {
    const browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: path.join(home, '.config', 'chromium'),
      ignoreDefaultArgs: ['--disable-extensions'],
      args: ['--no-sandbox', `--load-extension=${extensionDir}`, `--disable-extensions-except=${extensionDir}`,
        ...QUIET_CHROMIUM],
    });
    return browser;
  }
  if (kind === 'firefox') {
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: FIREFOX,
      headless: true,
      extraPrefsFirefox: QUIET_FIREFOX,
    });
    await browser.installExtension(extensionDir);
    return browser;
  }
  throw new Error(`unknown browser ${kind}`);
}

module.exports = { launch };
