"use strict";
// The picker page in a headless Chromium, wired to the picker's native state machine (page_host):
// every message a page posts goes to the native side, and every state the native side pushes is
// evaluated in the pages, as the picker windows do. Each test waits for explicit conditions (a
// message, a pushed state, an element's state), never for time.
const { test, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");
const { spawn, execFileSync } = require("node:child_process");
const { chromium } = require("playwright-core");

const HOST = process.env.OSTREL_PICKER_PAGE_HOST;
const CHROMIUM = process.env.OSTREL_CHROMIUM || findOnPath("chromium");
const VIEWPORT = { width: 1000, height: 800 };
const FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];
const PAGE_URL = "http://picker.invalid/";
const STATE_PREFIX = "window.stateManager.updateState(";

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const file = path.join(dir, name);
    if (dir && fs.existsSync(file)) return file;
  }
  throw new Error(`${name} is not on PATH`);
}

assert.ok(HOST, "OSTREL_PICKER_PAGE_HOST names the page host");
const PAGE_HTML = execFileSync(HOST, ["page"], { encoding: "utf8" });
const initScripts = new Map();
const initScript = (id) => {
  if (!initScripts.has(id)) initScripts.set(id, execFileSync(HOST, ["init", String(id)], { encoding: "utf8" }));
  return initScripts.get(id);
};

// One browser per device pixel ratio, each with a new empty profile folder.
const browsers = new Map();
async function browserContext(devicePixelRatio) {
  if (!browsers.has(devicePixelRatio)) {
    browsers.set(devicePixelRatio, (async () => {
      const profile = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-picker-chromium-"));
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM, headless: true, args: FLAGS, viewport: VIEWPORT, deviceScaleFactor: devicePixelRatio,
      });
      // Every wait is for a condition; the bound only ends a test whose condition never comes,
      // and is wide enough for a loaded machine.
      context.setDefaultTimeout(120000);
      return { context, profile };
    })());
  }
  return (await browsers.get(devicePixelRatio)).context;
}
after(async () => {
  for (const entry of browsers.values()) {
    const { context, profile } = await entry;
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});

const windowArg = (w) => [w.id, w.display_id, w.x, w.y, w.width, w.height].join(",");
const ONE_WINDOW = [{ id: 0, display_id: "DP-1", x: 0, y: 0, width: 1000, height: 800 }];
const TWO_WINDOWS = [
  { id: 0, display_id: "DP-1", x: 0, y: 0, width: 1000, height: 800 },
  { id: 1, display_id: "HDMI-1", x: 1000, y: 0, width: 1000, height: 800 },
];

// A picker: the native host process and one page per window.
class Picker {
  constructor(mode, windows) {
    this.windows = windows;
    this.pages = [];
    this.sent = [];           // every message the pages posted, as {window, event}
    this.lines = [];          // every line of the native side
    this.applied = windows.map(() => []);  // states each page has evaluated, in order
    this.waiters = [];
    this.pageErrors = [];     // script errors of the pages
    this.closed = false;
    this.queues = windows.map(() => ({ ready: false, pending: [], chain: Promise.resolve() }));
    this.host = spawn(HOST, ["host", mode, ...windows.map(windowArg)], { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((resolve) => this.host.on("exit", resolve));
    readline.createInterface({ input: this.host.stdout }).on("line", (line) => this.onLine(line));
  }

  static async open({ mode = "region", windows = ONE_WINDOW, devicePixelRatio = 1 } = {}) {
    const picker = new Picker(mode, windows);
    const context = await browserContext(devicePixelRatio);
    for (const [index, w] of windows.entries()) {
      const page = await context.newPage();
      page.on("pageerror", (err) => picker.pageErrors.push(String(err)));
      await page.exposeBinding("__ostrelPost", (_source, text) => picker.post(w.id, text));
      // The web view's message channel, as the picker windows provide it.
      await page.addInitScript(
        "window.webkit = { messageHandlers: { picker: { postMessage: (text) => window.__ostrelPost(text) } } };");
      await page.addInitScript(initScript(w.id));
      await page.route(PAGE_URL, (route) => route.fulfill({ contentType: "text/html", body: PAGE_HTML }));
      await page.goto(PAGE_URL);
      picker.pages[index] = page;
      const queue = picker.queues[index];
      queue.ready = true;
      for (const script of queue.pending.splice(0)) picker.evaluate(index, script);
    }
    // Set-up ends when every page has the state that lists all the windows.
    for (const index of windows.keys()) await picker.state(index, (s) => s.windows.length === windows.length);
    return picker;
  }

  post(windowId, text) {
    this.sent.push({ window: windowId, event: JSON.parse(text) });
    if (this.host.stdin.writable) this.host.stdin.write(text + "\n");
    this.notify();
  }

  onLine(line) {
    const [kind, ...rest] = line.split("\t");
    if (kind === "eval") {
      const index = Number(rest[0]);
      const script = rest.slice(1).join("\t");
      const queue = this.queues[index];
      if (queue.ready) this.evaluate(index, script);
      else queue.pending.push(script);
    }
    this.lines.push({ kind, text: rest.join("\t") });
    this.notify();
  }

  // Pushed states are evaluated in each page in the order the native side sent them.
  evaluate(index, script) {
    assert.ok(script.startsWith(STATE_PREFIX) && script.endsWith(")"), script);
    const state = JSON.parse(JSON.parse(script.slice(STATE_PREFIX.length, -1)));
    const queue = this.queues[index];
    queue.chain = queue.chain.then(async () => {
      if (this.closed) return;
      try {
        await this.pages[index].evaluate(script);
      } catch (err) {
        if (!this.closed) this.pageErrors.push(String(err));
        return;
      }
      this.applied[index].push(state);
      this.notify();
    });
  }

  notify() {
    for (const waiter of this.waiters.splice(0)) {
      if (!waiter()) this.waiters.push(waiter);
    }
  }
  until(check) {
    return new Promise((resolve) => {
      const waiter = () => {
        const value = check();
        if (value === undefined) return false;
        resolve(value);
        return true;
      };
      if (!waiter()) this.waiters.push(waiter);
    });
  }

  // The next message a page posts after `from` messages.
  message(from) {
    return this.until(() => (this.sent.length > from ? this.sent[from] : undefined));
  }
  // The first state that passes `check` among those the page of window `index` has evaluated
  // from the `from`th on.
  state(index, check, from = 0) {
    return this.until(() => this.applied[index].slice(from).find(check));
  }
  regionIs(index, region, from = 0) {
    return this.state(index, (s) => s.current_region && ["window_id", "x", "y", "width", "height"]
      .every((k) => s.current_region[k] === region[k]), from);
  }
  result() {
    return this.until(() => {
      const line = this.lines.find((l) => l.kind === "result");
      return line ? JSON.parse(line.text) : undefined;
    });
  }
  rejected() {
    return this.lines.filter((l) => l.kind === "rejected").map((l) => l.text);
  }

  // Sets the region through the native side, as a finished gesture would.
  async setRegion(index, r) {
    const w = this.windows[index];
    const region = { window_id: w.id, x: r.x + w.x, y: r.y + w.y, width: r.width, height: r.height, scale_factor: 1 };
    const from = this.applied[index].length;
    await this.pages[index].evaluate((region) => window.sendEvent({ kind: "UpdateRegion", region }), region);
    await this.regionIs(index, region, from);
    await this.shows(index, r);
  }

  // Waits until the page shows the rectangle (page pixels) as its region, to within the layout's
  // precision (a 64th of a pixel).
  async shows(index, r) {
    await this.pages[index].waitForFunction((r) => {
      const node = document.getElementById("region");
      if (!node || node.hidden) return false;
      const b = node.getBoundingClientRect();
      return [b.x - r.x, b.y - r.y, b.width - r.width, b.height - r.height].every((d) => Math.abs(d) < 0.02);
    }, r);
  }

  async drag(index, from, to) {
    const mouse = this.pages[index].mouse;
    await mouse.move(from.x, from.y);
    await mouse.down();
    await mouse.move(to.x, to.y);
    await mouse.up();
  }

  async close() {
    this.closed = true;
    if (this.host.exitCode === null && this.host.signalCode === null) {
      this.host.stdin.end();
      this.host.kill();
    }
    await this.exited;
    await Promise.all(this.queues.map((q) => q.chain));
    for (const page of this.pages) await page.close();
  }
}

async function withPicker(options, body) {
  const picker = await Picker.open(options);
  try {
    await body(picker);
    assert.deepEqual(picker.rejected(), [], "every message the page sent was readable");
    assert.deepEqual(picker.pageErrors, [], "the pages ran without script errors");
  } finally {
    await picker.close();
  }
}

const lastRegion = (picker) => [...picker.sent].reverse().find((m) => m.event.kind === "UpdateRegion").event.region;
const handleCentre = async (page, handle) => {
  const b = await page.locator(`[data-handle="${handle}"]`).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
const visibleText = (page, selector) => page.locator(selector).innerText();

test("views: loading until a state names the window in Region mode, then the guide", async (t) => {
  await t.test("Screen mode never leaves the loading view", () => withPicker({ mode: "screen" }, async (p) => {
    await p.state(0, (s) => s.windows.length === 1);
    assert.equal(await p.pages[0].title(), "Ostrel Screen Picker UI");
    assert.equal(await visibleText(p.pages[0], "#loading"), "Loading...");
    assert.equal(await p.pages[0].locator("#editor").isHidden(), true);
    await p.pages[0].keyboard.press("Escape");
    assert.deepEqual((await p.message(0)).event, { kind: "Cancel" });
    assert.equal(await p.result(), "Canceled");
  }));
  await t.test("Region mode shows the guide over the dimmed window", () => withPicker({}, async (p) => {
    const page = p.pages[0];
    await page.locator("#guide").waitFor();
    assert.equal(await page.locator("#loading").isHidden(), true);
    assert.equal(await visibleText(page, ".guide-title"), "Drag the region you want to record");
    assert.equal(await visibleText(page, ".guide-line"), "Or press Escape to cancel.");
    const dim = await page.locator("#dim-all").evaluate((n) => getComputedStyle(n).backgroundColor);
    assert.equal(dim, "rgba(0, 0, 0, 0.5)");
  }));
});

test("draw", async (t) => {
  await t.test("a click gives 100 x 100 at the click point, also at the right edge", () => withPicker({}, async (p) => {
    await p.pages[0].mouse.click(200, 150);
    assert.deepEqual((await p.message(0)).event,
      { kind: "UpdateRegion", region: { window_id: 0, x: 200, y: 150, width: 100, height: 100, scale_factor: 1 } });
    await p.shows(0, { x: 200, y: 150, width: 100, height: 100 });
    await p.pages[0].mouse.click(960, 20);
    assert.deepEqual((await p.message(1)).event.region,
      { window_id: 0, x: 960, y: 20, width: 100, height: 100, scale_factor: 1 });
  }));
  await t.test("a drag previews without sending and sends on mouse up", () => withPicker({}, async (p) => {
    const mouse = p.pages[0].mouse;
    await mouse.move(100, 100);
    await mouse.down();
    await mouse.move(400, 300);
    await p.shows(0, { x: 100, y: 100, width: 300, height: 200 });
    assert.deepEqual(p.sent, []);
    await mouse.up();
    assert.deepEqual((await p.message(0)).event.region,
      { window_id: 0, x: 100, y: 100, width: 300, height: 200, scale_factor: 1 });
    await p.regionIs(0, { window_id: 0, x: 100, y: 100, width: 300, height: 200 });
    await p.shows(0, { x: 100, y: 100, width: 300, height: 200 });
  }));
  const edges = [
    { name: "past the left and top edges", from: { x: 300, y: 200 }, to: { x: -50, y: -40 },
      expected: { x: 0, y: 0, width: 300, height: 200 } },
    { name: "past the right and bottom edges", from: { x: 700, y: 500 }, to: { x: 1100, y: 900 },
      expected: { x: 700, y: 500, width: 300, height: 300 } },
  ];
  for (const row of edges) {
    await t.test(`stops at the window ${row.name}`, () => withPicker({}, async (p) => {
      await p.drag(0, row.from, row.to);
      const region = (await p.message(0)).event.region;
      assert.deepEqual([region.x, region.y, region.width, region.height],
        [row.expected.x, row.expected.y, row.expected.width, row.expected.height]);
    }));
  }
  await t.test("with 16:9 a square drag previews 400 x 225; 100 x 50 previews 88.9 x 50 and is sent as 100 x 56",
    () => withPicker({}, async (p) => {
      const page = p.pages[0];
      await page.evaluate(() => window.sendEvent({ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: 16 / 9 }));
      await p.state(0, (s) => s.region_aspect_ratio_lock !== null);
      await page.mouse.move(100, 100);
      await page.mouse.down();
      await page.mouse.move(500, 500);
      await p.shows(0, { x: 100, y: 100, width: 400, height: 225 });
      await page.mouse.move(200, 150);
      await p.shows(0, { x: 100, y: 100, width: 50 * 16 / 9, height: 50 });
      await page.mouse.up();
      assert.deepEqual((await p.message(1)).event.region,
        { window_id: 0, x: 100, y: 100, width: 100, height: 56, scale_factor: 1 });
    }));
});

test("move stops at each edge", async (t) => {
  const start = { x: 300, y: 300, width: 200, height: 100 };
  const rows = [
    { name: "left", by: { x: -500, y: 0 }, expected: { x: 0, y: 300 } },
    { name: "top", by: { x: 0, y: -500 }, expected: { x: 300, y: 0 } },
    { name: "right", by: { x: 900, y: 0 }, expected: { x: 800, y: 300 } },
    { name: "bottom", by: { x: 0, y: 900 }, expected: { x: 300, y: 700 } },
  ];
  await withPicker({}, async (p) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await p.setRegion(0, start);
        const from = { x: 350, y: 330 };  // inside the region, away from its handles and centre
        const count = p.sent.length;
        await p.drag(0, from, { x: from.x + row.by.x, y: from.y + row.by.y });
        const region = (await p.message(count)).event.region;
        assert.deepEqual(region, { window_id: 0, ...row.expected, width: 200, height: 100, scale_factor: 1 });
      });
    }
  });
});

test("resize by each handle, and stopping at the window's edges", async (t) => {
  // The region is 200 x 200 at (300, 300): its right edge at 500, its bottom at 500.
  const start = { x: 300, y: 300, width: 200, height: 200 };
  const rows = [
    { handle: "top-left", by: { x: -50, y: -30 }, expected: { x: 250, y: 270, width: 250, height: 230 } },
    { handle: "top-right", by: { x: 50, y: -30 }, expected: { x: 300, y: 270, width: 250, height: 230 } },
    { handle: "bottom-left", by: { x: -50, y: 30 }, expected: { x: 250, y: 300, width: 250, height: 230 } },
    { handle: "bottom-right", by: { x: 50, y: 30 }, expected: { x: 300, y: 300, width: 250, height: 230 } },
    { handle: "top", by: { x: 40, y: -60 }, expected: { x: 300, y: 240, width: 200, height: 260 } },
    { handle: "bottom", by: { x: 40, y: 60 }, expected: { x: 300, y: 300, width: 200, height: 260 } },
    { handle: "left", by: { x: -60, y: 40 }, expected: { x: 240, y: 300, width: 260, height: 200 } },
    { handle: "right", by: { x: 60, y: 40 }, expected: { x: 300, y: 300, width: 260, height: 200 } },
    { name: "left past the right edge: 100 wide from the right edge it had", handle: "left", by: { x: 400, y: 0 },
      expected: { x: 500, y: 300, width: 100, height: 200 } },
    { name: "left stops at the window's left edge", handle: "left", by: { x: -400, y: 0 },
      expected: { x: 0, y: 300, width: 500, height: 200 } },
    { name: "top stops at the window's top edge", handle: "top", by: { x: 0, y: -400 },
      expected: { x: 300, y: 0, width: 200, height: 500 } },
    { name: "right stops at the window's right edge", handle: "right", by: { x: 700, y: 0 },
      expected: { x: 300, y: 300, width: 700, height: 200 } },
    { name: "bottom stops at the window's bottom edge", handle: "bottom", by: { x: 0, y: 700 },
      expected: { x: 300, y: 300, width: 200, height: 500 } },
  ];
  await withPicker({}, async (p) => {
    for (const row of rows) {
      await t.test(row.name || row.handle, async () => {
        await p.setRegion(0, start);
        const from = await handleCentre(p.pages[0], row.handle);
        const count = p.sent.length;
        await p.drag(0, from, { x: from.x + row.by.x, y: from.y + row.by.y });
        assert.deepEqual((await p.message(count)).event.region, { window_id: 0, ...row.expected, scale_factor: 1 });
      });
    }
  });
});

test("handles: four corners and four edges, 10-pixel circles centred on the frame", () => withPicker({}, async (p) => {
  await p.setRegion(0, { x: 300, y: 300, width: 200, height: 100 });
  const centres = {
    "top-left": [300, 300], "top-right": [500, 300], "bottom-left": [300, 400], "bottom-right": [500, 400],
    top: [400, 300], bottom: [400, 400], left: [300, 350], right: [500, 350],
  };
  for (const [handle, [x, y]] of Object.entries(centres)) {
    const centre = await handleCentre(p.pages[0], handle);
    assert.deepEqual([centre.x, centre.y], [x, y], handle);
    const dot = await p.pages[0].locator(`[data-handle="${handle}"]`).evaluate((n) => {
      const s = getComputedStyle(n, "::after");
      return [s.width, s.height, s.borderTopWidth, s.borderRadius, s.backgroundColor];
    });
    assert.deepEqual(dot, ["10px", "10px", "2px", "50%", "rgb(255, 255, 255)"], handle);
  }
}));

test("a new state that changes the region ends an unfinished gesture without sending",
  () => withPicker({ windows: TWO_WINDOWS }, async (p) => {
    await p.setRegion(0, { x: 100, y: 100, width: 300, height: 200 });
    const mouse = p.pages[0].mouse;
    await mouse.move(600, 600);
    await mouse.down();
    await mouse.move(700, 700);
    const count = p.sent.length;
    await p.setRegion(1, { x: 10, y: 10, width: 200, height: 200 });   // the region goes to the other window
    await p.pages[0].locator("#guide").waitFor();
    await mouse.up();
    await p.pages[0].keyboard.press("Escape");
    await p.message(count + 1);
    assert.deepEqual(p.sent.slice(count).map((m) => [m.window, m.event.kind]), [[1, "UpdateRegion"], [0, "Cancel"]]);
  }));

test("size fields", async (t) => {
  await t.test("Enter applies the typed size and does not confirm", () => withPicker({}, async (p) => {
    await p.setRegion(0, { x: 100, y: 100, width: 300, height: 200 });
    const page = p.pages[0];
    assert.equal(await page.inputValue("#size-width"), "300");
    assert.equal(await page.inputValue("#size-height"), "200");
    await page.click("#size-width");
    const selected = await page.evaluate(() => {
      const field = document.activeElement;
      return [field.id, field.value.slice(field.selectionStart, field.selectionEnd)];
    });
    assert.deepEqual(selected, ["size-width", "300"]);
    const count = p.sent.length;
    await page.keyboard.type("640");
    await page.keyboard.press("Enter");
    assert.deepEqual((await p.message(count)).event.region,
      { window_id: 0, x: 100, y: 100, width: 640, height: 200, scale_factor: 1 });
    await p.shows(0, { x: 100, y: 100, width: 640, height: 200 });
    await page.keyboard.press("Escape");
    await p.message(count + 1);
    assert.deepEqual(p.sent.slice(count).map((m) => m.event.kind), ["UpdateRegion", "Cancel"]);
  }));
  await t.test("leaving a field applies, raised to 100 and moved back inside the window",
    () => withPicker({}, async (p) => {
      await p.setRegion(0, { x: 800, y: 600, width: 150, height: 150 });
      const page = p.pages[0];
      const count = p.sent.length;
      await page.click("#size-width");
      await page.keyboard.type("400");
      await page.keyboard.press("Tab");   // leaving the width field applies both fields
      assert.deepEqual((await p.message(count)).event.region,
        { window_id: 0, x: 600, y: 600, width: 400, height: 150, scale_factor: 1 });
      await p.regionIs(0, { window_id: 0, x: 600, y: 600, width: 400, height: 150 });
      await p.shows(0, { x: 600, y: 600, width: 400, height: 150 });
      await page.click("#size-height");
      await page.keyboard.type("40");
      await page.keyboard.press("Tab");
      assert.deepEqual((await p.message(count + 1)).event.region,
        { window_id: 0, x: 600, y: 600, width: 400, height: 100, scale_factor: 1 });
    }));
  await t.test("an entry that is not a number sends nothing and shows the size again",
    () => withPicker({}, async (p) => {
    await p.setRegion(0, { x: 100, y: 100, width: 300, height: 200 });
    const page = p.pages[0];
    const count = p.sent.length;
    await page.fill("#size-width", "abc");
    await page.press("#size-width", "Enter");
    await page.waitForFunction(() => document.getElementById("size-width").value === "300");
    await page.keyboard.press("Escape");
    await p.message(count);
    assert.deepEqual(p.sent.slice(count).map((m) => m.event.kind), ["Cancel"]);
  }));
  await t.test("in device pixels at a device pixel ratio of 1.5",
    () => withPicker({ devicePixelRatio: 1.5 }, async (p) => {
    await p.setRegion(0, { x: 100, y: 100, width: 400, height: 200 });
    const page = p.pages[0];
    assert.equal(await page.inputValue("#size-width"), "600");
    assert.equal(await page.inputValue("#size-height"), "300");
    const count = p.sent.length;
    await page.fill("#size-width", "900");
    await page.press("#size-width", "Enter");
    assert.deepEqual((await p.message(count)).event.region,
      { window_id: 0, x: 100, y: 100, width: 600, height: 200, scale_factor: 1.5 });
  }));
});

const optionTexts = (page) => page.locator("#presets option").evaluateAll((options) =>
  options.map((o) => (o.disabled ? "(disabled) " : "") + o.textContent));
const selectedText = (page) => page.locator("#presets").evaluate((s) => s.options[s.selectedIndex].textContent);
const PRESET_LABELS = ["16:9 (Landscape)", "9:16 (Portrait)", "1:1 (Square)", "4:3", "3:4"];

test("presets", () => withPicker({}, async (p) => {
  const page = p.pages[0];
  // 400 x 200 touching the bottom edge: the square may not grow past it.
  await p.setRegion(0, { x: 100, y: 600, width: 400, height: 200 });
  assert.deepEqual(await optionTexts(page), ["(disabled) Presets", ...PRESET_LABELS]);
  assert.equal(await selectedText(page), "Presets");

  let count = p.sent.length;
  await page.selectOption("#presets", { label: "1:1 (Square)" });
  assert.deepEqual((await p.message(count)).event,
    { kind: "UpdateRegion", region: { window_id: 0, x: 100, y: 600, width: 200, height: 200, scale_factor: 1 } });
  assert.deepEqual((await p.message(count + 1)).event, { kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: 1 });
  await p.state(0, (s) => s.region_aspect_ratio_lock === 1);
  await page.waitForFunction(() => document.querySelector("#presets option").textContent === "Custom");
  assert.deepEqual(await optionTexts(page), ["Custom", ...PRESET_LABELS]);
  assert.equal(await selectedText(page), "1:1 (Square)");

  // The native side keeps the lock as a 32-bit float; the preset is still the active one.
  count = p.sent.length;
  await page.selectOption("#presets", { label: "16:9 (Landscape)" });
  assert.deepEqual((await p.message(count + 1)).event,
    { kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: 16 / 9 });
  const locked = await p.state(0, (s) => s.region_aspect_ratio_lock !== null && s.region_aspect_ratio_lock !== 1);
  assert.equal(locked.region_aspect_ratio_lock, Math.fround(16 / 9));
  await page.waitForFunction(() => {
    const s = document.getElementById("presets");
    return s.options[s.selectedIndex].textContent === "16:9 (Landscape)";
  });

  count = p.sent.length;
  const from = p.applied[0].length;
  await page.selectOption("#presets", { label: "Custom" });
  assert.deepEqual((await p.message(count)).event, { kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: null });
  await p.state(0, (s) => s.region_aspect_ratio_lock === null, from);
  await page.waitForFunction(() => document.querySelector("#presets option").textContent === "Presets");
}));

test("toolbar: 440 x 56 below the region, or above it near the bottom", async (t) => {
  const rows = [
    { name: "below", region: { x: 300, y: 100, width: 400, height: 300 }, expected: { x: 280, y: 412 } },
    { name: "above", region: { x: 300, y: 500, width: 400, height: 280 }, expected: { x: 280, y: 432 } },
  ];
  await withPicker({}, async (p) => {
    for (const row of rows) {
      await t.test(row.name, async () => {
        await p.setRegion(0, row.region);
        const box = await p.pages[0].locator("#toolbar").boundingBox();
        assert.deepEqual(box, { ...row.expected, width: 440, height: 56 });
        const buttons = await p.pages[0].locator("#toolbar button").allInnerTexts();
        assert.deepEqual(buttons, ["Cancel", "OK"]);
      });
    }
  });
});

test("results", async (t) => {
  await t.test("OK on the second monitor confirms its region with its display", () =>
    withPicker({ windows: TWO_WINDOWS }, async (p) => {
      await p.drag(0, { x: 100, y: 100 }, { x: 300, y: 300 });
      await p.regionIs(1, { window_id: 0, x: 100, y: 100, width: 200, height: 200 });
      await p.drag(1, { x: 100, y: 50 }, { x: 500, y: 350 });
      await p.regionIs(0, { window_id: 1, x: 1100, y: 50, width: 400, height: 300 });
      // The first window's page drops its region and shows the guide again.
      await p.pages[0].locator("#guide").waitFor();
      assert.equal(await p.pages[0].locator("#region").isHidden(), true);
      await p.shows(1, { x: 100, y: 50, width: 400, height: 300 });
      await p.pages[1].click("#ok");
      assert.deepEqual(await p.result(), { Success: { Region: {
        display_id: "HDMI-1", logical_x: 100, logical_y: 50, logical_width: 400, logical_height: 300,
        logical_absolute_x: 1100, logical_absolute_y: 50, physical_x: 100, physical_y: 50, physical_width: 400,
        physical_height: 300, physical_absolute_x: 1100, physical_absolute_y: 50 } } });
    }));
  await t.test("Enter elsewhere confirms: with a region it is picked", () => withPicker({}, async (p) => {
    await p.setRegion(0, { x: 10, y: 20, width: 300, height: 200 });
    await p.pages[0].keyboard.press("Enter");
    const result = await p.result();
    assert.deepEqual([result.Success.Region.display_id, result.Success.Region.physical_width], ["DP-1", 300]);
  }));
  const cancels = [
    { name: "Enter before any region", act: (page) => page.keyboard.press("Enter"), kind: "Confirm" },
    { name: "Escape", act: (page) => page.keyboard.press("Escape"), kind: "Cancel" },
  ];
  for (const row of cancels) {
    await t.test(`${row.name} ends as a cancellation`, () => withPicker({}, async (p) => {
      await p.pages[0].locator("#guide").waitFor();
      await row.act(p.pages[0]);
      assert.deepEqual((await p.message(0)).event, { kind: row.kind });
      assert.equal(await p.result(), "Canceled");
    }));
  }
  await t.test("the Cancel button cancels", () => withPicker({}, async (p) => {
    await p.setRegion(0, { x: 10, y: 20, width: 300, height: 200 });
    await p.pages[0].click("#cancel");
    assert.equal(await p.result(), "Canceled");
  }));
  await t.test("a page that cannot render reports its error", () => withPicker({ mode: "screen" }, async (p) => {
    await p.pages[0].locator("#loading").waitFor();
    // A state without its mode, naming this window: the page cannot tell which view to show.
    await p.pages[0].evaluate(() => window.stateManager.updateState('{"mode":null,"windows":[{"id":0}]}'));
    const message = await p.message(0);
    assert.equal(message.event.kind, "Error");
    assert.match(message.event.error, /null/);
    assert.deepEqual(await p.result(), { Error: "UI Error: " + message.event.error });
  }));
});
