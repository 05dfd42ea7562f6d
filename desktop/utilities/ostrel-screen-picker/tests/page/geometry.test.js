"use strict";
// The picker page's geometry as tables of cases: each row names the rule it checks.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const G = require(path.join(__dirname, "..", "..", "page", "geometry.js"));

const W = 1000, H = 800;
const L169 = 16 / 9;

function assertRect(actual, expected, name) {
  assert.ok(actual, `${name}: no rectangle`);
  for (const key of ["x", "y", "width", "height"]) {
    assert.ok(Math.abs(actual[key] - expected[key]) < 1e-6,
      `${name}: ${key} is ${actual[key]}, expected ${expected[key]} (${JSON.stringify(actual)})`);
  }
}

function rows(name, cases, run) {
  test(name, async (t) => {
    for (const c of cases) await t.test(c.name, () => assertRect(run(c), c.expected, c.name));
  });
}

rows("draw: preview while the pointer moves", [
  { name: "spans the press point and the pointer", press: [100, 100], pointer: [300, 250], lock: null,
    expected: { x: 100, y: 100, width: 200, height: 150 } },
  { name: "pointer above and left of the press point", press: [300, 250], pointer: [100, 100], lock: null,
    expected: { x: 100, y: 100, width: 200, height: 150 } },
  { name: "16:9 keeps the width of a square drag", press: [0, 0], pointer: [400, 400], lock: L169,
    expected: { x: 0, y: 0, width: 400, height: 225 } },
  { name: "16:9 keeps the height of a wide drag", press: [0, 0], pointer: [100, 50], lock: L169,
    expected: { x: 0, y: 0, width: 50 * L169, height: 50 } },
  { name: "locked width ends at the press point when the pointer is left of it", press: [500, 300],
    pointer: [100, 400], lock: L169, expected: { x: 500 - 100 * L169, y: 300, width: 100 * L169, height: 100 } },
  { name: "locked height ends at the press point when the pointer is above it", press: [100, 500],
    pointer: [200, 100], lock: L169, expected: { x: 100, y: 500 - 100 / L169, width: 100, height: 100 / L169 } },
  { name: "stops at the left and top edges, the press point staying the far corner", press: [100, 120],
    pointer: [-50, -30], lock: null, expected: { x: 0, y: 0, width: 100, height: 120 } },
  { name: "stops at the right and bottom edges", press: [900, 700], pointer: [1200, 950], lock: null,
    expected: { x: 900, y: 700, width: 100, height: 100 } },
], (c) => G.drawPreview({ x: c.press[0], y: c.press[1] }, { x: c.pointer[0], y: c.pointer[1] }, c.lock, W, H));

rows("draw: the rectangle sent at mouse up", [
  { name: "a click gives 100 x 100 at the click point", preview: { x: 40, y: 60, width: 0, height: 0 }, lock: null,
    expected: { x: 40, y: 60, width: 100, height: 100 } },
  { name: "a click at the right edge reaches past it", preview: { x: 980, y: 10, width: 0, height: 0 }, lock: null,
    expected: { x: 980, y: 10, width: 100, height: 100 } },
  { name: "a large rectangle is sent as drawn", preview: { x: 1, y: 2, width: 300, height: 200 }, lock: null,
    expected: { x: 1, y: 2, width: 300, height: 200 } },
  { name: "16:9 raises 88.9 x 50 to 100 x 100 and restores the height from the ratio",
    preview: { x: 0, y: 0, width: 50 * L169, height: 50 }, lock: L169,
    expected: { x: 0, y: 0, width: 100, height: 56.25 } },
  { name: "9:16 shortens the width of a raised square", preview: { x: 0, y: 0, width: 20, height: 30 }, lock: 9 / 16,
    expected: { x: 0, y: 0, width: 56.25, height: 100 } },
], (c) => G.finishDraw(c.preview, c.lock));

const start = { x: 100, y: 100, width: 200, height: 100 };
rows("move", [
  { name: "follows the pointer", dx: 50, dy: -20, start, expected: { x: 150, y: 80, width: 200, height: 100 } },
  { name: "stops at the left edge", dx: -500, dy: 0, start, expected: { x: 0, y: 100, width: 200, height: 100 } },
  { name: "stops at the top edge", dx: 0, dy: -500, start, expected: { x: 100, y: 0, width: 200, height: 100 } },
  { name: "stops at the right edge", dx: 5000, dy: 0, start, expected: { x: 800, y: 100, width: 200, height: 100 } },
  { name: "stops at the bottom edge", dx: 0, dy: 5000, start, expected: { x: 100, y: 700, width: 200, height: 100 } },
], (c) => G.moveRegion(c.start, c.dx, c.dy, W, H));

// The start region is 200 x 100 at (100, 100): its right edge is at 300, its bottom at 200.
rows("resize by each handle", [
  { name: "left", handle: "left", dx: -40, dy: 99, expected: { x: 60, y: 100, width: 240, height: 100 } },
  { name: "right", handle: "right", dx: 40, dy: 99, expected: { x: 100, y: 100, width: 240, height: 100 } },
  { name: "top", handle: "top", dx: 99, dy: -30, expected: { x: 100, y: 70, width: 200, height: 130 } },
  { name: "bottom", handle: "bottom", dx: 99, dy: 30, expected: { x: 100, y: 100, width: 200, height: 130 } },
  { name: "top-left", handle: "top-left", dx: -10, dy: -20, expected: { x: 90, y: 80, width: 210, height: 120 } },
  { name: "top-right", handle: "top-right", dx: 10, dy: -20, expected: { x: 100, y: 80, width: 210, height: 120 } },
  { name: "bottom-left", handle: "bottom-left", dx: -10, dy: 20, expected: { x: 90, y: 100, width: 210, height: 120 } },
  { name: "bottom-right", handle: "bottom-right", dx: 10, dy: 20,
    expected: { x: 100, y: 100, width: 210, height: 120 } },
  { name: "left past the right edge gives 100 wide from the start's right edge", handle: "left", dx: 300, dy: 0,
    expected: { x: 300, y: 100, width: 100, height: 100 } },
  { name: "top past the bottom edge gives 100 high from the start's bottom edge", handle: "top", dx: 0, dy: 250,
    expected: { x: 100, y: 200, width: 200, height: 100 } },
  { name: "right shrinks to no less than 100", handle: "right", dx: -180, dy: 0,
    expected: { x: 100, y: 100, width: 100, height: 100 } },
  { name: "left stops at the window's left edge, the right edge staying", handle: "left", dx: -150, dy: 0,
    expected: { x: 0, y: 100, width: 300, height: 100 } },
  { name: "top stops at the window's top edge, the bottom edge staying", handle: "top", dx: 0, dy: -150,
    expected: { x: 100, y: 0, width: 200, height: 200 } },
  { name: "right stops at the window's right edge", handle: "right", dx: 2000, dy: 0,
    expected: { x: 100, y: 100, width: 900, height: 100 } },
  { name: "bottom stops at the window's bottom edge", handle: "bottom", dx: 0, dy: 2000,
    expected: { x: 100, y: 100, width: 200, height: 700 } },
  { name: "16:9 right sets the height from the width", handle: "right", dx: 120, dy: 0, lock: L169,
    expected: { x: 100, y: 100, width: 320, height: 180 } },
  { name: "16:9 top-left keeps the bottom edge", handle: "top-left", dx: -60, dy: 0, lock: L169,
    expected: { x: 40, y: 200 - 260 / L169, width: 260, height: 260 / L169 } },
  { name: "16:9 bottom sets the width from the height", handle: "bottom", dx: 0, dy: 80, lock: L169,
    expected: { x: 100, y: 100, width: 180 * L169, height: 180 } },
  { name: "16:9 right at its smallest: 100 wide, the height from the ratio", handle: "right", dx: -150, dy: 0,
    lock: L169, expected: { x: 100, y: 100, width: 100, height: 100 / L169 } },
], (c) => G.resizeRegion(c.handle, start, c.dx, c.dy, c.lock ?? null, W, H));

rows("typed size", [
  { name: "applied as typed", region: { x: 10, y: 20, width: 300, height: 200 }, size: { width: 640, height: 360 },
    expected: { x: 10, y: 20, width: 640, height: 360 } },
  { name: "raised to 100", region: { x: 10, y: 20, width: 300, height: 200 }, size: { width: 5, height: 0 },
    expected: { x: 10, y: 20, width: 100, height: 100 } },
  { name: "cut to the window", region: { x: 10, y: 20, width: 300, height: 200 }, size: { width: 5000, height: 5000 },
    expected: { x: 0, y: 0, width: 1000, height: 800 } },
  { name: "moved back inside when the size would pass the far edges",
    region: { x: 900, y: 700, width: 100, height: 100 },
    size: { width: 400, height: 300 }, expected: { x: 600, y: 500, width: 400, height: 300 } },
], (c) => G.applyTypedSize(c.region, c.size, W, H));

test("size fields: read and shown in device pixels, or page pixels in the logical unit", () => {
  assert.deepEqual(G.readSizeFields("600", "300", 1.5, "physical"), { width: 400, height: 200 });
  assert.deepEqual(G.readSizeFields("600", "300", 1.5, "logical"), { width: 600, height: 300 });
  assert.deepEqual(G.readSizeFields(" 640px", "360", 1, "physical"), { width: 640, height: 360 });
  assert.equal(G.readSizeFields("abc", "300", 1, "physical"), null);
  assert.equal(G.readSizeFields("300", "", 1, "physical"), null);
  assert.deepEqual(G.sizeFieldValues({ width: 333, height: 100.4 }, 1.25, "physical"), { width: 416, height: 126 });
  assert.deepEqual(G.sizeFieldValues({ width: 333, height: 100.4 }, 1.25, "logical"), { width: 333, height: 100 });
});

rows("reshape to a preset", [
  { name: "wide region keeps its width", region: { x: 0, y: 0, width: 400, height: 300 }, ratio: L169,
    expected: { x: 0, y: 0, width: 400, height: 225 } },
  { name: "tall region keeps its height", region: { x: 0, y: 0, width: 300, height: 400 }, ratio: 9 / 16,
    expected: { x: 0, y: 0, width: 225, height: 400 } },
  { name: "square of a region at the bottom edge keeps its top-left corner",
    region: { x: 100, y: 600, width: 400, height: 200 }, ratio: 1,
    expected: { x: 100, y: 600, width: 200, height: 200 } },
  { name: "a side below 100 is raised and the other follows", region: { x: 0, y: 0, width: 120, height: 100 },
    ratio: L169, expected: { x: 0, y: 0, width: 100 * L169, height: 100 } },
  { name: "a width past the right edge is cut and the height follows",
    region: { x: 800, y: 0, width: 150, height: 400 },
    ratio: 4 / 3, expected: { x: 800, y: 0, width: 200, height: 150 } },
  { name: "a height past the bottom edge is cut and the width follows",
    region: { x: 0, y: 500, width: 600, height: 350 },
    ratio: 4 / 3, expected: { x: 0, y: 500, width: 400, height: 300 } },
], (c) => G.reshapeToRatio(c.region, c.ratio, W, H));

test("presets: labels, ratios and the active one", () => {
  assert.deepEqual(G.PRESETS.map((p) => [p.id, p.label, p.ratio]), [
    ["16:9", "16:9 (Landscape)", 16 / 9],
    ["9:16", "9:16 (Portrait)", 9 / 16],
    ["1:1", "1:1 (Square)", 1],
    ["4:3", "4:3", 4 / 3],
    ["3:4", "3:4", 3 / 4],
  ]);
  const active = [
    [Math.fround(16 / 9), "16:9"],  // the lock as the native side keeps it, a 32-bit float
    [Math.fround(9 / 16), "9:16"],
    [1, "1:1"],
    [Math.fround(4 / 3), "4:3"],
    [0.75, "3:4"],
    [1.5, null],
    [1 + 0.00002, null],
    [null, null],
  ];
  for (const [lock, id] of active) assert.equal(G.activePreset(lock)?.id ?? null, id, `lock ${lock}`);
});

rows("toolbar place (440 x 56, 12 from the region)", [
  { name: "centred below", region: { x: 300, y: 100, width: 400, height: 300 },
    expected: { x: 280, y: 412, width: 0, height: 0 } },
  { name: "above when below passes the bottom", region: { x: 300, y: 500, width: 400, height: 280 },
    expected: { x: 280, y: 432, width: 0, height: 0 } },
  { name: "right when neither below nor above fits", region: { x: 100, y: 30, width: 300, height: 740 },
    expected: { x: 412, y: 372, width: 0, height: 0 } },
  { name: "left when the right does not fit either", region: { x: 500, y: 30, width: 300, height: 740 },
    expected: { x: 48, y: 372, width: 0, height: 0 } },
  { name: "over the centre when no side fits", region: { x: 200, y: 30, width: 600, height: 740 },
    expected: { x: 280, y: 372, width: 0, height: 0 } },
  { name: "kept inside the window", region: { x: 0, y: 0, width: 100, height: 100 },
    expected: { x: 0, y: 112, width: 0, height: 0 } },
], (c) => {
  const p = G.toolbarPosition(c.region, W, H);
  return { x: p.left, y: p.top, width: 0, height: 0 };
});

test("the region a page shows and the region it reports", () => {
  const state = {
    windows: [{ id: 0, x: 0, y: 0, width: 1920, height: 1080 }, { id: 1, x: 1920, y: 0, width: 1280, height: 1024 }],
    current_region: { window_id: 1, x: 2020, y: 50, width: 400, height: 300, scale_factor: 1 },
  };
  assertRect(G.displayedRegion(state, 1), { x: 100, y: 50, width: 400, height: 300 }, "own region");
  assert.equal(G.displayedRegion(state, 0), null, "another window's region is not shown");
  assert.equal(G.displayedRegion({ ...state, current_region: null }, 1), null);
  assert.deepEqual(G.regionMessage({ x: 100.4, y: 49.6, width: 88.9, height: 56.25 }, 1, state.windows[1], 1.5),
    { window_id: 1, x: 2020, y: 50, width: 89, height: 56, scale_factor: 1.5 });
  assert.equal(G.regionMessage({ x: 0, y: 0, width: 1, height: 1 }, 0, state.windows[0], undefined).scale_factor, 1);
});
