// What the browser tests share: the exit code CTest reads as "skipped", and
// Debian's Chromium driven through playwright-core, both installed by
// scripts/install-deps.sh. A machine without them skips the test instead of
// failing it.
import { existsSync } from 'node:fs';

export const SKIP = 77;
export const CHROMIUM = '/usr/bin/chromium';

export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(SKIP);
}

// playwright-core's chromium launcher, or a skip when a piece is missing.
export async function loadChromium() {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} missing: run scripts/install-deps.sh`);
  try {
    const { chromium } = await import('playwright-core');
    return chromium;
  } catch {
    skip('playwright-core missing: run scripts/install-deps.sh');
  }
}
