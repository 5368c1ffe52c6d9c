// Settings page and WindowActive navigation.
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
  waitForPath,
} from './harness.mjs';
import { AGREED, browser, openSettings, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

describe('settings page', () => {
  test('start at login reads, enables and disables through the autostart plugin', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await openSettings(page);
      const toggle = page.getByTestId('autostart-switch');
      await eventually(() => calls(page, plugin('autostart.isEnabled')).then((c) => c.length));
      assert.equal(await toggle.getAttribute('aria-checked'), 'false');

      await toggle.click();
      await eventually(async () => (await toggle.getAttribute('aria-checked')) === 'true');
      assert.equal((await calls(page, plugin('autostart.enable'))).length, 1);

      await toggle.click();
      await eventually(async () => (await toggle.getAttribute('aria-checked')) === 'false');
      assert.equal((await calls(page, plugin('autostart.disable'))).length, 1);
    } finally {
      await context.close();
    }
  });

  test('start at login already on shows the switch on; a failed enable keeps the state', async () => {
    const on = await openPage(browser, server, { localStorage: AGREED, autostart: true });
    try {
      await openSettings(on.page);
      await eventually(async () => (await on.page.getByTestId('autostart-switch').getAttribute('aria-checked')) === 'true');
    } finally {
      await on.context.close();
    }
    const failing = await openPage(browser, server, {
      localStorage: AGREED,
      failCommands: ['autostart.enable'],
    });
    try {
      await openSettings(failing.page);
      const toggle = failing.page.getByTestId('autostart-switch');
      await toggle.click();
      await eventually(() => calls(failing.page, plugin('autostart.enable')).then((c) => c.length));
      await failing.page.waitForTimeout(100);
      assert.equal(await toggle.getAttribute('aria-checked'), 'false');
    } finally {
      await failing.context.close();
    }
  });

  test('clear log invokes clear_app_log and shows the result in a message box', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await openSettings(page);
      await page.getByTestId('clear-log').click();
      const boxes = await eventually(() => calls(page, plugin('dialog.message')).then((c) => c.length && c));
      assert.equal((await calls(page, invoked('clear_app_log'))).length, 1);
      assert.deepEqual(boxes[0].args, {
        text: '清除成功',
        options: { title: '提示', kind: 'info', okLabel: '确定' },
      });
    } finally {
      await context.close();
    }
    const failing = await openPage(browser, server, {
      localStorage: AGREED,
      failCommands: ['clear_app_log'],
    });
    try {
      await openSettings(failing.page);
      await failing.page.getByTestId('clear-log').click();
      const boxes = await eventually(() => calls(failing.page, plugin('dialog.message')).then((c) => c.length && c));
      assert.deepEqual(boxes[0].args, {
        text: '清除失败',
        options: { title: '提示', kind: 'error', okLabel: '确定' },
      });
    } finally {
      await failing.context.close();
    }
  });

  test('the back button leads home; the agreement link opens the policy page and back returns', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await openSettings(page);
      await page.getByTestId('policy-link').click();
      await waitForPath(page, '/privacy-policy');
      // The header's title is an input, not an HTML attribute: an attribute would become a native
      // tooltip that outlives the page.
      await page.getByText('Privacy Policy', { exact: true }).first().waitFor();
      assert.equal(await page.locator('[title]').count(), 0, 'no element carries a title attribute');
      await page.getByRole('button', { name: 'Back' }).click();
      await waitForPath(page, '/settings');
      await page.getByRole('button', { name: 'Back' }).click();
      await waitForPath(page, '/home');
    } finally {
      await context.close();
    }
  });

  test('the version is named without claiming it is the latest, its colon as each language writes it', async () => {
    for (const [code, text] of [
      ['en-US', 'Version: v1.1.5'],
      ['zh-CN', '版本\uff1a\u00a0v1.1.5'],
      ['ko-KR', '버전: v1.1.5'],
    ]) {
      const { context, page } = await openPage(browser, server, { localStorage: AGREED, preference: code }, { locale: code });
      try {
        await openSettings(page);
        const heading = page.locator('app-settings .version-heading');
        await eventually(async () => (await heading.textContent()).trim() === text, 30000).catch(() => undefined);
        assert.equal((await heading.textContent()).trim(), text, code);
      } finally {
        await context.close();
      }
    }
  });

  test('the header of the settings page never polls the port status', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await openSettings(page);
      await page.waitForTimeout(300);
      assert.equal((await calls(page, invoked('validate_port_status'))).length, 0);
    } finally {
      await context.close();
    }
  });
});

describe('WindowActive', () => {
  test('"settings" brings the main window to /settings; unknown names are ignored', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/home');

      await page.evaluate(() => window.__emitNotify({ evt_type: 'WindowActive', evt_data: 'settings' }));
      await waitForPath(page, '/settings');
      await page.locator('app-settings').waitFor();

      await page.getByRole('button', { name: 'Back' }).click();
      await waitForPath(page, '/home');
      for (const name of ['no-such-route', '../settings', 'https://example.test/', '**', '', 42]) {
        await page.evaluate((data) => window.__emitNotify({ evt_type: 'WindowActive', evt_data: data }), name);
      }
      await page.evaluate(() => window.__emitNotify({ evt_type: 'AppFound', evt_data: 'settings' }));
      await page.waitForTimeout(400);
      assert.equal(await page.evaluate(() => window.location.pathname), '/home');
    } finally {
      await context.close();
    }
  });
});

describe('header permission re-check (macOS)', () => {
  test('losing the Accessibility permission on the settings page leads to the guide', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      plat: 'MacOs',
      accessibility: true,
    });
    try {
      // The header's 5 s re-check runs on the paused page clock.
      await pauseClock(page);
      await page.goto(server.baseURL + '/index.html');
      await runClockUntil(page, () => page.evaluate(() => window.location.pathname === '/home'));
      await page.getByTestId('home-settings').click();
      await waitForPath(page, '/settings');
      await eventually(() =>
        calls(page, invoked('check_accessibility_settings')).then((c) => c.length >= 2),
      );
      await page.evaluate(() => window.__setFake({ accessibility: false }));
      await page.clock.runFor(4900);
      await page.waitForTimeout(100);
      assert.equal(await page.evaluate(() => window.location.pathname), '/settings', 'checked again before 5 s');
      await page.clock.runFor(100);
      await waitForPath(page, '/accessibility');
    } finally {
      await context.close();
    }
  });
});
