// The set-up the browser test files share: one static server and one browser for all the tests of
// a file, the consent flag that skips the start-up screens, and the way to the settings page.
import { after, before } from 'node:test';

import { launchBrowser, startServer, waitForPath } from './harness.mjs';

// Set before the file's first test by useServerAndBrowser.
export let server;
export let browser;

// Starts the server and the browser before the file's first test and closes both after its last.
export function useServerAndBrowser() {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

// localStorage of a user who already agreed to the licence.
export const AGREED = { license_agreed: 'true' };

// From the start page through the home page's settings button.
export async function openSettings(page) {
  await page.goto(server.baseURL + '/index.html');
  await waitForPath(page, '/home');
  await page.getByTestId('home-settings').click();
  await waitForPath(page, '/settings');
}
