// Drives Debian's Chromium through a recording's page: opens the printed
// address (which sets the token's cookie), goes to the recording, waits for
// its picture, moves to another frame with the frame number, switches to
// "before", switches back, and sets one of the recording's own settings.
// Prints what it saw as JSON; screenshots go to OUT_DIR.
//   node picture_check.js PRINTED_ADDRESS RECORDING_URL OUT_DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [printed, recordingUrl, outDir] = process.argv.slice(2);
const timeout = 60000;

// The picture as the page shows it: its address, its decoded size and a
// digest of its pixels (drawn into a canvas).
async function picture(page) {
  await page.waitForFunction(() => {
    const img = document.querySelector('#p-image');
    return img && img.complete && img.naturalWidth > 0 && img.getAttribute('src');
  }, null, { timeout });
  return page.$eval('#p-image', (img) => {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let sum = 0;
    for (let i = 0; i < d.length; i += 97) sum = (sum * 31 + d[i]) % 1000000007;
    return { src: img.getAttribute('src'), width: img.naturalWidth, height: img.naturalHeight, digest: sum,
             shownWidth: img.getBoundingClientRect().width };
  });
}

async function changed(page, before) {
  await page.waitForFunction((src) => {
    const img = document.querySelector('#p-image');
    return img.getAttribute('src') !== src && img.complete && img.naturalWidth > 0;
  }, before.src, { timeout });
  return picture(page);
}

(async () => {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'rvffs-chromium-'));
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  const result = { errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    await page.goto(printed, { waitUntil: 'load' });
    await page.goto(recordingUrl, { waitUntil: 'load' });
    result.first = await picture(page);
    await page.waitForFunction(() => document.querySelectorAll('#p-facts dt').length > 0, null, { timeout });
    result.facts = await page.$$eval('#p-facts dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextSibling.textContent]));
    result.frameMax = await page.$eval('#p-frame', (r) => r.max);
    result.pageScrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    await page.screenshot({ path: path.join(outDir, 'picture-frame0.png'), fullPage: true });

    await page.fill('#p-frame-number', '2');
    await page.press('#p-frame-number', 'Enter');
    await page.$eval('#p-frame-number', (e) => e.dispatchEvent(new Event('change')));
    result.moved = await changed(page, result.first);
    result.sliderValue = await page.$eval('#p-frame', (r) => r.value);

    await page.check('#p-before');
    result.before = await changed(page, result.moved);
    await page.screenshot({ path: path.join(outDir, 'picture-before.png'), fullPage: true });
    await page.uncheck('#p-before');
    result.after = await changed(page, result.before);

    await page.selectOption('#o-chroma_smooth', '5');
    await page.waitForFunction(() => /Saved/.test(document.querySelector('#p-status').textContent), null, { timeout });
    result.smoothed = await changed(page, result.after);
    await page.waitForFunction(() => /chroma_smooth|cs5x5/.test(document.querySelector('#p-facts').textContent),
      null, { timeout });
    result.ownShown = await page.$eval('#o-chroma_smooth', (s) => s.value);
    await page.screenshot({ path: path.join(outDir, 'picture-smoothed.png'), fullPage: true });
  } catch (e) {
    result.errors.push(String(e && e.stack || e));
  } finally {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result));
})();
