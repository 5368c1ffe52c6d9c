// The home page's quick-start panel against the fake bridge: the list built from the back end's
// AppFound announcements, search, adding through the file dialog, removing in delete mode, refresh
// and the configurator link.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, eventually, invoked, invokedArgs, openPage, plugin, screenshot, waitForPath } from './harness.mjs';
import { AGREED, browser, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

const PNG_DOT =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

const INSTALLED = [
  { name: 'Firefox ESR', path: '/usr/share/applications/firefox-esr.desktop', icon: PNG_DOT, icon_path: '/x.png' },
  { name: 'GIMP', path: '/usr/share/applications/gimp.desktop', icon: '', icon_path: '' },
  { name: 'Terminal', path: '/usr/share/applications/terminal.desktop', icon: '', icon_path: '' },
];

async function openHome(config = {}) {
  const opened = await openPage(browser, server, { localStorage: AGREED, installed: INSTALLED, ...config });
  await opened.page.goto(server.baseURL + '/index.html');
  await waitForPath(opened.page, '/home');
  await opened.page.getByTestId('quick-start').waitFor();
  return opened;
}

async function names(page) {
  return (await page.getByTestId('qs-app-name').allTextContents()).map((t) => t.trim());
}

async function waitNames(page, expected) {
  await eventually(async () => JSON.stringify(await names(page)) === JSON.stringify(expected)).catch(async () => {
    assert.deepEqual(await names(page), expected);
  });
}

async function emit(page, payload) {
  await page.evaluate((p) => window.__emitNotify(p), payload);
}

describe('home and quick start', () => {
  test('the list follows the announcements: duplicates once, same name on another path twice, search by name in any case', async () => {
    const { context, page, pageErrors } = await openHome();
    try {
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal']);
      assert.deepEqual(await invokedArgs(page, 'get_installed'), [{ refresh: false }]);
      // The loading overlay went with ScanComplete.
      await eventually(async () => (await page.locator('app-loading .loading-overlay').count()) === 0);
      const icons = await page.getByTestId('qs-app').locator('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src')));
      assert.equal(icons[0], PNG_DOT);
      assert.equal(icons[1], './assets/icons/app.svg', 'no icon: the fallback picture');

      // A second scan announcing the same record adds nothing; the same name elsewhere is a second tile.
      await emit(page, { evt_type: 'AppFound', evt_data: INSTALLED[1] });
      await emit(page, { evt_type: 'AppFound', evt_data: { ...INSTALLED[1], path: '/opt/gimp/gimp.desktop' } });
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal', 'GIMP']);
      // Names are shown as text only.
      await emit(page, { evt_type: 'AppFound', evt_data: { name: '<b>bold</b>', path: '/p', icon: '', icon_path: '' } });
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal', 'GIMP', '<b>bold</b>']);
      assert.equal(await page.locator('.grid b').count(), 0);

      await page.getByTestId('qs-search').fill('gImP');
      await waitNames(page, ['GIMP', 'GIMP']);
      assert.equal(await page.getByTestId('qs-add').count(), 1, 'the add tile stays while searching');
      assert.equal(await page.getByTestId('qs-delete-mode').count(), 1);
      await page.getByTestId('qs-search').fill('zzz');
      await waitNames(page, []);
      await page.getByTestId('qs-search').fill('');
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal', 'GIMP', '<b>bold</b>']);

      // InstalledAppUpdate loads again; records already shown keep their places.
      await emit(page, { evt_type: 'InstalledAppUpdate', evt_data: null });
      await eventually(async () => (await invokedArgs(page, 'get_installed')).length === 2);
      await page.waitForTimeout(100);
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal', 'GIMP', '<b>bold</b>']);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('adding through the dialog: desktop entries offered, ".desktop" dropped from the name; cancelling sends nothing', async () => {
    const { context, page } = await openHome({ installed: [] });
    try {
      await eventually(async () => (await invokedArgs(page, 'get_installed')).length === 1);
      // Cancelled dialog: nothing is sent, the overlay is hidden.
      await page.getByTestId('qs-add').click();
      await eventually(async () => (await calls(page, plugin('dialog.open'))).length === 1);
      const [options] = (await calls(page, plugin('dialog.open'))).map((c) => c.args);
      assert.equal(options.multiple, false);
      assert.equal(options.directory, false);
      assert.deepEqual(options.filters.map((f) => f.extensions), [['desktop'], ['*']]);
      assert.equal(options.filters[1].name, 'All Files');
      await page.waitForTimeout(100);
      assert.equal((await calls(page, invoked('installed_app_add'))).length, 0);

      await page.evaluate(() => window.__setDialogAnswer('/usr/share/applications/Some Tool.DESKTOP'));
      await page.getByTestId('qs-add').click();
      const [added] = await eventually(async () => {
        const args = await invokedArgs(page, 'installed_app_add');
        return args.length && args;
      });
      assert.deepEqual(added, {
        installed: { name: 'Some Tool', path: '/usr/share/applications/Some Tool.DESKTOP', icon: '', icon_path: '' },
      });
      await waitNames(page, ['Some Tool']);
      // The same again: the list stays as it is.
      await page.getByTestId('qs-add').click();
      await eventually(async () => (await invokedArgs(page, 'installed_app_add')).length === 2);
      await eventually(async () => (await invokedArgs(page, 'get_installed')).length === 3);
      await page.waitForTimeout(100);
      await waitNames(page, ['Some Tool']);
    } finally {
      await context.close();
    }
  });

  test('delete mode removes tiles one after another; refresh brings scanned ones back; the configurator opens at its origin', async () => {
    const { context, page } = await openHome();
    try {
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal']);
      assert.equal(await page.getByTestId('qs-app-remove').count(), 0);
      await page.getByTestId('qs-delete-mode').click();
      await page.getByTestId('qs-app-remove').first().waitFor();
      assert.equal(await page.getByTestId('qs-app-remove').count(), 3);
      await screenshot(page, 'home-02-delete-mode');
      await page.getByTestId('qs-app').filter({ hasText: 'GIMP' }).getByTestId('qs-app-remove').click();
      await waitNames(page, ['Firefox ESR', 'Terminal']);
      assert.deepEqual(await invokedArgs(page, 'installed_app_remove'), [{ name: 'GIMP' }]);
      // Still in delete mode: a second removal in a row.
      await page.getByTestId('qs-app').filter({ hasText: 'Terminal' }).getByTestId('qs-app-remove').click();
      await waitNames(page, ['Firefox ESR']);
      // The add tile leaves delete mode.
      await page.getByTestId('qs-add').click();
      await eventually(async () => (await page.getByTestId('qs-app-remove').count()) === 0);

      await page.getByTestId('qs-refresh').click();
      await waitNames(page, ['Firefox ESR', 'GIMP', 'Terminal']);
      assert.deepEqual((await invokedArgs(page, 'get_installed')).at(-1), { refresh: true });
      await screenshot(page, 'home-01-quick-start');

      await page.getByTestId('qs-setup').click();
      const opened = await eventually(async () => (await calls(page, plugin('opener.openUrl')))[0]);
      assert.equal(opened.args.url, 'https://hub.orvantis.com/#/mervid?keep=true');
    } finally {
      await context.close();
    }
  });
});
