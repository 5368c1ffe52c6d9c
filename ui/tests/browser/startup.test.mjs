// Start-up screens and the shell in the built interface.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  calls,
  eventually,
  invoked,
  openPage,
  pauseClock,
  plugin,
  runClockUntil,
  screenshot,
  waitForPath,
} from './harness.mjs';
import { AGREED, browser, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

describe('start-up flow', () => {
  test('splash, consent, then home; agreeing stores the flag (Linux: no Accessibility guide)', async () => {
    const { context, page, external, pageErrors } = await openPage(browser, server);
    try {
      // The splash's delay runs on the paused page clock: it stays until the test moves on.
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/splash');
      await page.locator('app-splash img[alt="Orvantis Vuzozuzer"]').waitFor();
      await page.waitForTimeout(500); // the logo's 0.4 s entrance
      await screenshot(page, '01-splash');
      await page.clock.runFor(999);
      await page.waitForTimeout(100);
      assert.equal(await page.evaluate(() => window.location.pathname), '/splash', 'left before its 1 s');
      await page.clock.runFor(1);

      await waitForPath(page, '/license');
      await page.getByText('欢迎使用 Vuzozuzer').waitFor();
      await page.waitForTimeout(900); // let the 0.8 s fade-in finish before the screenshot
      await screenshot(page, '02-license');
      assert.equal(await page.evaluate(() => localStorage.getItem('license_agreed')), null);

      await page.getByTestId('license-agree').click();
      await waitForPath(page, '/home');
      await page.getByTestId('home-page').waitFor();
      await screenshot(page, '03-home');

      assert.equal(await page.evaluate(() => localStorage.getItem('license_agreed')), 'true');
      assert.ok((await calls(page, invoked('get_plat'))).length >= 1);
      // "Linux" is not macOS: the permission is never asked and the guide never shown.
      assert.equal((await calls(page, invoked('check_accessibility_settings'))).length, 0);
      assert.deepEqual(external, [], 'no request left 127.0.0.1');
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('declining calls the process plugin exit(0)', async () => {
    const { context, page } = await openPage(browser, server);
    try {
      await page.goto(server.baseURL + '/');
      await waitForPath(page, '/license');
      await page.getByTestId('license-disagree').click();
      const exits = await eventually(() => calls(page, plugin('process.exit')).then((c) => c.length && c));
      assert.deepEqual(exits.map((c) => c.args), [{ code: 0 }]);
      assert.equal(await page.evaluate(() => localStorage.getItem('license_agreed')), null);
    } finally {
      await context.close();
    }
  });

  test('with the flag stored, the splash leads straight to home', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
    });
    try {
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/splash');
      await page.clock.runFor(1000);
      await waitForPath(page, '/home');
      assert.equal(await page.locator('app-license').count(), 0);
      await page.getByTestId('home-page').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a start at a deep address (reload) still loads the scripts and goes to the splash', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
    });
    try {
      await pauseClock(page);
      await page.goto(server.baseURL + '/settings/deeper/path');
      await waitForPath(page, '/splash');
      await page.clock.runFor(1000);
      await waitForPath(page, '/home');
    } finally {
      await context.close();
    }
  });

  test('the agreement link opens the policy page, whose back button returns to consent', async () => {
    const { context, page } = await openPage(browser, server);
    try {
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/license');
      await page.getByTestId('license-link').click();
      await waitForPath(page, '/privacy-policy');
      await page.getByRole('heading', { name: 'Privacy Policy', exact: true }).waitFor();
      await screenshot(page, '07-privacy-policy');
      await page.getByRole('button', { name: 'Back' }).click();
      await waitForPath(page, '/license');
    } finally {
      await context.close();
    }
  });

  test('on macOS without the permission the guide is shown, and a later grant offers a restart', async () => {
    const { context, page } = await openPage(browser, server, {
      plat: 'MacOs',
      accessibility: false,
      localStorage: AGREED,
    });
    try {
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/accessibility');
      await page.getByText('打开系统偏好设置').waitFor();
      await page.waitForTimeout(300);
      await screenshot(page, '08-accessibility');

      await page.getByText('打开系统偏好设置').click();
      await eventually(() => calls(page, invoked('open_accessibility_settings')).then((c) => c.length));

      await page.evaluate(() => window.__setFake({ accessibility: true }));
      await page.getByText('权限已获取').waitFor();
      await page.waitForTimeout(400);
      await screenshot(page, '09-accessibility-restart');
      await page.getByRole('button', { name: '立即重启' }).click();
      await eventually(() => calls(page, plugin('process.restart')).then((c) => c.length));
    } finally {
      await context.close();
    }
  });

  test('the guide polls every 2 s; "Later" stops it for good; a refused restart leads home', async () => {
    const { context, page } = await openPage(browser, server, {
      plat: 'MacOs',
      accessibility: false,
      localStorage: AGREED,
    });
    const checks = async () => (await calls(page, invoked('check_accessibility_settings'))).length;
    try {
      // The page's timers run on a paused clock; the fake bridge still answers in real time.
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html');
      await runClockUntil(page, () => page.evaluate(() => window.location.pathname === '/accessibility'));
      await eventually(async () => (await checks()) === 2); // start-up routing, then the guide's first check
      await page.clock.runFor(2000);
      await eventually(async () => (await checks()) === 3);
      assert.equal(await page.locator('.modal-overlay').count(), 0);

      await page.evaluate(() => window.__setFake({ accessibility: true }));
      await page.clock.runFor(2000);
      await page.getByText('权限已获取').waitFor();
      await page.getByRole('button', { name: '稍后' }).click();
      await page.locator('.modal-overlay').waitFor({ state: 'detached' });
      const afterLater = await checks();
      await page.clock.runFor(10000);
      await page.waitForTimeout(100);
      assert.equal(await checks(), afterLater, 'polling stopped');
      assert.equal(await page.locator('.modal-overlay').count(), 0);
      assert.equal(await page.evaluate(() => window.location.pathname), '/accessibility');

      // Granted when the guide opens: home at once, no dialog.
      await page.evaluate(() => window.__emitNotify({ evt_type: 'WindowActive', evt_data: 'settings' }));
      await waitForPath(page, '/settings');
      const before = await checks();
      await page.evaluate(() => window.__emitNotify({ evt_type: 'WindowActive', evt_data: 'accessibility' }));
      await waitForPath(page, '/home');
      assert.ok((await checks()) > before);
      assert.equal(await page.locator('.modal-overlay').count(), 0);
    } finally {
      await context.close();
    }
    // A refused restart leads to the home page.
    const refused = await openPage(browser, server, {
      plat: 'MacOs',
      accessibility: false,
      localStorage: AGREED,
      restartFails: true,
    });
    try {
      await pauseClock(refused.page);
      await refused.page.goto(server.baseURL + '/index.html');
      await runClockUntil(refused.page, () => refused.page.evaluate(() => window.location.pathname === '/accessibility'));
      await eventually(async () =>
        (await calls(refused.page, invoked('check_accessibility_settings'))).length === 2);
      await refused.page.evaluate(() => window.__setFake({ accessibility: true }));
      await refused.page.clock.runFor(2000);
      await refused.page.getByRole('button', { name: '立即重启' }).click();
      await waitForPath(refused.page, '/home');
      assert.equal((await calls(refused.page, plugin('process.restart'))).length, 1);
    } finally {
      await refused.context.close();
    }
  });
});

describe('shell', () => {
  test('the pair-confirm window shows only its confirmation face', async () => {
    const { context, page, pageErrors } = await openPage(browser, server, { windowLabel: 'pair-confirm' });
    try {
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html?window=pair-confirm');
      await page.locator('app-root cross-pair-confirm').waitFor({ state: 'attached' });
      await page.clock.runFor(1500); // longer than the splash delay
      await page.waitForTimeout(100);
      assert.equal(await page.locator('router-outlet').count(), 0);
      assert.equal(await page.locator('app-splash, app-license, app-home').count(), 0);
      assert.equal(await page.evaluate(() => window.location.pathname), '/index.html');
      const backgrounds = await page.evaluate(() => [
        getComputedStyle(document.documentElement).backgroundColor,
        getComputedStyle(document.body).backgroundColor,
      ]);
      assert.deepEqual(backgrounds, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
      // Its notify listener exists, but WindowActive changes nothing there.
      await page.evaluate(() => window.__emitNotify({ evt_type: 'WindowActive', evt_data: 'settings' }));
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.location.pathname), '/index.html');
      assert.equal((await calls(page, invoked('get_plat'))).length, 0);
      assert.ok((await calls(page, (c) => c.kind === 'listen' && c.name === 'notify')).length === 1);
      await screenshot(page, '10-pair-confirm');
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('the window label decides the face, the query only when the label cannot be read', async () => {
    const { context, page } = await openPage(browser, server, { windowLabel: 'pair-confirm' });
    try {
      await page.goto(server.baseURL + '/index.html');
      await page.locator('cross-pair-confirm').waitFor({ state: 'attached' });
    } finally {
      await context.close();
    }
    const second = await openPage(browser, server, { noBridge: true });
    try {
      await second.page.goto(server.baseURL + '/index.html?window=pair-confirm');
      await second.page.locator('cross-pair-confirm').waitFor({ state: 'attached' });
      assert.ok(
        await second.page.evaluate(() => document.documentElement.classList.contains('pair-confirm-window')),
      );
    } finally {
      await second.context.close();
    }
  });

  test('the right-click menu is cancelled', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/splash');
      const prevented = await page.evaluate(() => {
        const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true);
    } finally {
      await context.close();
    }
  });

  test('the stored receive folder is sent to the back end at start', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: { cross_file_receiving_path: '/Users/me/Inbox' },
    });
    try {
      await page.goto(server.baseURL + '/index.html');
      const sent = await eventually(() => calls(page, invoked('set_rdp_file_folder')).then((c) => c.length && c));
      assert.deepEqual(sent.map((c) => c.args), [{ path: '/Users/me/Inbox' }]);
    } finally {
      await context.close();
    }
  });
});
