// Touch on the remote screen: one finger pans the picture (or taps), two fingers zoom it about
// their midpoint; a tap moves the desktop's pointer there and a quick second tap near the first
// clicks at the first one. Only touch pointers are handled, in the capture phase, with the
// browser's own touch gestures turned off on the stage. Returns a function that removes it.
export const kMinZoom = 1;
export const kMaxZoom = 8;
export const kTapSlopPx = 10;
export const kTapMaxMs = 500;
export const kDoubleTapMs = 350;
export const kDoubleTapPx = 40;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Where the content goes along one axis: centred when it fits, else its offset kept in range.
export const placeAxis = (stage, content, offset) =>
  content <= stage ? (stage - content) / 2 : clamp(offset, stage - content, 0);

// What a finger lifted from a tap does, given the earlier tap: "click" at the earlier tap's place
// (which is then forgotten) or "move" (this tap is remembered).
export function tapAction(earlier, tap) {
  if (earlier && tap.t - earlier.t < kDoubleTapMs &&
      Math.hypot(tap.x - earlier.x, tap.y - earlier.y) < kDoubleTapPx) {
    return 'click';
  }
  return 'move';
}

export function installRemoteTouch(stage, video, { move, click, placed, aspect }) {
  const fingers = new Map();
  let zoom = 1;
  let pan = { x: 0, y: 0 };
  let tap = null;
  let lastTap = null;
  let gesture = null;
  let drag = null;
  const saved = { width: video.style.width, height: video.style.height, left: video.style.left,
                  top: video.style.top, position: video.style.position,
                  maxWidth: video.style.maxWidth, touchAction: stage.style.touchAction };

  const fit = () => {
    const box = { width: stage.clientWidth, height: stage.clientHeight };
    const ratio = (aspect && aspect()) || video.videoWidth / Math.max(1, video.videoHeight) ||
                  box.width / Math.max(1, box.height);
    let width = box.width;
    let height = box.height;
    if (width / Math.max(1, height) > ratio) width = height * ratio;
    else height = width / ratio;
    return { box, width: width * zoom, height: height * zoom };
  };
  const refit = () => {
    const { box, width, height } = fit();
    pan = { x: placeAxis(box.width, width, pan.x), y: placeAxis(box.height, height, pan.y) };
    Object.assign(video.style, { position: 'absolute', maxWidth: 'none', width: `${width}px`,
                                 height: `${height}px`, left: `${pan.x}px`, top: `${pan.y}px` });
    placed && placed();
  };
  const local = (event) => {
    const box = stage.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };
  // A stage point as a fraction of the picture.
  const fraction = (p) => {
    const { width, height } = fit();
    return { x: clamp((p.x - pan.x) / width, 0, 1), y: clamp((p.y - pan.y) / height, 0, 1) };
  };
  const twoFingers = () => {
    const [a, b] = [...fingers.values()];
    return { mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, distance: Math.hypot(a.x - b.x, a.y - b.y) };
  };

  const down = (event) => {
    if (event.pointerType !== 'touch') return;
    event.preventDefault();
    stage.setPointerCapture?.(event.pointerId);
    fingers.set(event.pointerId, local(event));
    if (fingers.size === 1) {
      const p = local(event);
      tap = { ...p, t: performance.now() };
      drag = { start: p, pan: { ...pan } };
    } else if (fingers.size === 2) {
      tap = null;
      drag = null;
      const { mid, distance } = twoFingers();
      gesture = { zoom, distance: Math.max(1, distance), anchor: fraction(mid) };
    }
  };
  const moved = (event) => {
    if (event.pointerType !== 'touch' || !fingers.has(event.pointerId)) return;
    event.preventDefault();
    const p = local(event);
    fingers.set(event.pointerId, p);
    if (gesture && fingers.size >= 2) {
      const { mid, distance } = twoFingers();
      zoom = clamp(gesture.zoom * distance / gesture.distance, kMinZoom, kMaxZoom);
      const { width, height } = fit();
      pan = { x: mid.x - gesture.anchor.x * width, y: mid.y - gesture.anchor.y * height };
      refit();
    } else if (drag) {
      if (tap && Math.hypot(p.x - tap.x, p.y - tap.y) > kTapSlopPx) tap = null;
      if (!tap) {
        pan = { x: drag.pan.x + p.x - drag.start.x, y: drag.pan.y + p.y - drag.start.y };
        refit();
      }
    }
  };
  const up = (event) => {
    if (event.pointerType !== 'touch' || !fingers.has(event.pointerId)) return;
    event.preventDefault();
    fingers.delete(event.pointerId);
    if (fingers.size < 2) gesture = null;
    if (fingers.size) return;
    drag = null;
    const now = performance.now();
    if (!tap || now - tap.t > kTapMaxMs) {
      tap = null;
      return;
    }
    const current = { x: tap.x, y: tap.y, t: now };
    tap = null;
    if (tapAction(lastTap, current) === 'click') {
      click && click(fraction(lastTap));
      lastTap = null;
    } else {
      move && move(fraction(current));
      lastTap = current;
    }
  };
  const cancel = (event) => {
    if (event.pointerType !== 'touch') return;
    fingers.delete(event.pointerId);
    if (fingers.size < 2) gesture = null;
    tap = null;
    drag = null;
  };
  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(refit) : null;
  observer?.observe(stage);
  video.addEventListener('resize', refit);
  stage.style.touchAction = 'none';
  const options = { capture: true, passive: false };
  stage.addEventListener('pointerdown', down, options);
  stage.addEventListener('pointermove', moved, options);
  stage.addEventListener('pointerup', up, options);
  stage.addEventListener('pointercancel', cancel, options);
  refit();
  return () => {
    observer?.disconnect();
    video.removeEventListener('resize', refit);
    stage.removeEventListener('pointerdown', down, options);
    stage.removeEventListener('pointermove', moved, options);
    stage.removeEventListener('pointerup', up, options);
    stage.removeEventListener('pointercancel', cancel, options);
    Object.assign(video.style, { width: saved.width, height: saved.height, left: saved.left,
                                 top: saved.top, position: saved.position,
                                 maxWidth: saved.maxWidth });
    stage.style.touchAction = saved.touchAction;
  };
}
