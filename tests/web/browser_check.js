// Drives Debian's Chromium through the web interface of a running mount and
// prints what it saw as JSON. First the refusals: the page without the
// token, a page on another loopback origin that tries to change settings
// (an image, GET and POST forms, no-cors fetches), and the server reached
// under a foreign name that resolves to it (DNS rebinding). Then the owner
// opens the printed address and uses the page: the directory with its rows
// filled in, the previews after the Load button, a sub-directory opened
// without its final slash, the page of one recording with its full preview,
// and two settings changed in the settings panel. Screenshots at 1280 x 800
// (and the directory at 1600 and 420 pixels wide) go to OUT_DIR.
//   node browser_check.js BASE_URL PRINTED_ADDRESS OUT_DIR RECORDING ATTACK_URL REBIND_URL
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [base, printed, outDir, recording, attackUrl, rebindUrl] = process.argv.slice(2);
const timeout = 60000;

function allPreviewsDecoded() {
  const imgs = Array.from(document.querySelectorAll('img[delayedsrc]'));
  return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
}

function rowsFilled() {
  return document.querySelectorAll('tr[delayedsrc]').length > 0 &&
    document.querySelectorAll('tr.delayedodd, tr.delayedeven').length === 0;
}

// Whether the table fits its card: nothing scrolls sideways and the last
// cell of every row ends inside the card.
function tableFits() {
  const card = document.querySelector('#listing');
  const table = card.querySelector('table');
  const right = card.getBoundingClientRect().right;
  const lastCells = Array.from(table.rows).map((r) => r.cells[r.cells.length - 1]);
  return {
    scrollWidth: card.scrollWidth,
    clientWidth: card.clientWidth,
    lastCellsInside: lastCells.every((c) => c.getBoundingClientRect().right <= right + 0.5),
  };
}

async function rowsOf(page) {
  return page.$$eval('#listing tr[delayedsrc]', (trs) => trs.map((tr) => ({
    className: tr.className,
    cells: Array.from(tr.cells).map((td) => td.textContent.trim()),
    link: tr.querySelector('a') && tr.querySelector('a').getAttribute('href'),
  })));
}

async function values(page) {
  return page.evaluate(() => fetch('/get_value').then((r) => r.json()));
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'rvffs-chromium-'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const rebindHost = new URL(rebindUrl).hostname;
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${rebindHost} 127.0.0.1`],
    viewport: { width: 1280, height: 800 },
  });
  const errors = [];
  const result = { errors };
  try {
    const page = context.pages()[0] || await context.newPage();
    // Refusals and the missing folder are expected to fail to load.
    let failuresExpected = true;
    page.on('pageerror', (e) => errors.push(String(e)));
    result.consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() === 'error' && !failuresExpected) {
        result.consoleErrors.push({ text: m.text(), url: m.location().url });
      }
    });

    // Without the token: a one-line page that says how to get in.
    const refused = await page.goto(base + '/', { waitUntil: 'load' });
    result.withoutToken = { status: refused.status(), text: (await page.textContent('body')).trim() };
    await page.screenshot({ path: path.join(outDir, 'without-token.png') });

    // The printed address: the cookie, and the same page without the token.
    const opened = await page.goto(printed, { waitUntil: 'load' });
    result.opened = {
      status: opened.status(),
      url: page.url(),
      redirectedFrom: opened.request().redirectedFrom() && opened.request().redirectedFrom().url(),
      cookies: (await context.cookies(base)).map((c) => ({
        name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite, path: c.path,
        holdsToken: printed.endsWith('?token=' + c.value),
      })),
    };
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.valuesBefore = await values(page);

    // Another origin tries to change settings while the owner's cookie is set.
    const attacker = await context.newPage();
    await attacker.goto(attackUrl, { waitUntil: 'load' });
    await attacker.waitForFunction(() => window.attackDone === true, null, { timeout });
    result.attack = await attacker.evaluate(() => window.attackSeen);
    await attacker.close();
    result.valuesAfterAttack = await values(page);

    // A foreign name for the same server: refused before anything is read.
    const rebound = await context.newPage();
    const rebindResponse = await rebound.goto(rebindUrl + '/get_value', { waitUntil: 'load' });
    result.rebind = { status: rebindResponse.status(), text: (await rebound.textContent('body')).trim() };
    await rebound.close();

    failuresExpected = false;
    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.rows = await rowsOf(page);
    result.classes = await page.$$eval('#listing tr[class]', (trs) => trs.map((tr) => tr.className));
    result.folders = await page.$$eval('#listing tr:not([delayedsrc]) td a', (as) => as.map((a) => a.getAttribute('href')));
    result.footer = (await page.textContent('footer')).trim();
    result.fits = await page.evaluate(tableFits);
    await page.screenshot({ path: path.join(outDir, 'directory.png'), fullPage: true });

    await page.click('#listing th input[type=button]');
    await page.waitForFunction(allPreviewsDecoded, null, { timeout });
    result.loadButtonVisible = await page.isVisible('#listing th input[type=button]');
    result.previews = await page.$$eval('img[delayedsrc]', (imgs) => imgs.map((i) => ({
      src: i.getAttribute('src'), naturalWidth: i.naturalWidth, naturalHeight: i.naturalHeight, width: i.width,
    })));
    result.fitsWithPreviews = await page.evaluate(tableFits);
    await page.screenshot({ path: path.join(outDir, 'directory-previews.png'), fullPage: true });

    await page.goto(base + '/clips', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.subdirectory = { url: page.url(), rows: await rowsOf(page) };
    await page.screenshot({ path: path.join(outDir, 'subdirectory.png'), fullPage: true });

    failuresExpected = true;
    const missing = await page.goto(base + '/no/such/folder/', { waitUntil: 'load' });
    result.missing = { status: missing.status(), text: (await page.textContent('#listing')).trim() };
    await page.screenshot({ path: path.join(outDir, 'missing.png'), fullPage: true });
    failuresExpected = false;

    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    await page.click(`#listing tr[delayedsrc] a[href="${recording}"]`);
    await page.waitForFunction(() => {
      const img = document.querySelector('#listing hr + img');
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout });
    result.recording = await page.evaluate(() => {
      const img = document.querySelector('#listing hr + img');
      const row = document.querySelectorAll('#listing tr')[1];
      return {
        path: location.pathname,
        preview: { src: img.getAttribute('src'), naturalWidth: img.naturalWidth, naturalHeight: img.naturalHeight },
        cells: Array.from(row.cells).map((td) => td.textContent.trim()),
      };
    });
    result.recordingFits = await page.evaluate(tableFits);

    await page.selectOption('#s-badpix', '2');
    await page.waitForFunction(() => document.querySelector('#settings-status').textContent.startsWith('Bad pixels set to'),
      null, { timeout });
    await page.fill('#s-deflicker', '6000');
    await page.press('#s-deflicker', 'Tab');
    await page.waitForFunction(() => document.querySelector('#settings-status').textContent.startsWith('Deflicker set to'),
      null, { timeout });
    result.status = await page.textContent('#settings-status');
    result.shown = await page.evaluate(() => ({
      badpix: document.querySelector('#s-badpix').value,
      deflicker: document.querySelector('#s-deflicker').value,
    }));
    result.values = await values(page);
    await page.screenshot({ path: path.join(outDir, 'recording.png'), fullPage: true });

    await page.setViewportSize({ width: 1600, height: 900 });
    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.fitsWide = await page.evaluate(tableFits);
    await page.screenshot({ path: path.join(outDir, 'directory-wide.png'), fullPage: true });

    await page.setViewportSize({ width: 420, height: 900 });
    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    await page.screenshot({ path: path.join(outDir, 'directory-narrow.png'), fullPage: true });
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
