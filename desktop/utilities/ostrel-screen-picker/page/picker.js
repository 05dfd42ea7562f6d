"use strict";
// The region-drawing page of one picker window. The native side owns the state and pushes all of
// it after every change; the page draws the state it gets, keeps only the preview of a gesture in
// progress, and reports each finished change as an event. Texts are set with textContent and
// field values with .value only: nothing that comes in is ever parsed as markup.
(() => {
  const G = window.PickerGeometry;
  const $ = (id) => document.getElementById(id);
  const el = {
    loading: $("loading"), editor: $("editor"), guide: $("guide"), region: $("region"), toolbar: $("toolbar"),
    dimAll: $("dim-all"), dimTop: $("dim-top"), dimBottom: $("dim-bottom"), dimLeft: $("dim-left"),
    dimRight: $("dim-right"), width: $("size-width"), height: $("size-height"), presets: $("presets"),
    cancel: $("cancel"), ok: $("ok"),
  };

  let state = null;
  let editing = false;     // the region editor is shown (from the first state naming this window in Region mode)
  let displayed = null;    // the region of the last state, in page pixels, or null
  let gesture = null;      // {kind: "draw"|"move"|"resize", handle, press, pointer, start}
  let fieldSize = null;    // the sizes the fields were last set to
  let presetOptions = "";  // which list of presets is built
  let errorReported = false;

  const send = (event) => window.sendEvent(event);
  const lock = () => (state && state.region_aspect_ratio_lock != null ? state.region_aspect_ratio_lock : null);
  const ratio = () => window.devicePixelRatio || 1;
  const ownWindow = () => (state && Array.isArray(state.windows)
    ? state.windows.find((w) => w.id === window.WINDOW_ID) : null) || null;

  // The error boundary: a page that cannot render ends the picking with the reason.
  function reportError(err) {
    if (errorReported) return;
    errorReported = true;
    send({ kind: "Error", error: String(err && err.message ? err.message : err) });
  }
  function render() {
    try {
      draw();
    } catch (err) {
      reportError(err);
    }
  }

  function sendRegion(r) {
    send({ kind: "UpdateRegion", region: G.regionMessage(r, window.WINDOW_ID, ownWindow(), window.devicePixelRatio) });
  }

  // The rectangle on screen: the gesture's preview while one lasts, else the state's region.
  function preview() {
    if (!gesture) return displayed;
    const W = window.innerWidth, H = window.innerHeight;
    const dx = gesture.pointer.x - gesture.press.x, dy = gesture.pointer.y - gesture.press.y;
    switch (gesture.kind) {
      case "draw": return G.drawPreview(gesture.press, gesture.pointer, lock(), W, H);
      case "move": return G.moveRegion(gesture.start, dx, dy, W, H);
      default: return G.resizeRegion(gesture.handle, gesture.start, dx, dy, lock(), W, H);
    }
  }

  const px = (v) => v + "px";
  function place(node, x, y, width, height) {
    const s = node.style;
    s.left = px(x);
    s.top = px(y);
    s.width = px(Math.max(0, width));
    s.height = px(Math.max(0, height));
  }

  function draw() {
    el.loading.hidden = editing;
    el.editor.hidden = !editing;
    document.body.dataset.gesture = gesture ? gesture.kind : "";
    if (!editing) return;
    const r = preview();
    const W = window.innerWidth, H = window.innerHeight;
    el.dimAll.hidden = el.guide.hidden = !!r;
    for (const node of [el.dimTop, el.dimBottom, el.dimLeft, el.dimRight, el.region, el.toolbar]) node.hidden = !r;
    if (!r) return;
    // The four areas around the region are dimmed; the region itself stays clear.
    place(el.dimTop, 0, 0, W, r.y);
    place(el.dimBottom, 0, r.y + r.height, W, H - r.y - r.height);
    place(el.dimLeft, 0, r.y, r.x, r.height);
    place(el.dimRight, r.x + r.width, r.y, W - r.x - r.width, r.height);
    place(el.region, r.x, r.y, r.width, r.height);
    const at = G.toolbarPosition(r, W, H);
    el.toolbar.style.left = px(at.left);
    el.toolbar.style.top = px(at.top);
    const size = G.sizeFieldValues(r, ratio(), window.UNIT_MODE);
    if (!fieldSize || fieldSize.width !== size.width || fieldSize.height !== size.height) showSize(size);
    drawPresets();
  }

  function showSize(size) {
    fieldSize = size;
    el.width.value = String(size.width);
    el.height.value = String(size.height);
  }

  // "Presets" stands in while no preset is active; "Custom" is there only while one is.
  function drawPresets() {
    const active = G.activePreset(lock());
    const key = active ? active.id : "";
    if (key !== presetOptions || el.presets.options.length === 0) {
      presetOptions = key;
      el.presets.replaceChildren();
      const option = (value, label, disabled) => {
        const o = document.createElement("option");
        o.value = value;
        o.textContent = label;
        o.disabled = !!disabled;
        el.presets.append(o);
      };
      if (active) option("custom", "Custom");
      else option("", "Presets", true);
      for (const p of G.PRESETS) option(p.id, p.label);
    }
    el.presets.value = active ? active.id : "";
  }

  function onState(next) {
    state = next;
    const own = ownWindow();
    if (!editing && state.mode.kind === "Region" && own) editing = true;
    const region = own ? G.displayedRegion(state, window.WINDOW_ID) : null;
    // A state that changes the region ends an unfinished gesture without a word.
    if (!G.sameRect(region, displayed)) gesture = null;
    displayed = region;
    render();
  }

  // Gestures: a press on the dimmed background draws, inside the region moves, on a handle resizes.
  window.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !editing || !ownWindow() || el.toolbar.contains(e.target)) return;
    const point = { x: e.clientX, y: e.clientY };
    const handle = e.target.closest && e.target.closest("[data-handle]");
    if (displayed && handle) {
      gesture = { kind: "resize", handle: handle.dataset.handle, press: point, pointer: point, start: displayed };
    } else if (displayed && el.region.contains(e.target)) {
      gesture = { kind: "move", press: point, pointer: point, start: displayed };
    } else {
      gesture = { kind: "draw", press: point, pointer: point };
    }
    e.preventDefault();
    render();
  });
  window.addEventListener("mousemove", (e) => {
    if (!gesture) return;
    gesture.pointer = { x: e.clientX, y: e.clientY };
    render();
  });
  window.addEventListener("mouseup", (e) => {
    if (!gesture) return;
    gesture.pointer = { x: e.clientX, y: e.clientY };
    let r = preview();
    if (gesture.kind === "draw") r = G.finishDraw(r, lock());
    gesture = null;
    sendRegion(r);
    render();
  });

  // Size fields: a click selects the text; leaving a field or Enter in it applies both fields.
  function applySize() {
    if (!displayed || !ownWindow()) return;
    const size = G.readSizeFields(el.width.value, el.height.value, ratio(), window.UNIT_MODE);
    if (!size) {
      // Not a number: nothing is sent and the fields show the region's size again.
      showSize(G.sizeFieldValues(displayed, ratio(), window.UNIT_MODE));
      return;
    }
    const r = G.applyTypedSize(displayed, size, window.innerWidth, window.innerHeight);
    showSize(G.sizeFieldValues(r, ratio(), window.UNIT_MODE));
    sendRegion(r);
  }
  for (const field of [el.width, el.height]) {
    // Selected at mouse up, whose own selection handling is held back: a click on a field that
    // already has the focus would otherwise put the caret back where it was pressed.
    field.addEventListener("mouseup", (e) => {
      e.preventDefault();
      field.select();
    });
    field.addEventListener("blur", applySize);
  }

  // Keys in every view: Escape cancels, Enter confirms (or, in a size field, applies the size).
  window.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" && e.key !== "Enter") return;
    e.preventDefault();
    e.stopPropagation();
    if (e.key === "Escape") send({ kind: "Cancel" });
    else if (e.target === el.width || e.target === el.height) applySize();
    else send({ kind: "Confirm" });
  });

  el.presets.addEventListener("change", () => {
    const value = el.presets.value;
    if (value === "custom") {
      send({ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: null });
      return;
    }
    const preset = G.PRESETS.find((p) => p.id === value);
    if (!preset) return;
    if (displayed && ownWindow()) {
      sendRegion(G.reshapeToRatio(displayed, preset.ratio, window.innerWidth, window.innerHeight));
    }
    send({ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: preset.ratio });
  });
  el.cancel.addEventListener("click", () => send({ kind: "Cancel" }));
  el.ok.addEventListener("click", () => send({ kind: "Confirm" }));

  window.stateManager.addStateListener((next) => {
    try {
      onState(next);
    } catch (err) {
      reportError(err);
    }
  });
  render();
})();
