// Drives Chromium (playwright-core) for tests/test_notebook.py and prints one JSON report.
//   node notebook_driver.js PLAYWRIGHT CHROMIUM lab URL COUNT
//     opens the notebook at URL in JupyterLab, runs every cell, waits for COUNT charts of the
//     renderer, measures them, reads each one's tooltip and saves the notebook
//   node notebook_driver.js PLAYWRIGHT CHROMIUM page URL COUNT
//     opens a saved page with every request but file: ones refused, waits for COUNT charts of
//     the HTML fallback and measures them
"use strict";
const [playwrightPath, chromiumPath, mode, url, countText] = process.argv.slice(2);
const { chromium } = require(playwrightPath);
const count = Number(countText);
const TIMEOUT = 150000;

// Per chart: its canvas size and the share of pixels that are neither blank nor white.
function measure(selector) {
  return Array.from(document.querySelectorAll(selector)).map((el) => {
    const canvas = el.querySelector("canvas");
    if (!canvas) return { canvas: false };
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let drawn = 0;
    for (let i = 0; i < data.length; i += 4) {
      const white = data[i] > 245 && data[i + 1] > 245 && data[i + 2] > 245;
      if (data[i + 3] > 0 && !white) drawn++;
    }
    return { canvas: true, width: canvas.width, height: canvas.height,
             drawn: drawn / (data.length / 4) };
  });
}

async function lab(page) {
  await page.goto(url);
  await page.waitForFunction(() => {
    const app = window.jupyterapp;
    return app && app.shell.currentWidget && app.shell.currentWidget.sessionContext;
  }, null, { timeout: TIMEOUT });
  await page.evaluate(async () => {
    const panel = window.jupyterapp.shell.currentWidget;
    await panel.sessionContext.ready;
    await window.jupyterapp.commands.execute("notebook:run-all-cells");
  });
  const selector = ".lumivex-output";
  await page.waitForFunction(([s, n]) => document.querySelectorAll(s + " canvas").length >= n,
                             [selector, count], { timeout: TIMEOUT });
  await page.waitForTimeout(1500); // the first drawing's animation
  const charts = await page.evaluate(measure, selector);
  // Each chart's tooltip at a third of its width: what it lists.
  for (let at = 0; at < charts.length; at++) {
    const box = await page.evaluate(([s, i]) => {
      const el = document.querySelectorAll(s)[i];
      el.scrollIntoView({ block: "center" });
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 3, y: r.top + r.height / 2 };
    }, [selector, at]);
    await page.mouse.move(box.x, box.y);
    await page.waitForTimeout(400);
    charts[at].tooltip = await page.evaluate(([s, i]) => {
      const el = document.querySelectorAll(s)[i];
      const shown = Array.from(el.querySelectorAll("div")).filter(
        (d) => d.style.zIndex === "9999999" && d.style.display !== "none" && d.innerText.trim());
      return shown.length ? shown[0].innerText : null;
    }, [selector, at]);
  }
  const injected = await page.evaluate(() => window.__injected === undefined ? null
                                                : String(window.__injected));
  const html = await page.evaluate(() => document.querySelectorAll(
    ".jp-RenderedHTMLCommon .lumivex-chart").length);
  await page.evaluate(async () => {
    const panel = window.jupyterapp.shell.currentWidget;
    await panel.context.save();
  });
  return { charts, htmlCharts: html, injected };
}

async function savedPage(page) {
  const refused = [];
  await page.route("**/*", (route) => {
    const target = route.request().url();
    if (target.startsWith("file:")) return route.continue();
    refused.push(target);
    return route.abort();
  });
  await page.goto(url);
  const selector = ".lumivex-chart";
  await page.waitForFunction(([s, n]) => document.querySelectorAll(s + " canvas").length >= n,
                             [selector, count], { timeout: TIMEOUT });
  await page.waitForTimeout(1500);
  return { charts: await page.evaluate(measure, selector), refused: refused.length };
}

(async () => {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--disable-gpu", "--no-first-run", "--disable-dev-shm-usage"],
  });
  const errors = [];
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 1000 } });
    page.on("pageerror", (error) => errors.push(String(error)));
    const report = mode === "lab" ? await lab(page) : await savedPage(page);
    report.errors = errors;
    process.stdout.write(JSON.stringify(report) + "\n");
  } finally {
    await browser.close();
  }
})().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
