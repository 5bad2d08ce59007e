// Time limits of the tests' waits on outside programs, for the JavaScript drivers: the
// counterpart of time_limits.hpp beside this file. A limit at its call site is sized for a loaded
// two-core machine, and VORNALITH_TEST_TIME_SCALE (a number, 1 when unset) scales them all.
import { readFileSync } from 'node:fs';

export const kScaleVariable = 'VORNALITH_TEST_TIME_SCALE';
const kMinScale = 1;
const kMaxScale = 50;

function readScale() {
  const factor = Number(process.env[kScaleVariable] || kMinScale);
  if (!(factor >= kMinScale)) return kMinScale;
  return Math.min(factor, kMaxScale);
}

export const scale = readScale();

// `ms` (sized for a loaded two-core machine) times the factor.
export function limitMs(ms) {
  return ms * scale;
}

export function loadAverage() {
  try {
    return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  } catch {
    return '?';
  }
}

// For a failure message: how long since `since` (performance.now()), of which limit.
export function waited(since, limitMilliseconds) {
  const spent = ((performance.now() - since) / 1000).toFixed(1);
  return `after ${spent} s of a ${(limitMilliseconds / 1000).toFixed(1)} s limit ` +
    `(time scale ${scale}, load average ${loadAverage()})`;
}
