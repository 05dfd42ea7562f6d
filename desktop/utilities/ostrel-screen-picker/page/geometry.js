"use strict";
// The picker page's geometry, apart from the page so that it can be tested on its own: the
// rectangles of the three gestures, the typed size, the aspect-ratio presets and the toolbar's
// place. Every rectangle is {x, y, width, height} in page pixels of the page's own window; W and
// H are the page's inner width and height, `lock` the kept width / height ratio or null.
// Loaded as a plain script in the page (global `PickerGeometry`) and with require() in tests.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.PickerGeometry = api;
})(typeof self !== "undefined" ? self : this, function () {
  const MIN_SIDE = 100;
  const TOOLBAR = { width: 440, height: 56, gap: 12 };
  const PRESET_TOLERANCE = 0.00001;
  const PRESETS = [
    { id: "16:9", label: "16:9 (Landscape)", ratio: 16 / 9 },
    { id: "9:16", label: "9:16 (Portrait)", ratio: 9 / 16 },
    { id: "1:1", label: "1:1 (Square)", ratio: 1 },
    { id: "4:3", label: "4:3", ratio: 4 / 3 },
    { id: "3:4", label: "3:4", ratio: 3 / 4 },
  ];
  const HANDLES = ["top-left", "top-right", "bottom-left", "bottom-right", "top", "bottom", "left", "right"];

  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

  // With a lock, the longer side (measured against the ratio) is shortened to restore it.
  function restoreRatio(r, lock) {
    if (lock == null) return r;
    const ratio = r.width / r.height;
    if (ratio > lock) return { ...r, width: r.height * lock };
    if (ratio < lock) return { ...r, height: r.width / lock };
    return r;
  }

  // Keeps a rectangle inside the window: its top-left corner inside, its sides not past the far
  // edges. A corner pulled back to the window's left or top edge takes the part of the side that
  // lay outside with it, so the opposite edge stays where the pointer put it.
  function clampIntoWindow(r, W, H) {
    const x = clamp(r.x, 0, W), y = clamp(r.y, 0, H);
    const width = Math.max(0, r.x + r.width - x), height = Math.max(0, r.y + r.height - y);
    return { x, y, width: Math.min(width, W - x), height: Math.min(height, H - y) };
  }

  // The rectangle a Draw gesture shows between the press point and the current pointer.
  function drawPreview(press, pointer, lock, W, H) {
    let r = {
      x: Math.min(press.x, pointer.x),
      y: Math.min(press.y, pointer.y),
      width: Math.abs(pointer.x - press.x),
      height: Math.abs(pointer.y - press.y),
    };
    if (lock != null) {
      if (r.width / r.height > lock) {
        r.width = r.height * lock;
        if (pointer.x < press.x) r.x = press.x - r.width;
      } else {
        r.height = r.width / lock;
        if (pointer.y < press.y) r.y = press.y - r.height;
      }
    }
    return clampIntoWindow(r, W, H);
  }

  // What a Draw gesture sends at mouse up: the preview with both sides raised to the smallest
  // side, then the ratio restored. A click without movement thus gives 100 x 100 at the click
  // point, reaching past the window's edge when the click is near it.
  function finishDraw(preview, lock) {
    const raised = {
      ...preview,
      width: Math.max(MIN_SIDE, preview.width),
      height: Math.max(MIN_SIDE, preview.height),
    };
    return restoreRatio(raised, lock);
  }

  // Moving keeps the region inside the window and its sides at the smallest side or more.
  function moveRegion(start, dx, dy, W, H) {
    const x = Math.min(W - start.width, Math.max(0, start.x + dx));
    const y = Math.min(H - start.height, Math.max(0, start.y + dy));
    return {
      x,
      y,
      width: Math.max(MIN_SIDE, Math.min(start.width, W - x)),
      height: Math.max(MIN_SIDE, Math.min(start.height, H - y)),
    };
  }

  // Resizing by one of the eight handles. A dragged edge never crosses the opposite one: a left
  // edge pulled past the right edge stops there, and the smallest side then grows from it.
  function resizeRegion(handle, start, dx, dy, lock, W, H) {
    const left = handle === "left" || handle.endsWith("-left");
    const right = handle === "right" || handle.endsWith("-right");
    const top = handle === "top" || handle.startsWith("top-");
    const bottom = handle === "bottom" || handle.startsWith("bottom-");
    let { x, y, width, height } = start;
    if (left) {
      width = Math.max(0, start.width - dx);
      x = Math.min(start.x + start.width, start.x + dx);
    }
    if (right) width = Math.max(0, start.width + dx);
    if (top) {
      height = Math.max(0, start.height - dy);
      y = Math.min(start.y + start.height, start.y + dy);
    }
    if (bottom) height = Math.max(0, start.height + dy);
    if (lock != null) {
      if (left || right) {
        height = width / lock;
        if (top) y = start.y + start.height - height;
      } else {
        width = height * lock;
      }
    }
    const inside = clampIntoWindow({ x, y, width, height }, W, H);
    const r = { ...inside, width: Math.max(MIN_SIDE, inside.width), height: Math.max(MIN_SIDE, inside.height) };
    return restoreRatio(r, lock);
  }

  // The size fields' texts read as integers in the fields' unit ("physical": device pixels, else
  // page pixels) and turned into page pixels; null when either is not a number.
  function readSizeFields(widthText, heightText, devicePixelRatio, unitMode) {
    const width = parseInt(widthText, 10), height = parseInt(heightText, 10);
    if (!Number.isFinite(width) || !Number.isFinite(height)) return null;
    const scale = unitMode === "logical" ? 1 : devicePixelRatio;
    return { width: width / scale, height: height / scale };
  }

  // The values the size fields show for a rectangle.
  function sizeFieldValues(r, devicePixelRatio, unitMode) {
    const scale = unitMode === "logical" ? 1 : devicePixelRatio;
    return { width: Math.round(r.width * scale), height: Math.round(r.height * scale) };
  }

  // A typed size, kept between the smallest side and the window, with the region moved back
  // inside the window where the new size would pass its edge.
  function applyTypedSize(region, size, W, H) {
    const width = Math.max(MIN_SIDE, Math.min(size.width, W));
    const height = Math.max(MIN_SIDE, Math.min(size.height, H));
    return {
      x: Math.max(0, Math.min(region.x, W - width)),
      y: Math.max(0, Math.min(region.y, H - height)),
      width,
      height,
    };
  }

  // The region reshaped to a preset's ratio: the longer side keeps its length, no side stays
  // below the smallest, the far edges are not passed, and the region moves back inside the window.
  function reshapeToRatio(region, ratio, W, H) {
    let { x, y, width, height } = region;
    if (width >= height) height = width / ratio;
    else width = height * ratio;
    if (width < MIN_SIDE) {
      width = MIN_SIDE;
      height = width / ratio;
    }
    if (height < MIN_SIDE) {
      height = MIN_SIDE;
      width = height * ratio;
    }
    if (width > W - x) {
      width = W - x;
      height = width / ratio;
    }
    if (height > H - y) {
      height = H - y;
      width = height * ratio;
    }
    if (x + width > W) x = Math.max(0, W - width);
    if (y + height > H) y = Math.max(0, H - height);
    return { x, y, width, height };
  }

  // The preset that a lock stands for (the native side keeps the lock as a 32-bit float).
  function activePreset(lock) {
    if (lock == null) return null;
    return PRESETS.find((p) => Math.abs(p.ratio - lock) < PRESET_TOLERANCE) || null;
  }

  // The toolbar's top-left corner: below the region, else above it, else right of it, else left
  // of it, else over its centre; then kept inside the window.
  function toolbarPosition(r, W, H) {
    const { width: tw, height: th, gap } = TOOLBAR;
    let left = r.x + r.width / 2 - tw / 2;
    let top = r.y + r.height + gap;
    if (top + th > H) {
      const above = r.y - gap - th;
      const middle = r.y + r.height / 2 - th / 2;
      if (above >= 0) {
        top = above;
      } else if (r.x + r.width + gap + tw <= W) {
        left = r.x + r.width + gap;
        top = middle;
      } else if (r.x - gap - tw >= 0) {
        left = r.x - gap - tw;
        top = middle;
      } else {
        top = middle;
      }
    }
    return { left: Math.max(0, Math.min(left, W - tw)), top: Math.max(0, Math.min(top, H - th)) };
  }

  // The region a page shows from a state: only the page of the window that holds it shows it,
  // in page pixels of that window.
  function displayedRegion(state, windowId) {
    const own = (state.windows || []).find((w) => w.id === windowId);
    const r = state.current_region;
    if (!own || !r || r.window_id !== windowId) return null;
    return { x: r.x - own.x, y: r.y - own.y, width: r.width, height: r.height };
  }

  // The region as the page reports it: whole pixels, offset by its window's place on the screen.
  function regionMessage(r, windowId, ownWindow, devicePixelRatio) {
    return {
      window_id: windowId,
      x: Math.round(r.x + ownWindow.x),
      y: Math.round(r.y + ownWindow.y),
      width: Math.round(r.width),
      height: Math.round(r.height),
      scale_factor: devicePixelRatio || 1,
    };
  }

  const sameRect = (a, b) =>
    a === b || (a != null && b != null && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height);

  return {
    MIN_SIDE,
    TOOLBAR,
    PRESETS,
    PRESET_TOLERANCE,
    HANDLES,
    drawPreview,
    finishDraw,
    moveRegion,
    resizeRegion,
    readSizeFields,
    sizeFieldValues,
    applyTypedSize,
    reshapeToRatio,
    activePreset,
    toolbarPosition,
    displayedRegion,
    regionMessage,
    sameRect,
  };
});
