// Languages and translations in the built interface: the start language, switching
// with the preference and cache commands, legacy keys, the cache merge and the fallback to keys.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PEER_ID, historyRecord } from './connected-helpers.mjs';
import {
  calls,
  eventually,
  invoked,
  openPage,
  rdp,
  screenshot,
  waitForPath,
} from './harness.mjs';
import { AGREED, browser, openSettings, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

async function chooseLanguage(page, label) {
  await page.getByTestId('language-select').locator('button.select-trigger').click();
  await page.locator('.select-option', { hasText: label }).click();
}

const headerTitle = (page) => page.locator('app-header .header-title');

describe('languages', () => {
  test('switching language stores the preference and reads the cache; texts follow', async () => {
    const { context, page, external, consoleMessages } = await openPage(browser, server, {
      localStorage: AGREED,
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '设置');
      await page.waitForTimeout(300);
      await screenshot(page, '04-settings-zh');

      await page.getByTestId('language-select').locator('button.select-trigger').click();
      await page.locator('.select-panel').waitFor();
      await page.waitForTimeout(350);
      await screenshot(page, '05-settings-language-open');
      await page.locator('.select-option', { hasText: 'English' }).click();

      await eventually(async () => (await headerTitle(page).textContent()) === 'Settings');
      await page.getByText('Start Automatically at Boot').waitFor();
      const writes = await calls(page, invoked('write_language_preference'));
      assert.deepEqual(writes.map((c) => c.args), [{ languageCode: 'en-US' }]);
      const cacheReads = await calls(page, invoked('read_language_cache'));
      assert.ok(cacheReads.some((c) => c.args.languageCode === 'en-US'));
      // No translation server is configured in this build: nothing is downloaded or cached.
      assert.equal((await calls(page, invoked('write_language_cache'))).length, 0);
      assert.equal(
        await page.getByTestId('language-select').locator('.select-text').textContent(),
        'English',
      );
      await page.waitForTimeout(300);
      await screenshot(page, '06-settings-en');

      await chooseLanguage(page, '日本語');
      await eventually(async () => (await headerTitle(page).textContent()) === '設定');
      await chooseLanguage(page, '한국어');
      await eventually(async () => (await headerTitle(page).textContent()) === '설정');
      const codes = (await calls(page, invoked('write_language_preference'))).map((c) => c.args.languageCode);
      assert.deepEqual(codes, ['en-US', 'ja-JP', 'ko-KR']);

      // Choosing the language already shown does nothing.
      await chooseLanguage(page, '한국어');
      await page.waitForTimeout(200);
      assert.equal((await calls(page, invoked('write_language_preference'))).length, 3);

      // The stored preference decides the language at the next start.
      await page.reload();
      await waitForPath(page, '/home');
      await page.getByTestId('home-settings').click();
      await waitForPath(page, '/settings');
      assert.equal(await headerTitle(page).textContent(), '설정');
      assert.deepEqual(external, [], 'no request left 127.0.0.1');
    } finally {
      await context.close();
    }
  });

  test('a switch whose translations cannot be loaded keeps the language, and the list shows it again', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED });
    try {
      // No built-in file, no download and no cache: the load of ja-JP fails.
      await page.route('**/assets/i18n/ja-JP.json', (route) => route.fulfill({ status: 404 }));
      await openSettings(page);
      await chooseLanguage(page, '日本語');
      await eventually(async () => (await calls(page, invoked('read_language_cache'))).some(
        (c) => c.args.languageCode === 'ja-JP'));
      const shown = page.getByTestId('language-select').locator('.select-text');
      await eventually(async () => (await shown.textContent()) === '中文');
      assert.equal(await headerTitle(page).textContent(), '设置');
      assert.equal((await calls(page, invoked('write_language_preference'))).length, 0);
      await page.getByTestId('language-select').locator('button.select-trigger').click();
      assert.equal(await page.locator('.select-option.selected').textContent(), '中文');
    } finally {
      await context.close();
    }
  });

  test('the start language follows the system language when no preference is stored', async () => {
    const { context, page } = await openPage(browser, server, { localStorage: AGREED }, { locale: 'ja-JP' });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '設定');
      assert.equal((await calls(page, invoked('write_language_preference'))).length, 0);
    } finally {
      await context.close();
    }
    const fr = await openPage(browser, server, { localStorage: AGREED }, { locale: 'fr-FR' });
    try {
      await openSettings(fr.page);
      assert.equal(await headerTitle(fr.page).textContent(), 'Settings');
    } finally {
      await fr.context.close();
    }
  });

  test('old local-storage keys are moved to the back end and removed', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: {
        ...AGREED,
        selected_language: 'ko-KR',
        'translations_cache_zh-CN': '{"old":"cache"}',
        'translations_cache_en-US': '{"old":"cache"}',
      },
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '설정');
      const writes = await calls(page, invoked('write_language_preference'));
      assert.deepEqual(writes.map((c) => c.args), [{ languageCode: 'ko-KR' }]);
      const left = await page.evaluate(() => Object.keys(localStorage).sort());
      assert.ok(!left.includes('selected_language'), `left: ${left}`);
      assert.ok(!left.some((k) => k.startsWith('translations_cache_')), `left: ${left}`);
    } finally {
      await context.close();
    }
  });

  test('a failed preference store keeps the legacy key (tried again at the next start)', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: { ...AGREED, selected_language: 'ko-KR' },
      failCommands: ['write_language_preference'],
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '설정');
      assert.equal(await page.evaluate(() => localStorage.getItem('selected_language')), 'ko-KR');
    } finally {
      await context.close();
    }
  });

  test('cached translations are merged over the built-in ones, unsafe members dropped', async () => {
    const cached = JSON.parse(
      '{"mervid": {"settings": {"title": "缓存的标题"}}, "__proto__": {"polluted": "yes"},' +
        ' "constructor": {"prototype": {"polluted": "yes"}}}',
    );
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      cache: { 'zh-CN': cached },
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '缓存的标题');
      // Other texts still come from the built-in file.
      await page.getByText('开机自启动').waitFor();
      assert.equal(await page.evaluate(() => ({}).polluted ?? null), null);
    } finally {
      await context.close();
    }
  });

  test('a missing text shows its key, and is reported once per language and key', async () => {
    // The cache replaces the whole "mervid.settings" group by a text, so its keys are missing.
    const { context, page, consoleMessages } = await openPage(browser, server, {
      localStorage: AGREED,
      cache: { 'zh-CN': { mervid: { settings: 'flat' } } },
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), 'mervid.settings.title');
      await page.getByText('mervid.settings.updateLog').waitFor();
      // Provoke many change-detection passes.
      for (let i = 0; i < 5; i += 1) {
        await page.mouse.move(100 + i * 20, 300);
        await page.mouse.click(700, 880);
      }
      await page.waitForTimeout(200);
      const reports = consoleMessages.filter(
        (m) => m.type === 'warning' && m.text.includes('mervid.settings.title'),
      );
      assert.equal(reports.length, 1, reports.map((m) => m.text).join('\n'));
      await screenshot(page, '11-missing-key-fallback');
    } finally {
      await context.close();
    }
  });

  test('texts from translations are shown as text, never as HTML', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      cache: { 'zh-CN': { mervid: { settings: { title: '<img src=x id=injected>' } } } },
    });
    try {
      await openSettings(page);
      assert.equal(await headerTitle(page).textContent(), '<img src=x id=injected>');
      assert.equal(await page.locator('#injected').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('a found computer\'s last connection: each language\'s colon and counted words', async () => {
    const HOUR = 3600 * 1000;
    for (const [code, age, expected] of [
      ['en-US', 3 * HOUR, 'Last connection: 3 hours ago'],
      ['ko-KR', 3 * HOUR, '마지막 연결: 3 시간 전'],
      ['zh-CN', 45 * 24 * HOUR, '上次连接：\u00a01 个月 前'],
      ['ja-JP', 45 * 24 * HOUR, '前回の接続：\u00a01 か月 前'],
    ]) {
      const { context, page } = await openPage(browser, server, {
        localStorage: AGREED,
        preference: code,
        history: [historyRecord({ last_time: Date.now() - age })],
      });
      try {
        await page.goto(server.baseURL + '/index.html');
        await waitForPath(page, '/home');
        await page.getByTestId('home-tab-cross').click();
        await waitForPath(page, '/cross/scan');
        await eventually(async () => (await calls(page, invoked('get_rdp_connection_history'))).length === 1);
        await page.getByTestId('cross-scan-switch').click();
        await rdp(page, 'Discover', { device_id: PEER_ID, addr: '10.1.0.2', name: 'peer-pc', os_info: 'Windows 11', session_id: '1-1', remember: false });
        const badge = page.getByTestId('cross-device-last');
        await badge.waitFor();
        assert.equal((await badge.textContent()).trim(), expected, code);
      } finally {
        await context.close();
      }
    }
  });
});
