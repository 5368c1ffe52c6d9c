// The transfer history's state and reasons on the connected view's file tab, against the fake
// bridge: the back end's failing spell shown while it lasts, a peer's reasons read by the system it
// announces, and Clear offered again once answered.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PEER_ID,
  noticeTexts,
  openConnected,
  openFileTab as openTab,
  progress,
  transfer,
  transferRecord as record,
} from './connected-helpers.mjs';
import { screenshot, eventually, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

describe('clearing the history', () => {
  test('once a clear is answered, the button sends the next one', async () => {
    const { context, page } = await openTab({ transferHistory: { [PEER_ID]: [record()] } });
    try {
      await page.getByTestId('ft-history-row').first().waitFor();
      await page.getByTestId('ft-clear').click();
      await waitInvoked(page, 'clear_file_transfer_history', 1);
      await page.getByTestId('ft-no-history').waitFor();
      // An unreadable history offers Clear again (clearing rewrites it).
      await page.evaluate(() => window.__setError('get_file_transfer_history', 'the file-transfer history file is damaged'));
      await transfer(page, progress('x2', 'x.bin', 1, { direction: 'receive', status: 'completed' }));
      await page.getByTestId('ft-history-error').waitFor();
      await page.getByTestId('ft-clear').click();
      await waitInvoked(page, 'clear_file_transfer_history', 2);
    } finally {
      await context.close();
    }
  });
});

describe('file-transfer history that cannot be written, while it lasts', () => {
  for (const code of ['ja-JP', 'en-US']) {
    test(`${code}: the history says it cannot be saved now, with the reason, after the notice has gone; the writable notice clears it`, async () => {
      const texts = uiText(code, 'cross.file_transfer');
      const { context, page, pageErrors } = await openTab(
        { preference: code, transferHistory: { [PEER_ID]: [record()] } },
        { locale: code, pausedClock: true },
      );
      try {
        await page.getByTestId('ft-history-row').first().waitFor();
        const box = page.getByTestId('ft-history-unsaved');
        assert.equal(await box.count(), 0);
        await transfer(page, {
          kind: 'history',
          status: 'history-unwritable',
          error: 'the file-transfer history cannot be written',
          reason: 'No space left on device (os error 28)',
        });
        await box.waitFor();
        assert.ok((await box.textContent()).includes(texts.history_unsaved));
        const noSpace = texts.reason.with_error_number.replace('{reason}', texts.reason.system.no_space).replace('{code}', '28');
        assert.equal((await page.getByTestId('ft-history-unsaved-reason').textContent()).trim(), noSpace);
        // Long after the notice's few seconds, and in another tab and back, the state still shows.
        await page.clock.runFor(60000);
        await page.getByTestId('cross-tab-settings').click();
        await page.getByTestId('cross-tab-fileTransfer').click();
        await box.waitFor();
        assert.equal(await page.getByTestId('ft-history-row').count(), 1, 'the waiting records are still listed');
        await screenshot(page, `ft-history-unsaved-${code}`);

        await transfer(page, { kind: 'history', status: 'history-writable' });
        await eventually(async () => (await box.count()) === 0);
        assert.equal(await page.getByTestId('ft-history-row').count(), 1);
        assert.deepEqual(pageErrors, []);
      } finally {
        await context.close();
      }
    });
  }
});

describe('the notification of a failing spell', () => {
  test("goes with the writable notice, under the pointer too, while another notice stays its time; the next spell's notices go with its end", async () => {
    const code = 'en-US';
    const texts = uiText(code, 'cross.file_transfer');
    const { context, page, pageErrors } = await openTab(
      { preference: code, transferHistory: { [PEER_ID]: [record()] } },
      { locale: code, pausedClock: true },
    );
    const unwritable = {
      kind: 'history',
      status: 'history-unwritable',
      error: 'the file-transfer history cannot be written',
      reason: 'No space left on device (os error 28)',
    };
    const spellNotice = page.locator('.ant-notification-notice', { hasText: texts.reason.history_unwritable });
    try {
      await page.getByTestId('ft-history-row').first().waitFor();
      await transfer(page, unwritable);
      await spellNotice.waitFor();
      // Another notice of the page: a transfer that failed meanwhile.
      await transfer(page, progress('f1', 'f.bin', 1, { direction: 'receive', status: 'failed', error: 'the received file data is damaged' }));
      await eventually(async () => (await noticeTexts(page)).length === 2);
      await page.clock.runFor(1000);
      await spellNotice.hover();
      await transfer(page, { kind: 'history', status: 'history-writable' });
      await page.getByTestId('ft-history-unsaved').waitFor({ state: 'detached' });
      // Well within the notice's 5 s: the line and the notice went together.
      await page.clock.runFor(100);
      await eventually(async () => (await spellNotice.count()) === 0);
      const left = await noticeTexts(page);
      assert.equal(left.length, 1, left.join(' | '));
      assert.ok(left[0].includes(texts.reason.damaged_data), left[0]);

      // Hours later a new spell, told twice (each notice stacks): both go with its end.
      await page.clock.runFor(3600 * 1000);
      await transfer(page, unwritable);
      await transfer(page, { ...unwritable, reason: 'Input/output error (os error 5)' });
      await eventually(async () => (await spellNotice.count()) === 2);
      await page.getByTestId('ft-history-unsaved').waitFor();
      await transfer(page, { kind: 'history', status: 'history-writable' });
      await page.clock.runFor(100);
      await eventually(async () => (await spellNotice.count()) === 0);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe("a peer's reasons", () => {
  for (const [osInfo, number, key] of [
    ['Windows 11', 5, 'access_denied'],
    ['macOS 14.5', 63, 'name_too_long'],
  ]) {
    test(`a ${osInfo} peer's "(os error ${number})" reads by its system, this computer's own by Linux's; damaged data reads the same on both sides`, async () => {
      const code = 'en-US';
      const texts = uiText(code, 'cross.file_transfer');
      const withNumber = (reason, n) => texts.reason.with_error_number.replace('{reason}', reason).replace('{code}', String(n));
      const history = [
        record({ id: 'peer', status: 'failed', completed_at: 3, error: `The peer's words (os error ${number})`, error_by_peer: true }),
        record({ id: 'here', status: 'failed', completed_at: 2, error: `This computer's words (os error ${number})` }),
        record({ id: 'damaged', direction: 'receive', status: 'receive-error', completed_at: 1, error: 'the received file data is damaged' }),
      ];
      const opened = await openConnected(
        { preference: code, transferHistory: { [PEER_ID]: history } },
        { os_info: osInfo },
        { locale: code, pausedClock: true },
      );
      const { context, page } = opened;
      try {
        await page.getByTestId('cross-tab-fileTransfer').click();
        await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 3);
        const statusOf = async (id) =>
          (await page.locator(`[data-testid=ft-history-row][data-id="${id}"] [data-testid=ft-history-status]`).textContent()).trim();
        const linuxReading = number === 5 ? texts.reason.system.io_error : texts.reason.unknown;
        assert.ok((await statusOf('peer')).endsWith(withNumber(texts.reason.system[key], number)), await statusOf('peer'));
        assert.ok((await statusOf('here')).endsWith(withNumber(linuxReading, number)), await statusOf('here'));
        assert.ok((await statusOf('damaged')).endsWith(texts.reason.damaged_data), await statusOf('damaged'));

        // The same for a transfer that ends now: the receiver's reason, and damaged data either way.
        await transfer(page, progress('s1', 'a.bin', 10, { status: 'failed', error: `Words (os error ${number})`, error_by_peer: true }));
        await transfer(page, progress('s2', 'b.bin', 10, { status: 'failed', error: 'the received file data is damaged', error_by_peer: true }));
        await transfer(page, progress('r1', 'c.bin', 10, { direction: 'receive', status: 'failed', error: 'the received file data is damaged' }));
        await eventually(async () => (await noticeTexts(page)).length === 3);
        const notices = await noticeTexts(page);
        assert.ok(notices.some((t) => t.includes(withNumber(texts.reason.system[key], number))), notices.join(' | '));
        assert.equal(notices.filter((t) => t.includes(texts.reason.damaged_data)).length, 2, notices.join(' | '));
        assert.ok(!notices.some((t) => t.includes('Words (os') || t.includes('the received file data')), notices.join(' | '));
      } finally {
        await context.close();
      }
    });
  }
});
