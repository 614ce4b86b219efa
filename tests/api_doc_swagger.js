// Opens the documentation page of a running server in headless Chromium (puppeteer-core
// over the DevTools protocol), lists the operations the page shows and runs "Try it out"
// of GET "/api/v2/drivers" from the page.
//
//   node tests/api_doc_swagger.js http://127.0.0.1:3000 <profile folder>
//
// Prints {"operations": ["GET /api/v2/drivers", ...], "tryItOut": <status text>}.

'use strict';

const puppeteer = require('puppeteer-core');

const [base, profile] = process.argv.slice(2);

async function main() {
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(base + '/api/swagger-ui/', { waitUntil: 'load' });
    await page.waitForSelector('.opblock');
    const operations = await page.$$eval('.opblock', (blocks) =>
      blocks.map((b) => {
        const method = b.querySelector('.opblock-summary-method').textContent.trim();
        const path = b.querySelector('.opblock-summary-path').getAttribute('data-path');
        return `${method} ${path}`;
      }),
    );

    // Expand the operation, switch to "Try it out" and execute it; the page sends the
    // request to the server that served the document.
    const block = '#operations-default-get_all';
    await page.click(`${block} .opblock-summary`);
    await page.waitForSelector(`${block} .try-out__btn`);
    await page.click(`${block} .try-out__btn`);
    await page.waitForSelector(`${block} .execute`);
    await page.click(`${block} .execute`);
    const status = await page.waitForSelector(`${block} .live-responses-table .response .response-col_status`);
    const tryItOut = (await status.evaluate((e) => e.textContent)).trim();
    console.log(JSON.stringify({ operations, tryItOut }));
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.log(JSON.stringify({ error: String(e.stack || e) }));
  process.exit(1);
});
