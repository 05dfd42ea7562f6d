// The page side of the bridge, run at the start of every page load before the page's own
// scripts. It creates `window.ostrel`: commands and window control requests to the native side,
// native messages to the page, native video view placement, drag regions, keyboard shortcuts,
// resource URLs, fitting the window to a container, fullscreen state and file drag-and-drop.
(function () {
  "use strict";

  const OSTREL_PLATFORM = "###PLATFORM###";
  const OSTREL_ARCH = "###ARCH###";
  const OSTREL_EXECUTION_SCOPE = "###EXECUTION_SCOPE###";
  const OSTREL_ROOT = "###ROOT###";
  const OSTREL_VERSION = "###VERSION###";
  const OSTREL_INITIAL_THEME = "###INITIAL_THEME###";
  const LOW_REFRESH_INTERVAL = 50;
  const HIGH_REFRESH_INTERVAL = 8;
  const RESOURCE_SCHEME = "zudidavodoraru";

  // The WebView's message handler, reached as `window.ipc.postMessage(text)`.
  if (!(window.ipc && typeof window.ipc.postMessage === "function")) {
    const handler = () =>
      window.webkit && window.webkit.messageHandlers ? window.webkit.messageHandlers.ipc : undefined;
    window.ipc = {
      postMessage(text) {
        const h = handler();
        if (h !== undefined && h !== null) h.postMessage(text);
      },
    };
  }

  function isIPCReady() {
    if (OSTREL_PLATFORM === "windows") return true;
    const handlers = window.webkit && window.webkit.messageHandlers;
    return !!handlers && handlers.ipc !== undefined && handlers.ipc !== null;
  }
  window.isIPCReady = isIPCReady;

  function post(type, message) {
    if (!isIPCReady()) return;
    window.ipc.postMessage(JSON.stringify({ type, message }));
  }

  class OstrelIPCManager {
    constructor() {
      this.listeners = [];
      this.queue = [];
    }
    send(message) {
      post("ipc", message);
    }
    forward(message) {
      if (this.listeners.length === 0) {
        this.queue.push(message);
        return;
      }
      for (const listener of this.listeners.slice()) listener(message);
    }
    addMessageListener(callback) {
      if (this.queue.length > 0) {
        console.log("Ostrel IPC RPC: sending queued incoming messages to listeners");
        const queued = this.queue;
        this.queue = [];
        for (const message of queued) callback(message);
      }
      this.listeners.push(callback);
    }
    removeMessageListener(callback) {
      this.listeners = this.listeners.filter((l) => l !== callback);
    }
  }

  class OstrelControlManager {
    send(request) {
      post("control", request);
    }
  }

  class OstrelViewManager {
    constructor(control) {
      this.control = control;
      this.elements = new Map();
      this.mirrored = new Map();
      this.rotation = new Map();
      this.sizingMode = new Map();
      this.lastPositions = new Map();
      this.lastSize = null;
      this.lastMirrored = new Map();
      this.lastRotation = new Map();
      this.lastSizingMode = new Map();
      this.timer = null;
      this.rate = LOW_REFRESH_INTERVAL;
      this.lastChange = 0;
      this.onResize = () => this.onViewsUpdate();
    }
    register(channel, element, options) {
      const o = options || {};
      if (this.elements.size === 0 && this.timer === null) this.start(LOW_REFRESH_INTERVAL);
      this.elements.set(channel, element);
      this.mirrored.set(channel, o.mirrored === undefined ? false : o.mirrored);
      this.rotation.set(channel, o.rotation === undefined ? 0 : o.rotation);
      this.sizingMode.set(channel, o.sizingMode === "fill" ? "fill" : "contain");
    }
    unregister(channel) {
      this.elements.delete(channel);
      this.mirrored.delete(channel);
      this.rotation.delete(channel);
      this.sizingMode.delete(channel);
    }
    stop() {
      if (this.timer !== null) {
        window.removeEventListener("resize", this.onResize);
        clearInterval(this.timer);
        this.timer = null;
      }
    }
    start(rate) {
      this.stop();
      this.rate = rate;
      window.addEventListener("resize", this.onResize);
      this.timer = setInterval(() => this.tick(), rate);
    }
    tick() {
      if (this.onViewsUpdate()) this.lastChange = Date.now();
      if (this.elements.size === 0) {
        this.stop();
        return;
      }
      const quiet = Date.now() - this.lastChange;
      if (quiet < 100 && this.rate === LOW_REFRESH_INTERVAL) {
        this.start(HIGH_REFRESH_INTERVAL);
      } else if (quiet >= 100 && this.rate === HIGH_REFRESH_INTERVAL) {
        this.start(LOW_REFRESH_INTERVAL);
      }
    }
    settingsChanged(current, last) {
      if (current.size !== last.size) return true;
      for (const [channel, value] of current) {
        if (!last.has(channel) || last.get(channel) !== value) return true;
      }
      return false;
    }
    onViewsUpdate() {
      const width = window.innerWidth;
      const height = window.innerHeight;
      const positions = new Map();
      for (const [channel, element] of this.elements) {
        const r = element.getBoundingClientRect();
        positions.set(channel, {
          xRatio: r.left / width,
          yRatio: r.top / height,
          widthRatio: r.width / width,
          heightRatio: r.height / height,
        });
      }
      let same = positions.size === this.lastPositions.size;
      if (same) {
        for (const [channel, p] of positions) {
          const q = this.lastPositions.get(channel);
          if (
            !q ||
            q.xRatio !== p.xRatio ||
            q.yRatio !== p.yRatio ||
            q.widthRatio !== p.widthRatio ||
            q.heightRatio !== p.heightRatio
          ) {
            same = false;
            break;
          }
        }
      }
      same =
        same &&
        this.lastSize !== null &&
        this.lastSize.width === width &&
        this.lastSize.height === height &&
        !this.settingsChanged(this.mirrored, this.lastMirrored) &&
        !this.settingsChanged(this.sizingMode, this.lastSizingMode) &&
        !this.settingsChanged(this.rotation, this.lastRotation);
      if (same) return false;
      const updates = [];
      for (const channel of Array.from(positions.keys()).sort()) {
        const p = positions.get(channel);
        updates.push({
          channel,
          xRatio: p.xRatio,
          yRatio: p.yRatio,
          widthRatio: p.widthRatio,
          heightRatio: p.heightRatio,
          mirrored: this.mirrored.get(channel),
          sizing_mode: this.sizingMode.get(channel),
          rotation: this.rotation.get(channel),
        });
      }
      this.control.send({ type: "update-framebuffer-views", updates });
      this.lastPositions = positions;
      this.lastSize = { width, height };
      this.lastMirrored = new Map(this.mirrored);
      this.lastSizingMode = new Map(this.sizingMode);
      this.lastRotation = new Map(this.rotation);
      return true;
    }
  }

  class OstrelDragManager {
    constructor(control) {
      this.control = control;
      this.handlers = new Map();
      this.downAt = null;
    }
    register(element) {
      const down = (e) => this.onMouseDown(e);
      const up = (e) => this.onMouseUp(e);
      this.handlers.set(element, { down, up });
      element.addEventListener("mousedown", down);
      element.addEventListener("mouseup", up);
    }
    unregister(element) {
      const h = this.handlers.get(element);
      if (!h) return;
      element.removeEventListener("mousedown", h.down);
      element.removeEventListener("mouseup", h.up);
      this.handlers.delete(element);
    }
    onMouseDown(e) {
      if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return;
      if (OSTREL_PLATFORM === "macos") {
        if (e.detail === 2) this.downAt = { x: e.clientX, y: e.clientY };
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      this.control.send({ type: e.detail === 2 ? "toggle-maximize" : "start-dragging" });
    }
    onMouseUp(e) {
      if (OSTREL_PLATFORM !== "macos") return;
      if (e.button === 0 && e.detail === 2 && this.downAt && this.downAt.x === e.clientX && this.downAt.y === e.clientY) {
        this.control.send({ type: "toggle-maximize" });
      }
      this.downAt = null;
    }
  }

  class OstrelResourceManager {
    getUrl(tag, parts, params) {
      if (!tag) throw new Error("Tag is required");
      const list = Array.isArray(parts) ? parts : [parts];
      const path = list.map((p) => encodeURIComponent(p)).join("/");
      const query = params ? new URLSearchParams(params).toString() : "";
      // The custom scheme form where the WebView serves the scheme under its own name.
      const base =
        OSTREL_PLATFORM === "windows"
          ? "https://" + RESOURCE_SCHEME + ".resource/"
          : RESOURCE_SCHEME + "://resource/";
      return base + tag + "/" + path + "?" + query;
    }
  }

  class OstrelShortcutManager {
    constructor(control) {
      this.control = control;
    }
    register() {
      if (OSTREL_PLATFORM === "macos") return;
      window.addEventListener("keyup", (e) => {
        if (!e.ctrlKey && !e.shiftKey && !e.metaKey && !e.altKey) return;
        this.control.send({
          type: "shortcut",
          ctrl: !!e.ctrlKey,
          shift: !!e.shiftKey,
          meta: !!e.metaKey,
          alt: !!e.altKey,
          code: e.code,
        });
        e.preventDefault();
        e.stopPropagation();
      });
    }
  }

  class OstrelWindowManager {
    constructor(control) {
      this.control = control;
      this.observer = null;
      this.container = null;
    }
    registerFitContainer(element, options) {
      if (this.container) this.unregisterFitContainer(this.container);
      const o = options || {};
      const maxWidth = o.maxWidth ? o.maxWidth : 500;
      const maxHeight = o.maxHeight ? o.maxHeight : 800;
      this.container = element;
      this.observer = new ResizeObserver((entries) => {
        const entry = entries[0];
        const width = entry.contentRect.width;
        const height = entry.contentRect.height;
        const w = Math.min(width, maxWidth);
        const h = Math.min(height, maxHeight);
        console.log("OstrelWindowManager: fit container resized", width, height);
        if (w > 20 && h > 20) this.setSize(w, h + (OSTREL_PLATFORM === "windows" ? 1 : 0));
      });
      this.observer.observe(element);
    }
    unregisterFitContainer(element) {
      if (this.observer && this.container === element) {
        this.observer.unobserve(element);
        this.observer.disconnect();
        this.observer = null;
        this.container = null;
      }
    }
    setMinSize(width, height) {
      this.control.send({ type: "set-min-size", width: Math.round(width), height: Math.round(height) });
    }
    setSize(width, height) {
      this.control.send({ type: "set-size", width: Math.round(width), height: Math.round(height) });
    }
  }

  class OstrelFullscreenManager {
    constructor() {
      this.fullscreen = false;
      this.listeners = [];
    }
    updateFullscreenStatus(value) {
      if (value === this.fullscreen) return;
      this.fullscreen = value;
      for (const listener of this.listeners.slice()) listener(value);
    }
    isFullscreen() {
      return this.fullscreen;
    }
    addListener(callback) {
      this.listeners.push(callback);
    }
    removeListener(callback) {
      this.listeners = this.listeners.filter((l) => l !== callback);
    }
  }

  class OstrelFileDragDropManager {
    constructor() {
      this.elements = [];
      this.callbacks = [];
      this.paths = [];
      this.last = null;
    }
    register(element, callback) {
      this.elements.push(element);
      this.callbacks.push(callback);
    }
    unregister(element, callback) {
      for (let i = this.elements.length - 1; i >= 0; i--) {
        if (this.elements[i] === element && this.callbacks[i] === callback) {
          this.elements.splice(i, 1);
          this.callbacks.splice(i, 1);
        }
      }
      if (this.last === element && !this.elements.includes(element)) this.last = null;
    }
    callbackOf(element) {
      return this.callbacks[this.elements.indexOf(element)];
    }
    onDragEnter(xRatio, yRatio, paths) {
      this.paths = paths;
      this.notify("dragenter", xRatio, yRatio, paths);
    }
    onDragOver(xRatio, yRatio) {
      this.notify("dragover", xRatio, yRatio, this.paths);
    }
    onDrop(xRatio, yRatio, paths) {
      this.notify("drop", xRatio, yRatio, paths);
      this.paths = [];
    }
    onDragLeave() {
      this.paths = [];
      this.notify("dragleave", undefined, undefined, []);
    }
    notify(event, xRatio, yRatio, paths) {
      let active = null;
      if (event !== "dragleave") {
        const x = xRatio * window.innerWidth;
        const y = yRatio * window.innerHeight;
        for (const element of this.elements) {
          const r = element.getBoundingClientRect();
          if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) {
            active = element;
            break;
          }
        }
      }
      if (active !== this.last) {
        if (this.last) this.callbackOf(this.last)("dragleave", paths);
        if (active) this.callbackOf(active)("dragenter", paths);
      }
      if (event === "dragover") {
        if (active) this.callbackOf(active)("dragover", paths);
        this.last = active;
      } else if (event === "dragenter") {
        this.last = active;
      } else if (event === "drop") {
        // A drop outside every element has already ended the last one's highlight above.
        if (active) {
          this.callbackOf(active)("drop", paths);
          this.callbackOf(active)("dragleave", paths);
        }
        this.last = null;
      } else {
        this.last = null;
      }
    }
  }

  class Ostrel {
    constructor() {
      this.ipc = new OstrelIPCManager();
      this.control = new OstrelControlManager();
      this.view = new OstrelViewManager(this.control);
      this.drag = new OstrelDragManager(this.control);
      this.resource = new OstrelResourceManager();
      this.shortcut = new OstrelShortcutManager(this.control);
      this.window = new OstrelWindowManager(this.control);
      this.fullscreen = new OstrelFullscreenManager();
      this.fileDragDrop = new OstrelFileDragDropManager();
      this.platform = OSTREL_PLATFORM;
      this.arch = OSTREL_ARCH;
      this.root = OSTREL_ROOT;
      this.executionScope = OSTREL_EXECUTION_SCOPE;
      this.version = OSTREL_VERSION;
      this.initialTheme = OSTREL_INITIAL_THEME;
    }
  }

  window.ostrel = new Ostrel();
})();
