// The two side pages, reached only by navigating the main window: the cross-screen test console
// ("rdp") and the AI-key page ("revuv").
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, eventually, invoked, invokedArgs, openPage, plugin, rdp, waitForPath } from './harness.mjs';
import { AGREED, browser, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

async function openRoute(name, config = {}) {
  const opened = await openPage(browser, server, { localStorage: AGREED, ...config });
  const { page } = opened;
  await page.goto(server.baseURL + '/index.html');
  await waitForPath(page, '/home');
  await page.evaluate((n) => window.__emitNotify({ evt_type: 'WindowActive', evt_data: n }), name);
  await waitForPath(page, '/' + name);
  return opened;
}

const peer = (fields = {}) => ({ addr: '10.1.0.2', name: 'peer-pc', os_info: 'Windows 11', device_id: 'p1', ...fields });

describe('test page', () => {
  test('discovery list: one item per address, emptied when switched off; a click connects and a matching confirm completes', async () => {
    const { context, page, pageErrors } = await openRoute('rdp');
    try {
      await page.getByTestId('rdp-empty').waitFor();
      assert.equal((await page.getByTestId('rdp-scan').textContent()).trim(), '开启RDP发现');
      await page.getByTestId('rdp-scan').click();
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).length === 1);
      assert.equal((await page.getByTestId('rdp-scan').textContent()).trim(), '关闭RDP发现');
      await rdp(page, 'Discover', peer());
      await rdp(page, 'Discover', peer());
      await rdp(page, 'Discover', peer({ addr: '10.2.0.2' }));
      await rdp(page, 'PairCancel', { addr: '10.1.0.2' }); // not one of the page's kinds
      await eventually(async () => (await page.getByTestId('rdp-peer').count()) === 2);
      assert.equal((await page.getByTestId('rdp-peer-status').first().textContent()).trim(), '2');

      await page.getByTestId('rdp-peer').first().click();
      await eventually(async () => (await invokedArgs(page, 'rdp_connect')).length === 1);
      assert.equal((await invokedArgs(page, 'rdp_connect'))[0].addr, '10.1.0.2');
      assert.equal((await page.getByTestId('rdp-peer-status').first().textContent()).trim(), '1');
      // A confirmation from another address: identity error, the request stays.
      await rdp(page, 'RequestConfirm', { addr: '10.9.9.9', name: 'x', os_info: 'x' });
      await page.getByText('配对设备身份校验失败').waitFor();
      // A rejection from another address is ignored; the matching confirm completes.
      await rdp(page, 'RequestReject', { addr: '10.9.9.9' });
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', name: 'peer-pc', os_info: 'x' });
      const [complete] = await eventually(async () => {
        const a = await invokedArgs(page, 'rdp_complete_connection');
        return a.length && a;
      });
      assert.deepEqual(complete, { addr: '10.1.0.2' });

      await page.getByTestId('rdp-scan').click();
      await page.getByTestId('rdp-empty').waitFor();
      assert.deepEqual(await invokedArgs(page, 'switch_rdp_scan'), [{ flag: true }, { flag: false }]);
      await page.getByTestId('rdp-scan').click();
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId('rdp-peer').count(), 0);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('an incoming request (automatic too) opens the dialog; close sends nothing, accept and reject answer', async () => {
    const { context, page } = await openRoute('rdp');
    try {
      // An automatic request opens the dialog too (the cross-screen state service answers those
      // on its own, so the rest uses manual requests).
      await rdp(page, 'RequestPair', { addr: '10.1.0.8', name: 'auto', os_info: 'x', dir: 'Right', automatic: true });
      await page.getByTestId('rdp-dialog').waitFor();
      await page.getByTestId('rdp-dialog-close').click();
      await page.getByTestId('rdp-dialog').waitFor({ state: 'detached' });
      const mine = (c) => c.args.addr === '10.1.0.7';
      const request = { addr: '10.1.0.7', name: 'asker', os_info: 'macOS 14', dir: 'Left', automatic: false, trust_uuid: 't-1' };
      await rdp(page, 'RequestPair', request);
      await page.getByTestId('rdp-dialog').waitFor();
      assert.match(await page.getByTestId('rdp-dialog').textContent(), /对方的主机名：asker/);
      await page.getByTestId('rdp-dialog-close').click();
      await page.getByTestId('rdp-dialog').waitFor({ state: 'detached' });
      await rdp(page, 'RequestPair', request);
      await page.getByTestId('rdp-dialog-backdrop').click({ position: { x: 5, y: 5 } });
      await page.getByTestId('rdp-dialog').waitFor({ state: 'detached' });
      await page.waitForTimeout(50);
      assert.equal((await calls(page, (c) => c.kind === 'invoke' && /^rdp_(confirm|reject)$/.test(c.name) && mine(c))).length, 0);

      await rdp(page, 'RequestPair', request);
      await page.getByTestId('rdp-accept').click();
      const mineOf = async (name) => (await calls(page, invoked(name))).filter(mine).map((c) => c.args);
      await eventually(async () => (await mineOf('rdp_confirm')).length === 1);
      assert.deepEqual(await mineOf('rdp_confirm'), [{ addr: '10.1.0.7', dir: 'Left' }]);
      await rdp(page, 'RequestPair', request);
      await page.getByTestId('rdp-reject').click();
      await eventually(async () => (await mineOf('rdp_reject')).length === 1);
      assert.deepEqual(await mineOf('rdp_reject'), [{ addr: '10.1.0.7', trustUuid: 't-1' }]);
    } finally {
      await context.close();
    }
  });

  test('send a file: a cancelled picker sends nothing, a picked one goes with a fresh id; the folder opens', async () => {
    const { context, page } = await openRoute('rdp');
    try {
      await page.getByTestId('rdp-send').click();
      await eventually(async () => (await calls(page, plugin('dialog.open'))).length === 1);
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'send_file_by_path')).length, 0);
      await page.evaluate(() => window.__setDialogAnswer('/home/u/report.pdf'));
      await page.getByTestId('rdp-send').click();
      const [sent] = await eventually(async () => {
        const a = await invokedArgs(page, 'send_file_by_path');
        return a.length && a;
      });
      assert.equal(sent.path, '/home/u/report.pdf');
      assert.equal(sent.name, 'report.pdf');
      assert.match(sent.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(sent.historyRecordId, undefined);
      await page.getByTestId('rdp-open').click();
      await eventually(async () => (await invokedArgs(page, 'open_rdp_file_folder')).length === 1);
    } finally {
      await context.close();
    }
  });
});

describe('AI-key page', () => {
  test('submit sends the template each time and the refusal changes nothing; back leads home', async () => {
    const { context, page, pageErrors } = await openRoute('revuv');
    try {
      const area = page.locator('#textarea');
      await area.waitFor();
      assert.equal(await area.inputValue(), '帮我翻译{#}成英文');
      await page.getByTestId('revuv-submit').click();
      await area.fill('translate {#}');
      await page.getByTestId('revuv-submit').click();
      await page.getByTestId('revuv-submit').click();
      await eventually(async () => (await invokedArgs(page, 'update_ai_key_template')).length === 3);
      assert.deepEqual(await invokedArgs(page, 'update_ai_key_template'), [
        { template: '帮我翻译{#}成英文' },
        { template: 'translate {#}' },
        { template: 'translate {#}' },
      ]);
      await page.waitForTimeout(100);
      assert.equal(await area.inputValue(), 'translate {#}');
      assert.equal(await page.locator('.ant-notification-notice').count(), 0);
      assert.deepEqual(pageErrors, []);
      await page.locator('app-header button').first().click();
      await waitForPath(page, '/home');
    } finally {
      await context.close();
    }
  });
});
