// Drives Debian's Chromium through a folder of many recordings at 1280 × 800:
// opens the printed address, and reports what the page asked the server for
// once it had settled (rows and previews near the view only), then scrolls
// to the end and reports again, with the times taken, the page's size and
// whether anything scrolls sideways. Prints JSON; a screenshot goes to OUT_DIR.
//   node many_check.js PRINTED_ADDRESS OUT_DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const [printed, outDir] = process.argv.slice(2);
const timeout = 120000;

function counts() {
  return {
    rows: document.querySelectorAll('#listing tr[delayedsrc]').length,
    waiting: document.querySelectorAll('#listing tr.delayedodd, #listing tr.delayedeven').length,
    scrollWidth: document.documentElement.scrollWidth,
  };
}

// No request in flight for `quiet` ms.
async function settled(page, asked, quiet) {
  let last = -1;
  for (;;) {
    const n = asked.length;
    if (n === last) return;
    last = n;
    await page.waitForTimeout(quiet);
  }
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
    viewport: { width: 1280, height: 800 },
  });
  const result = { errors: [] };
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('pageerror', (e) => result.errors.push(String(e)));
    const asked = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith('_ROWDATA.html')) asked.push('row');
      else if (u.pathname.endsWith('_PREVIEW.gif')) asked.push('gif');
    });
    const tally = () => ({ rowdata: asked.filter((a) => a === 'row').length,
                           gifs: asked.filter((a) => a === 'gif').length });
    const t0 = Date.now();
    const response = await page.goto(printed, { waitUntil: 'load' });
    result.pageBytes = (await response.body()).length;
    result.loadMs = Date.now() - t0;
    // The rows in view are filled.
    await page.waitForFunction(() => {
      const first = document.querySelector('#listing tr[delayedsrc]');
      return first && !first.classList.contains('delayedodd') && !first.classList.contains('delayedeven');
    }, null, { timeout });
    result.firstRowMs = Date.now() - t0;
    await settled(page, asked, 1000);
    result.settledMs = Date.now() - t0;
    result.atFirst = Object.assign(await page.evaluate(counts), tally());
    await page.screenshot({ path: path.join(outDir, 'many-recordings.png') });

    // Previews on: only those near the view are asked for.
    await page.click('#listing th input[type=button]');
    await settled(page, asked, 1000);
    result.withPreviews = tally();

    // Scrolled to the end, a screen at a time: every row is filled.
    const t1 = Date.now();
    await page.waitForFunction(() => {
      window.scrollBy(0, window.innerHeight);
      return document.querySelectorAll('#listing tr.delayedodd, #listing tr.delayedeven').length === 0;
    }, null, { timeout, polling: 100 });
    result.allRowsMs = Date.now() - t1;
    await settled(page, asked, 1000);
    result.atEnd = Object.assign(await page.evaluate(counts), tally());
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
