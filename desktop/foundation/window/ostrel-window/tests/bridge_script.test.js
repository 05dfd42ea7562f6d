// The page side of the bridge in a fake page: timers and time are driven by the test, so nothing
// depends on how fast the machine is.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const TEMPLATE = fs.readFileSync(path.join(__dirname, "..", "src", "bridge_script.js"), "utf8");

function element(rect) {
  const listeners = {};
  return {
    rect,
    getBoundingClientRect() {
      const r = this.rect;
      return { left: r.left, top: r.top, width: r.width, height: r.height, right: r.left + r.width, bottom: r.top + r.height };
    },
    addEventListener(name, f) {
      (listeners[name] = listeners[name] || []).push(f);
    },
    removeEventListener(name, f) {
      listeners[name] = (listeners[name] || []).filter((g) => g !== f);
    },
    fire(name, event) {
      for (const f of listeners[name] || []) f(event);
    },
  };
}

// A page with a message handler, fake timers and clock, and a ResizeObserver the test triggers.
function page({ platform = "linux", withHandler = true } = {}) {
  const posted = [];
  const logs = [];
  let now = 0;
  const timers = new Map();
  let nextTimer = 1;
  const windowListeners = {};
  const observers = [];
  const win = {
    innerWidth: 1000,
    innerHeight: 500,
    webkit: withHandler ? { messageHandlers: { ipc: { postMessage: (t) => posted.push(JSON.parse(t)) } } } : undefined,
    addEventListener(name, f) {
      (windowListeners[name] = windowListeners[name] || []).push(f);
    },
    removeEventListener(name, f) {
      windowListeners[name] = (windowListeners[name] || []).filter((g) => g !== f);
    },
  };
  const context = {
    window: win,
    console: { log: (...a) => logs.push(a.join(" ")) },
    JSON,
    Math,
    Map,
    Array,
    Error,
    URLSearchParams,
    encodeURIComponent,
    Date: { now: () => now },
    setInterval: (f, ms) => {
      const id = nextTimer++;
      timers.set(id, { f, ms, due: now + ms });
      return id;
    },
    clearInterval: (id) => timers.delete(id),
    ResizeObserver: class {
      constructor(cb) {
        this.cb = cb;
        this.targets = [];
        observers.push(this);
      }
      observe(t) {
        this.targets.push(t);
      }
      unobserve(t) {
        this.targets = this.targets.filter((x) => x !== t);
      }
      disconnect() {
        this.targets = [];
      }
    },
  };
  const script = TEMPLATE.replace("###PLATFORM###", platform)
    .replace("###ARCH###", "x86_64")
    .replace("###EXECUTION_SCOPE###", "dev")
    .replace("###VERSION###", "1.2.3")
    .replace("###INITIAL_THEME###", "dark");
  vm.runInNewContext(script, context);
  return {
    win,
    ostrel: win.ostrel,
    posted,
    logs,
    intervals: () => Array.from(timers.values()).map((t) => t.ms),
    // Advances the clock by `ms`, running every timer that falls due, in order.
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) if (t.due <= end && (next === null || t.due < next[1].due)) next = [id, t];
        if (next === null) break;
        now = next[1].due;
        next[1].due += next[1].ms;
        next[1].f();
      }
      now = end;
    },
    fireWindow(name, event) {
      for (const f of windowListeners[name] || []) f(event);
    },
    observers,
  };
}

test("messages forwarded before the first listener are delivered once, in order", () => {
  const p = page();
  p.ostrel.ipc.forward({ n: 1 });
  p.ostrel.ipc.forward({ n: 2 });
  const first = [];
  const second = [];
  p.ostrel.ipc.addMessageListener((m) => first.push(m.n));
  p.ostrel.ipc.addMessageListener((m) => second.push(m.n));
  p.ostrel.ipc.forward({ n: 3 });
  assert.deepStrictEqual(first, [1, 2, 3]);
  assert.deepStrictEqual(second, [3]);
  assert.deepStrictEqual(p.logs, ["Ostrel IPC RPC: sending queued incoming messages to listeners"]);
});

test("commands and control requests use the bridge forms; nothing without a handler", () => {
  const p = page();
  p.ostrel.ipc.send({ kind: { kind: "request.undo" } });
  p.ostrel.window.setSize(800.4, 600.6);
  p.ostrel.window.setMinSize(-1, 10);
  assert.deepStrictEqual(p.posted, [
    { type: "ipc", message: { kind: { kind: "request.undo" } } },
    { type: "control", message: { type: "set-size", width: 800, height: 601 } },
    { type: "control", message: { type: "set-min-size", width: -1, height: 10 } },
  ]);
  const silent = page({ withHandler: false });
  silent.ostrel.ipc.send({ kind: {} });
  assert.strictEqual(silent.win.isIPCReady(), false);
  assert.strictEqual(silent.ostrel.platform, "linux");
  assert.strictEqual(silent.ostrel.root, "###ROOT###");
  assert.strictEqual(silent.ostrel.initialTheme, "dark");
});

test("views are polled at 50 ms, at 8 ms for 100 ms after a change, and sent only on change", () => {
  const p = page();
  const el = element({ left: 100, top: 50, width: 500, height: 250 });
  p.ostrel.view.register("camera", el, { mirrored: true, sizingMode: "fill" });
  assert.deepStrictEqual(p.intervals(), [50]);
  p.advance(50);
  assert.deepStrictEqual(p.posted.pop().message, {
    type: "update-framebuffer-views",
    updates: [{ channel: "camera", xRatio: 0.1, yRatio: 0.1, widthRatio: 0.5, heightRatio: 0.5, mirrored: true,
                sizing_mode: "fill", rotation: 0 }],
  });
  assert.deepStrictEqual(p.intervals(), [8]);
  p.advance(8 * 20);
  assert.deepStrictEqual(p.posted, []);
  assert.deepStrictEqual(p.intervals(), [50]);
  // A rotation alone is a change.
  p.ostrel.view.register("camera", el, { mirrored: true, sizingMode: "fill", rotation: 90 });
  p.advance(50);
  assert.strictEqual(p.posted.pop().message.updates[0].rotation, 90);
  // A window resize updates at once; the last view gone sends one empty list, then polling stops.
  el.rect = { left: 0, top: 0, width: 1000, height: 500 };
  p.fireWindow("resize");
  assert.strictEqual(p.posted.pop().message.updates[0].widthRatio, 1);
  p.ostrel.view.unregister("camera");
  p.advance(50);
  assert.deepStrictEqual(p.posted.pop().message, { type: "update-framebuffer-views", updates: [] });
  assert.deepStrictEqual(p.intervals(), []);
});

test("drag regions, shortcuts and resource URLs", () => {
  const p = page();
  const bar = element({ left: 0, top: 0, width: 100, height: 20 });
  p.ostrel.drag.register(bar);
  let prevented = 0;
  const click = (detail) => ({ button: 0, detail, preventDefault: () => prevented++, stopPropagation() {} });
  bar.fire("mousedown", click(1));
  bar.fire("mousedown", click(2));
  bar.fire("mousedown", { ...click(1), button: 2 });
  assert.deepStrictEqual(p.posted.map((m) => m.message.type), ["start-dragging", "toggle-maximize"]);
  assert.strictEqual(prevented, 2);

  p.posted.length = 0;
  p.ostrel.shortcut.register();
  const key = (mods) => ({ code: "KeyS", ctrlKey: false, shiftKey: false, metaKey: false, altKey: false, ...mods,
                           preventDefault() {}, stopPropagation() {} });
  p.fireWindow("keyup", key({}));
  p.fireWindow("keyup", key({ ctrlKey: true }));
  assert.deepStrictEqual(p.posted, [
    { type: "control", message: { type: "shortcut", ctrl: true, shift: false, meta: false, alt: false, code: "KeyS" } },
  ]);

  const r = p.ostrel.resource;
  assert.strictEqual(r.getUrl("media", ["a b", "c"]), "zudidavodoraru://resource/media/a%20b/c?");
  assert.strictEqual(r.getUrl("waveform", "a/b", { pps: 10 }), "zudidavodoraru://resource/waveform/a%2Fb?pps=10");
  assert.throws(() => r.getUrl("", ["x"]), /Tag is required/);
  assert.strictEqual(page({ platform: "windows" }).ostrel.resource.getUrl("fonts", []),
                     "https://zudidavodoraru.resource/fonts/?");
});

test("fit container and fullscreen", () => {
  const p = page();
  const box = element({});
  p.ostrel.window.registerFitContainer(box);
  const observer = p.observers[0];
  observer.cb([{ contentRect: { width: 600, height: 900 } }]);
  observer.cb([{ contentRect: { width: 20, height: 900 } }]);
  assert.deepStrictEqual(p.posted.map((m) => m.message), [{ type: "set-size", width: 500, height: 800 }]);
  const seen = [];
  p.ostrel.fullscreen.addListener((v) => seen.push(v));
  p.ostrel.fullscreen.updateFullscreenStatus(false);
  p.ostrel.fullscreen.updateFullscreenStatus(true);
  p.ostrel.fullscreen.updateFullscreenStatus(true);
  assert.deepStrictEqual(seen, [true]);
  assert.strictEqual(p.ostrel.fullscreen.isFullscreen(), true);
});

test("file drag-and-drop highlights and drops on the element under the pointer", () => {
  const p = page();
  const left = element({ left: 0, top: 0, width: 500, height: 500 });
  const right = element({ left: 500, top: 0, width: 500, height: 500 });
  const events = [];
  p.ostrel.fileDragDrop.register(left, (e, paths) => events.push(["left", e, paths.length]));
  p.ostrel.fileDragDrop.register(right, (e, paths) => events.push(["right", e, paths.length]));
  const dnd = p.ostrel.fileDragDrop;
  dnd.onDragEnter(0.25, 0.5, ["/a.mp4"]);
  dnd.onDragOver(0.75, 0.5);
  dnd.onDrop(0.75, 0.5, ["/a.mp4"]);
  assert.deepStrictEqual(events, [
    ["left", "dragenter", 1],
    ["left", "dragleave", 1],
    ["right", "dragenter", 1],
    ["right", "dragover", 1],
    ["right", "drop", 1],
    ["right", "dragleave", 1],
  ]);
  events.length = 0;
  dnd.onDragEnter(0.25, 0.5, ["/b.png"]);
  p.win.innerWidth = 100;  // the pointer is now outside both elements
  dnd.onDrop(20, 20, ["/b.png"]);
  assert.deepStrictEqual(events, [["left", "dragenter", 1], ["left", "dragleave", 1]]);
});
