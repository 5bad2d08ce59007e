// Touch on the remote screen: one finger moves the desktop's pointer, a tap clicks where it
// landed. Only touch pointers are handled, in the capture phase, with the browser's own touch
// gestures turned off on the stage. Returns a function that removes the handling.
const kTapMs = 300;
const kTapSlop = 10;

export function installRemoteTouch(stage, video, { move, click, placed, aspect }) {
  let start = null;
  const point = (event) => {
    const box = video.getBoundingClientRect();
    const ratio = (aspect && aspect()) || box.width / Math.max(1, box.height);
    let width = box.width, height = box.height;
    if (width / height > ratio) width = height * ratio; else height = width / ratio;
    const left = box.left + (box.width - width) / 2, top = box.top + (box.height - height) / 2;
    const clamp = (v) => Math.min(1, Math.max(0, v));
    return { x: clamp((event.clientX - left) / width), y: clamp((event.clientY - top) / height) };
  };
  const down = (event) => {
    if (event.pointerType !== 'touch') return;
    event.preventDefault();
    start = { x: event.clientX, y: event.clientY, t: performance.now() };
    move && move(point(event));
  };
  const moved = (event) => {
    if (event.pointerType !== 'touch' || !start) return;
    event.preventDefault();
    move && move(point(event));
  };
  const up = (event) => {
    if (event.pointerType !== 'touch' || !start) return;
    event.preventDefault();
    const tap = performance.now() - start.t < kTapMs &&
      Math.hypot(event.clientX - start.x, event.clientY - start.y) < kTapSlop;
    start = null;
    const at = point(event);
    if (tap) {
      placed && placed(at);
      click && click(at);
    }
  };
  const cancel = () => { start = null; };
  const previous = stage.style.touchAction;
  stage.style.touchAction = 'none';
  const options = { capture: true, passive: false };
  stage.addEventListener('pointerdown', down, options);
  stage.addEventListener('pointermove', moved, options);
  stage.addEventListener('pointerup', up, options);
  stage.addEventListener('pointercancel', cancel, options);
  return () => {
    stage.style.touchAction = previous;
    stage.removeEventListener('pointerdown', down, options);
    stage.removeEventListener('pointermove', moved, options);
    stage.removeEventListener('pointerup', up, options);
    stage.removeEventListener('pointercancel', cancel, options);
  };
}
