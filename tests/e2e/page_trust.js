'use strict';
// The page in Chromium against the client of an end-to-end run, after a
// session failed at the server's certificate:
//   node tests/e2e/page_trust.js trust BASE AUTHFILE <<< CODE
//     the page offers the host and pin; "Trust this server and connect",
//     the code, until "connected"
//   node tests/e2e/page_trust.js changed BASE AUTHFILE
//     the page warns that the certificate changed and offers no trust
// BASE is the client's origin; AUTHFILE holds its "Authorization: Bearer"
// header line (the token never goes on a command line). Prints what it
// saw; exits non-zero when the page did not do it.
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('../web/fixtures.js');
const { loadApp } = require('../web/load-app.js');

const EN = loadApp('linux').I18N.en;

async function main() {
  const [mode, base, authFile] = process.argv.slice(2);
  if (!['trust', 'changed'].includes(mode) || !base || !authFile) {
    throw new Error('usage: page_trust.js trust|changed BASE AUTHFILE');
  }
  const token = fs.readFileSync(authFile, 'utf8').trim().replace(/^Authorization: Bearer /, '');
  const code = mode === 'trust' ? fs.readFileSync(0, 'utf8').trim() : '';
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 420, height: 900 } });
    const page = await context.newPage();
    await page.goto(`${base}/?token=${token}`);
    await page.waitForFunction(() => document.body.dataset.state === 'error', null, { timeout: 10000 });
    if (mode === 'changed') {
      await page.waitForFunction((k) => document.getElementById('troubleHint').textContent === k,
        EN['trouble.certChanged'], { timeout: 10000 });
      if (!(await page.evaluate(() => document.getElementById('trust').hidden))) throw new Error('trust was offered');
      console.log('page: the certificate changed; no trust offered');
      return;
    }
    await page.waitForFunction(() => !document.getElementById('trust').hidden, null, { timeout: 10000 });
    const [host, pin] = await page.evaluate(() => ['trustHost', 'trustPin'].map((i) => document.getElementById(i).textContent));
    console.log(`page: offers host ${host} pin ${pin}`);
    await page.getByRole('button', { name: 'Trust this server and connect' }).click();
    await page.waitForFunction(() => !document.getElementById('otpOverlay').hidden, null, { timeout: 10000 });
    await page.keyboard.type(code);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.state === 'connected', null, { timeout: 30000 });
    console.log('page: connected');
    if (process.env.VESK_WEB_SHOTS) {
      await page.screenshot({ path: path.join(process.env.VESK_WEB_SHOTS, 'e2e-trusted.png') });
    }
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.log(`page: ${err.message}`);
  process.exit(1);
});
