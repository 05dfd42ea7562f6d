"use strict";
// The region-drawing page. Native code owns the state: every change is sent as an event and the
// page draws the state it gets back (in page pixels of its own window).
(() => {
  const $ = (id) => document.getElementById(id);
  const region = $("region"), size = $("size"), toolbar = $("toolbar");
  let state = null;
  let me = null;  // this page's window entry
  let drag = null;
  const ratio = () => (state && state.region_aspect_ratio_lock) || null;

  const send = (event) => window.sendEvent(event);
  const update = (r) => {
    const w = Math.max(2, Math.round(r.width)), h = Math.max(2, Math.round(r.height));
    send({ kind: "UpdateRegion", region: { window_id: window.WINDOW_ID, x: Math.round(r.left) + me.x,
      y: Math.round(r.top) + me.y, width: w, height: h, scale_factor: window.devicePixelRatio || 1 } });
  };
  const local = () => {
    const r = state && state.current_region;
    if (!r || !me || r.window_id !== window.WINDOW_ID) return null;
    return { left: r.x - me.x, top: r.y - me.y, width: r.width, height: r.height };
  };

  const render = () => {
    me = state.windows.find((w) => w.id === window.WINDOW_ID) || null;
    const r = local();
    document.body.classList.toggle("has-region", !!r);
    region.hidden = toolbar.hidden = !r;
    if (!r) return;
    Object.assign(region.style, { left: r.left + "px", top: r.top + "px", width: r.width + "px", height: r.height + "px" });
    size.textContent = r.width + " \u00d7 " + r.height;
    const below = r.top + r.height + 48 < window.innerHeight;
    Object.assign(toolbar.style, { left: Math.max(8, r.left) + "px", top: (below ? r.top + r.height + 8 : Math.max(8, r.top - 48)) + "px" });
    if (document.activeElement !== $("width")) $("width").value = r.width;
    if (document.activeElement !== $("height")) $("height").value = r.height;
    $("preset").value = ratio() ? String(ratio()) : "";
  };

  const locked = (r) => {
    const a = ratio();
    if (!a) return r;
    return { ...r, height: Math.max(2, r.width / a) };
  };

  window.addEventListener("mousedown", (e) => {
    if (!me || e.button !== 0 || toolbar.contains(e.target)) return;
    const r = local();
    if (r && e.target === region) drag = { kind: "move", x: e.clientX, y: e.clientY, start: r };
    else drag = { kind: "draw", x: e.clientX, y: e.clientY };
  });
  window.addEventListener("mousemove", (e) => {
    if (!drag) return;
    if (drag.kind === "move") {
      update({ ...drag.start, left: drag.start.left + e.clientX - drag.x, top: drag.start.top + e.clientY - drag.y });
    } else {
      const left = Math.min(drag.x, e.clientX), top = Math.min(drag.y, e.clientY);
      update(locked({ left, top, width: Math.abs(e.clientX - drag.x), height: Math.abs(e.clientY - drag.y) }));
    }
  });
  window.addEventListener("mouseup", () => { drag = null; });
  window.addEventListener("keydown", (e) => {
    if (e.key === "Escape") send({ kind: "Cancel" });
    else if (e.key === "Enter") send({ kind: "Confirm" });
  });
  $("cancel").addEventListener("click", () => send({ kind: "Cancel" }));
  $("confirm").addEventListener("click", () => send({ kind: "Confirm" }));
  $("preset").addEventListener("change", (e) => {
    const value = e.target.value ? parseFloat(e.target.value) : null;
    send({ kind: "UpdateRegionAspectRatioLock", aspect_ratio_lock: value });
    const r = local();
    if (r && value) update({ ...r, height: Math.max(2, r.width / value) });
  });
  const typed = () => {
    const r = local();
    if (!r) return;
    const w = parseInt($("width").value, 10), h = parseInt($("height").value, 10);
    if (w >= 2 && h >= 2) update(locked({ ...r, width: w, height: h }));
  };
  $("width").addEventListener("change", typed);
  $("height").addEventListener("change", typed);

  try {
    window.stateManager.addStateListener((s) => { state = s; render(); });
  } catch (err) {
    send({ kind: "Error", error: String(err && err.message || err) });
  }
  window.addEventListener("error", (e) => send({ kind: "Error", error: String(e.message) }));
})();
