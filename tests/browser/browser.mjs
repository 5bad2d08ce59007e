// Debian's chromium, headless, for the tests that need a real browser: driven by playwright-core,
// which `./dev setup` installs into this folder from its lock file.
import { chromium } from 'playwright-core';

export const kChromium = process.env.VORNALITH_CHROMIUM || '/usr/bin/chromium';

// A headless browser; as root chromium runs only without its sandbox.
export async function launch(extraArgs = []) {
  const args = ['--autoplay-policy=no-user-gesture-required', ...extraArgs];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: kChromium, args });
}
