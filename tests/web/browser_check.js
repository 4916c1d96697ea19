// Drives Debian's Chromium through the web interface of a running mount and
// prints what it saw as JSON: the directory page with its rows filled in,
// the previews after the Load button, a sub-directory opened without its
// final slash, the page of one recording with its full preview, and two
// settings changed in the settings panel. Screenshots go to OUT_DIR.
//   node browser_check.js BASE_URL OUT_DIR RECORDING
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [base, outDir, recording] = process.argv.slice(2);
const timeout = 60000;

function allPreviewsDecoded() {
  const imgs = Array.from(document.querySelectorAll('img[delayedsrc]'));
  return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
}

function rowsFilled() {
  return document.querySelectorAll('tr[delayedsrc]').length > 0 &&
    document.querySelectorAll('tr.delayedodd, tr.delayedeven').length === 0;
}

async function rowsOf(page) {
  return page.$$eval('#listing tr[delayedsrc]', (trs) => trs.map((tr) => ({
    className: tr.className,
    cells: Array.from(tr.cells).map((td) => td.textContent.trim()),
    link: tr.querySelector('a') && tr.querySelector('a').getAttribute('href'),
  })));
}

async function main() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'rvffs-chromium-'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1600, height: 900 },
  });
  const errors = [];
  const result = { errors };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });

    await page.goto(base + '/', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.rows = await rowsOf(page);
    result.classes = await page.$$eval('#listing tr[class]', (trs) => trs.map((tr) => tr.className));
    result.folders = await page.$$eval('#listing tr:not([delayedsrc]) td a', (as) => as.map((a) => a.getAttribute('href')));
    await page.screenshot({ path: path.join(outDir, 'directory.png'), fullPage: true });

    await page.click('#listing th input[type=button]');
    await page.waitForFunction(allPreviewsDecoded, null, { timeout });
    result.loadButtonVisible = await page.isVisible('#listing th input[type=button]');
    result.previews = await page.$$eval('img[delayedsrc]', (imgs) => imgs.map((i) => ({
      src: i.getAttribute('src'), naturalWidth: i.naturalWidth, naturalHeight: i.naturalHeight, width: i.width,
    })));
    await page.screenshot({ path: path.join(outDir, 'directory-previews.png'), fullPage: true });

    await page.goto(base + '/clips', { waitUntil: 'load' });
    await page.waitForFunction(rowsFilled, null, { timeout });
    result.subdirectory = { url: page.url(), rows: await rowsOf(page) };
    await page.screenshot({ path: path.join(outDir, 'subdirectory.png'), fullPage: true });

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
    result.values = await page.evaluate(() => fetch('/get_value').then((r) => r.json()));
    await page.screenshot({ path: path.join(outDir, 'recording.png'), fullPage: true });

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
