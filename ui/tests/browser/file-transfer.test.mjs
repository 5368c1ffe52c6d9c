// The file-transfer tab of the connected view against the fake bridge: the queue of up to ten
// files sent one at a time, progress and speed, cancelling, drops reported by the shell, the
// per-device history with resend, reveal and clear, and the receiving folder.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PEER_ID,
  noticeTexts,
  openConnected,
  openFileTab as openTab,
  progress,
  rowStates,
  transfer,
  transferRecord as record,
} from './connected-helpers.mjs';
import { calls, eventually, invoked, invokedArgs, nextFrames, plugin, screenshot, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

const zh = (key) => uiText('zh-CN', key);
// Between a label and its value in Chinese: the full-width colon and a no-break space.
const ZH_SEP = '\uff1a\u00a0';

const files = (n, dir = '/home/u/docs') => Array.from({ length: n }, (_, i) => ({ path: `${dir}/f${i + 1}.bin`, name: `f${i + 1}.bin` }));

describe('file-transfer queue', () => {
  test('twelve picked: ten queued with one warning, one sent at a time; progress, completion and the next hand-over', async () => {
    // The paused page clock keeps the notices open however slowly the machine runs the test.
    const { context, page, pageErrors } = await openTab({ pickedFiles: files(12) }, { pausedClock: true });
    try {
      // Opening the tab collapsed the connection strip and loaded the history.
      assert.deepEqual(await invokedArgs(page, 'get_file_transfer_history'), [{ deviceId: PEER_ID }]);
      await page.getByTestId('ft-drop-zone').click();
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 10);
      assert.deepEqual(await invokedArgs(page, 'select_transfer_files'), [{ maxFiles: 10 }]);
      const states = await rowStates(page);
      assert.equal(states[0], 'f1.bin:send');
      assert.ok(states.slice(1).every((s) => s.endsWith(':queued')));
      const limitNotices = async () => (await noticeTexts(page)).filter((t) => t.includes(zh('cross.file_transfer.file_limit_title')));
      await eventually(async () => (await limitNotices()).length > 0);
      assert.equal((await limitNotices()).length, 1);
      const [first] = await waitInvoked(page, 'send_file_by_path', 1);
      assert.equal(first.path, '/home/u/docs/f1.bin');
      assert.equal(first.name, 'f1.bin');
      assert.equal(first.historyRecordId, undefined);
      assert.equal((await page.getByTestId('ft-row-state').nth(1).textContent()).trim(), zh('cross.file_transfer.waiting'));

      // Full: the picker is not opened again.
      await page.getByTestId('ft-drop-zone').click();
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'select_transfer_files')).length, 1);

      // The peer's send appears first and does not take a slot.
      await transfer(page, { id: 'in-1', name: 'peer.txt', path: null, direction: 'receive', status: 'started', size_bytes: 2048, transferred_bytes: 0, elapsed_ms: 0, average_speed_bytes_per_second: 0, error: null });
      await transfer(page, { id: first.id, name: 'f1.bin', path: '/home/u/docs/f1.bin', direction: 'send', status: 'progress', size_bytes: 1000, transferred_bytes: 420, elapsed_ms: 280, instantaneous_speed_bytes_per_second: 2000000, average_speed_bytes_per_second: 1572864, error: null });
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 11);
      assert.equal((await rowStates(page))[0], 'peer.txt:receive');
      assert.equal((await rowStates(page))[1], 'f1.bin:send', 'the own send is updated in place');
      assert.equal((await page.getByTestId('ft-row-progress').nth(1).textContent()).trim(), '42% · 1.50 MB/s');
      assert.equal((await page.getByTestId('ft-row-size').nth(1).textContent()).trim(), '1000 B');
      assert.equal((await page.getByTestId('ft-count').textContent()).trim(), '11');
      await screenshot(page, 'file-transfer-01-queue');

      await transfer(page, { id: first.id, name: 'f1.bin', direction: 'send', status: 'completed', size_bytes: 1000, transferred_bytes: 1000, elapsed_ms: 500, average_speed_bytes_per_second: 2000, error: null });
      const sends = await waitInvoked(page, 'send_file_by_path', 2);
      assert.equal(sends[1].name, 'f2.bin');
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 10);
      assert.equal((await invokedArgs(page, 'get_file_transfer_history')).length, 2, 'history reloaded after a final event');
      // A failed receive shows the system's error by its number in the page's language, never in its
      // own words; a peer's cancellation shows nothing.
      const systemText = '<b>No space left</b> on device (os error 28)';
      const noSpace = `${zh('cross.file_transfer.reason.system.no_space')}（错误 28）`;
      await transfer(page, { id: 'in-1', direction: 'receive', status: 'failed', error: systemText });
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(noSpace)));
      const failed = (await noticeTexts(page)).find((t) => t.includes(noSpace));
      assert.ok(failed.includes(zh('cross.file_transfer.receive_failed_title')));
      assert.ok(failed.includes(`${zh('cross.file_transfer.receive_failed_desc')}${ZH_SEP}${noSpace}`), failed);
      assert.ok(!failed.includes('No space left'), failed);
      assert.equal(await page.locator('.ant-notification-notice b').count(), 0);
      await transfer(page, { id: sends[1].id, direction: 'send', status: 'failed', error: 'peer_cancelled' });
      const third = await waitInvoked(page, 'send_file_by_path', 3);
      assert.equal(third[2].name, 'f3.bin');
      await page.waitForTimeout(100);
      // The peer's cancellation added no failure notice.
      assert.ok(!(await noticeTexts(page)).some((t) => t.includes(zh('cross.file_transfer.send_failed_title'))));
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('cancelling: a queued row goes at once; the active one after the answer hands the next over and leaves 600 ms later, its events ignored', async () => {
    const { context, page } = await openTab({ pickedFiles: files(3) }, { pausedClock: true });
    try {
      await page.getByTestId('ft-drop-zone').click();
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 3);
      const [first] = await waitInvoked(page, 'send_file_by_path', 1);
      await page.getByTestId('ft-row').nth(2).getByTestId('ft-row-delete').click();
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 2);
      assert.equal((await invokedArgs(page, 'cancel_file_transfer')).length, 0);

      await page.evaluate(() => window.__hold('cancel_file_transfer'));
      await page.getByTestId('ft-row').first().getByTestId('ft-row-delete').click();
      await eventually(async () => (await rowStates(page))[0] === 'f1.bin:cancelling');
      assert.ok(await page.getByTestId('ft-row-delete').first().isDisabled());
      // While cancelling, its events change nothing; the queue waits for the answer.
      await transfer(page, { id: first.id, name: 'f1.bin', direction: 'send', status: 'progress', size_bytes: 10, transferred_bytes: 5, elapsed_ms: 1, average_speed_bytes_per_second: 1 });
      await transfer(page, { id: first.id, name: 'f1.bin', direction: 'send', status: 'cancelled', error: null });
      await page.waitForTimeout(50);
      assert.equal((await invokedArgs(page, 'send_file_by_path')).length, 1);
      assert.deepEqual(await rowStates(page), ['f1.bin:cancelling', 'f2.bin:queued']);
      await page.evaluate(() => window.__release('cancel_file_transfer', true));
      const sends = await waitInvoked(page, 'send_file_by_path', 2);
      assert.equal(sends[1].name, 'f2.bin');
      await page.clock.runFor(599);
      await nextFrames(page);
      assert.equal(await page.getByTestId('ft-row').count(), 2, 'the cancelled row stays until 600 ms have passed');
      await page.clock.runFor(101);
      await eventually(async () => JSON.stringify(await rowStates(page)) === JSON.stringify(['f2.bin:send']));
      assert.deepEqual(await invokedArgs(page, 'cancel_file_transfer'), [{ id: first.id }]);
    } finally {
      await context.close();
    }
  });

  test('drops reported by the shell: on the zone the local files are queued with a warning for the rest; elsewhere or switched off nothing', async () => {
    // Paused page clock: the first warning is still open when the second is counted beside it.
    const { context, page } = await openTab({}, { pausedClock: true });
    try {
      const box = await page.getByTestId('ft-drop-zone').boundingBox();
      const inside = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await page.evaluate((p) => window.__emitFileDrop({ paths: ['/tmp/x.txt'], skipped: 0, x: p.x, y: p.y - 400 }), inside);
      await page.waitForTimeout(100);
      assert.equal(await page.getByTestId('ft-row').count(), 0);
      await page.evaluate((p) => window.__emitFileDrop({ paths: ['/tmp/a.txt', '/tmp/b c.txt', '/tmp/dir/'], skipped: 1, x: p.x, y: p.y }), inside);
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 3);
      assert.deepEqual((await rowStates(page)).map((s) => s.split(':')[0]), ['a.txt', 'b c.txt', 'dir']);
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(zh('cross.file_transfer.drop_unavailable_title'))));
      // A drop of nothing usable warns as well.
      await page.evaluate((p) => window.__emitFileDrop({ paths: [], skipped: 0, x: p.x, y: p.y }), inside);
      await eventually(async () => (await noticeTexts(page)).filter((t) => t.includes(zh('cross.file_transfer.drop_unavailable_title'))).length === 2);

      // A drag over the zone lights it (a constructed DataTransfer keeps its drop effect, so the
      // refusal elsewhere is seen only in a real drag).
      const dragOver = (testId) =>
        page.evaluate((id) => {
          const target = id ? document.querySelector(`[data-testid=${id}]`) : document.body;
          const event = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
          target.dispatchEvent(event);
          return { prevented: event.defaultPrevented, effect: event.dataTransfer.dropEffect };
        }, testId);
      assert.equal((await dragOver('ft-drop-zone')).prevented, true);
      await eventually(async () => (await page.getByTestId('ft-drop-zone').getAttribute('class')).includes('drag-active'));
      await page.getByTestId('ft-drop-zone').dispatchEvent('dragleave', { bubbles: true });
      await eventually(async () => !(await page.getByTestId('ft-drop-zone').getAttribute('class')).includes('drag-active'));
      assert.equal((await dragOver(null)).prevented, true, 'the page never lets a drop navigate');

      // Switched off: the zone refuses, the peer is told.
      await page.getByTestId('ft-switch').click();
      assert.deepEqual((await invokedArgs(page, 'switch_file_transfer')).at(-1), { v: false });
      await page.evaluate((p) => window.__emitFileDrop({ paths: ['/tmp/z.txt'], skipped: 0, x: p.x, y: p.y }), inside);
      await page.getByTestId('ft-drop-zone').click({ force: true });
      await dragOver('ft-drop-zone');
      await page.waitForTimeout(50);
      assert.ok(!(await page.getByTestId('ft-drop-zone').getAttribute('class')).includes('drag-active'));
      await page.waitForTimeout(100);
      assert.equal(await page.getByTestId('ft-row').count(), 3);
      assert.equal((await invokedArgs(page, 'select_transfer_files')).length, 0);
      // The page itself never navigates on a drop.
      const prevented = await page.evaluate(() => {
        const event = new Event('drop', { bubbles: true, cancelable: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true);
    } finally {
      await context.close();
    }
  });

  test('a drop of the root folder says that nothing could be sent, alone or beside a file, which is queued', async () => {
    const { context, page } = await openTab({}, { pausedClock: true });
    try {
      const box = await page.getByTestId('ft-drop-zone').boundingBox();
      const inside = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      const warnings = async () =>
        (await noticeTexts(page)).filter((t) => t.includes(zh('cross.file_transfer.drop_unavailable_title'))).length;
      await page.evaluate((p) => window.__emitFileDrop({ paths: ['/'], skipped: 0, x: p.x, y: p.y }), inside);
      await eventually(async () => (await warnings()) === 1);
      assert.equal(await page.getByTestId('ft-row').count(), 0);
      await page.evaluate((p) => window.__emitFileDrop({ paths: ['//', '/tmp/d.txt'], skipped: 0, x: p.x, y: p.y }), inside);
      await eventually(async () => (await warnings()) === 2);
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 1);
      assert.deepEqual((await rowStates(page)).map((s) => s.split(':')[0]), ['d.txt']);
    } finally {
      await context.close();
    }
  });
});

describe('file-transfer drag and drop', () => {
  // The web view answers a drag that enters an element by that element's `dragenter` alone, and a
  // release before the next move drops on that answer: taken by the zone, or refused elsewhere,
  // never left to the view's default (opening the file).
  test('a drag that only enters the zone and is released there is the page\'s; entering beside it is refused', async () => {
    const { context, page, consoleMessages } = await openTab();
    try {
      const fire = (type, testId) =>
        page.evaluate(
          ([type, id]) => {
            const target = id ? document.querySelector(`[data-testid=${id}]`) : document.body;
            const event = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() });
            target.dispatchEvent(event);
            return event.defaultPrevented;
          },
          [type, testId],
        );
      const lit = async () => (await page.getByTestId('ft-drop-zone').getAttribute('class')).includes('drag-active');
      const logged = (text) => consoleMessages.some((m) => m.text === text);

      assert.equal(await fire('dragenter', null), true, 'an entering drag beside the zone is refused by the page');
      assert.equal(await lit(), false);
      assert.equal(await fire('dragenter', 'ft-drop-zone'), true, 'the zone takes an entering drag');
      await eventually(lit);
      assert.equal(await fire('drop', 'ft-drop-zone'), true);
      await eventually(async () => !(await lit()));
      await eventually(async () => logged('[文件传输][拖放]拖入接受: dragenter') && logged('[文件传输][拖放]放下接受'));
    } finally {
      await context.close();
    }
  });
});

describe('file-transfer history', () => {
  test('history rows: reveal, resend of a missing and of a present file, clear; the receiving folder', async () => {
    const { context, page } = await openTab({
      transferHistory: {
        [PEER_ID]: [
          record(),
          record({ id: 'h2', name: 'gone.zip', path: '/home/u/gone.zip', status: 'failed', error: 'peer_cancelled' }),
          record({ id: 'h3', name: 'again.iso', path: '/home/u/again.iso', status: 'cancelled' }),
          record({ id: 'h4', name: 'in.txt', path: '', direction: 'receive', status: 'receive-error', error: 'bad chunk' }),
        ],
      },
    });
    try {
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 4);
      const statuses = await page.getByTestId('ft-history-status').allTextContents();
      assert.match(statuses[0], new RegExp(zh('cross.file_transfer.status.sent')));
      assert.ok(statuses[1].includes(`${ZH_SEP}${zh('cross.file_transfer.peer_cancelled')}`));
      // A reason the back end's list does not name is never shown in its English.
      assert.ok(statuses[3].includes(`${ZH_SEP}${zh('cross.file_transfer.reason.unknown')}`));
      const first = await page.getByTestId('ft-history-row').first().textContent();
      assert.ok(first.includes('1.50 KB'));
      assert.ok(first.includes(`1 ${zh('cross.time.hours')} 1 ${zh('cross.time.minutes')} 1 ${zh('cross.time.seconds')}`));
      assert.ok(first.includes('1.00 MB/s'));
      assert.equal(await page.getByTestId('ft-resend').count(), 2, 'failed and cancelled sends only');
      assert.equal(await page.getByTestId('ft-history-reveal').count(), 1);
      await page.getByTestId('ft-history-reveal').click();
      assert.deepEqual(await waitInvoked(page, 'reveal_file_transfer_file', 1), [{ path: '/home/u/report.pdf' }]);
      await screenshot(page, 'file-transfer-02-history');

      await page.evaluate(() => window.__setAnswer('transfer_file_exists', false));
      await page.getByTestId('ft-history-row').nth(1).getByTestId('ft-resend').click();
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(zh('cross.file_transfer.file_missing_title'))));
      assert.equal(await page.getByTestId('ft-history-row').count(), 4);
      assert.equal((await invokedArgs(page, 'remove_file_transfer_history_record')).length, 0);

      await page.evaluate(() => window.__setAnswer('transfer_file_exists', true));
      await page.getByTestId('ft-history-row').nth(2).getByTestId('ft-resend').click();
      const [sent] = await waitInvoked(page, 'send_file_by_path', 1);
      assert.deepEqual(await invokedArgs(page, 'remove_file_transfer_history_record'), [{ deviceId: PEER_ID, recordId: 'h3' }]);
      assert.equal(sent.historyRecordId, 'h3');
      assert.equal(sent.path, '/home/u/again.iso');
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 3);

      await page.getByTestId('ft-clear').click();
      await page.getByTestId('ft-no-history').waitFor();
      assert.deepEqual(await invokedArgs(page, 'clear_file_transfer_history'), [{ deviceId: PEER_ID }]);
      assert.ok(await page.getByTestId('ft-clear').isDisabled());

      // Receiving folder: "~" starts the picker without a folder; a refusal keeps the path.
      assert.equal((await page.getByTestId('ft-folder').textContent()).trim(), '~/Downloads');
      await page.evaluate(() => window.__setDialogAnswer('/srv/in'));
      await page.evaluate(() => window.__setError('set_rdp_file_folder', 'not a folder'));
      await page.getByTestId('ft-change-folder').click();
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(zh('cross.file_transfer.dir_err_title'))));
      assert.equal((await page.getByTestId('ft-folder').textContent()).trim(), '~/Downloads');
      const [dialog] = (await calls(page, plugin('dialog.open'))).map((c) => c.args);
      assert.equal(dialog.directory, true);
      assert.equal(dialog.defaultPath, undefined);
      await page.evaluate(() => window.__setError('set_rdp_file_folder', null));
      await page.getByTestId('ft-change-folder').click();
      await eventually(async () => (await page.getByTestId('ft-folder').textContent()).trim() === '/srv/in');
      assert.equal(await page.evaluate(() => localStorage.getItem('cross_file_receiving_path')), '/srv/in');
      await page.getByTestId('ft-open-folder').click();
      await waitInvoked(page, 'open_rdp_file_folder', 1);
    } finally {
      await context.close();
    }
  });
});

describe('file-transfer history reloads', () => {
  test('a burst of 50 final reports: one read in flight and one after it, the last answer shown', async () => {
    const { context, page } = await openTab({ transferHistory: { [PEER_ID]: [record()] } });
    try {
      await page.getByTestId('ft-history-row').first().waitFor();
      const before = (await invokedArgs(page, 'get_file_transfer_history')).length;
      // The back end answers slowly: the reports keep coming while the first read waits.
      await page.evaluate(() => window.__hold('get_file_transfer_history'));
      await page.evaluate(() => {
        for (let i = 0; i < 50; i++) {
          window.__emitNotify({
            evt_type: 'FileTransfer',
            evt_data: { id: `burst-${i}`, name: 'x.bin', path: '', direction: 'receive', status: 'completed', size_bytes: 1, transferred_bytes: 1, elapsed_ms: 1, average_speed_bytes_per_second: 1, error: null },
          });
        }
      });
      await nextFrames(page);
      assert.equal((await invokedArgs(page, 'get_file_transfer_history')).length - before, 1, 'one read in flight');
      // Answered with what was there then; the read that follows answers what is there now.
      await page.evaluate(
        ([peer, records]) => {
          window.__fakeState.transferHistory[peer] = records;
          window.__release('get_file_transfer_history', [records[1]]);
        },
        [PEER_ID, [record({ id: 'h9', name: 'last.bin' }), record()]],
      );
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 2);
      await page.waitForTimeout(200);
      assert.equal((await invokedArgs(page, 'get_file_transfer_history')).length - before, 2, 'at most two reads for the burst');
      assert.ok((await page.getByTestId('ft-history-row').first().textContent()).includes('last.bin'));
    } finally {
      await context.close();
    }
  });

  test('a resend while a read is in flight: the answer in flight does not keep the removed record, one more read follows; a clear in flight sends no other', async () => {
    const resent = record({ id: 'h3', name: 'again.iso', path: '/home/u/again.iso', status: 'cancelled' });
    const { context, page } = await openTab({ transferHistory: { [PEER_ID]: [resent, record()] } });
    try {
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 2);
      const before = (await invokedArgs(page, 'get_file_transfer_history')).length;
      await page.evaluate(() => window.__hold('get_file_transfer_history'));
      await page.evaluate(() =>
        window.__emitNotify({
          evt_type: 'FileTransfer',
          evt_data: { id: 'other', name: 'x.bin', path: '', direction: 'receive', status: 'completed', size_bytes: 1, transferred_bytes: 1, elapsed_ms: 1, average_speed_bytes_per_second: 1, error: null },
        }),
      );
      await eventually(async () => (await page.evaluate(() => window.__heldCount('get_file_transfer_history'))) === 1);
      await page.evaluate(() => window.__setAnswer('transfer_file_exists', true));
      await page.getByTestId('ft-resend').first().click();
      await waitInvoked(page, 'send_file_by_path', 1);
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 1);
      // The read in flight answers what was there before the removal; the one after it, what is there now.
      await page.evaluate((records) => window.__release('get_file_transfer_history', records), [resent, record()]);
      await eventually(async () => (await invokedArgs(page, 'get_file_transfer_history')).length - before >= 2);
      await nextFrames(page);
      await eventually(async () => (await page.getByTestId('ft-history-row').count()) === 1);
      assert.ok(!(await page.getByTestId('ft-history-row').first().textContent()).includes('again.iso'));

      await page.evaluate(() => window.__hold('clear_file_transfer_history'));
      await page.getByTestId('ft-clear').click();
      await page.getByTestId('ft-clear').click();
      await page.getByTestId('ft-clear').click();
      await nextFrames(page);
      assert.equal((await invokedArgs(page, 'clear_file_transfer_history')).length, 1, 'one clear while it is in flight');
      await page.evaluate(() => window.__release('clear_file_transfer_history', null));
      await page.getByTestId('ft-no-history').waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('file-transfer history that cannot be read', () => {
  // Not text at all, or text that is not the history's records (cut short, a field missing, a wrong type).
  for (const [code, reason, key] of [
    ['en-US', 'stream did not contain valid UTF-8', 'history_not_text'],
    ['ja-JP', 'the file-transfer history file is damaged', 'history_damaged'],
  ]) {
    test(`${code}: the reader's error ("${reason}") shows, in the page's language, where the history would be, not an empty history; a later read replaces it`, async () => {
      const { context, page } = await openConnected(
        { preference: code, errors: { get_file_transfer_history: reason }, transferHistory: { [PEER_ID]: [record()] } },
        {},
        { locale: code },
      );
      try {
        await page.getByTestId('cross-tab-fileTransfer').click();
        const box = page.getByTestId('ft-history-error');
        await box.waitFor({ timeout: 30000 });
        assert.ok((await box.textContent()).includes(uiText(code, 'cross.file_transfer.history_read_error')));
        assert.equal(
          (await page.getByTestId('ft-history-error-detail').textContent()).trim(),
          uiText(code, `cross.file_transfer.reason.${key}`),
        );
        assert.equal(await page.getByTestId('ft-no-history').count(), 0);
        assert.equal(await page.getByTestId('ft-history-row').count(), 0);
        // Clearing rewrites the history, so it stays offered while the file cannot be read.
        assert.equal(await page.getByTestId('ft-clear').isEnabled(), true);
        await screenshot(page, `ft-history-error-${code}`);

        // The next read (after a transfer ends) succeeds: the records replace the error.
        await page.evaluate(() => window.__setError('get_file_transfer_history', null));
        await transfer(page, { id: 'x1', name: 'x.bin', path: '', direction: 'receive', status: 'completed', size_bytes: 1, transferred_bytes: 1, elapsed_ms: 1, average_speed_bytes_per_second: 1, error: null });
        await page.getByTestId('ft-history-row').first().waitFor({ timeout: 30000 });
        assert.equal(await page.getByTestId('ft-history-error').count(), 0);
      } finally {
        await context.close();
      }
    });
  }
});

describe('file-transfer texts in each language', () => {
  test("history lines and a failure notice: ': ' in English, '：' in Chinese and Japanese; the back end's known reasons in the page's language", async () => {
    for (const [code, sep] of [
      ['en-US', ': '],
      ['zh-CN', '\uff1a\u00a0'],
      ['ja-JP', '\uff1a\u00a0'],
    ]) {
      const texts = uiText(code, 'cross.file_transfer');
      const history = [
        record({ status: 'failed', error: 'bad chunk' }),
        record({ id: 'h2', status: 'failed', error: 'receiver confirmation timeout', completed_at: Date.parse('2026-02-01T12:00:00Z') }),
        // An earlier build's record, and system errors in whatever words the peer reported them.
        record({ id: 'h3', status: 'failed', error: 'not a regular file' }),
        record({ id: 'h4', status: 'failed', error: 'Permission denied, see http://peer.example (os error 13)' }),
        record({ id: 'h5', status: 'failed', error: 'Peer words (os error 9999)' }),
      ];
      const { context, page } = await openTab(
        { preference: code, transferHistory: { [PEER_ID]: history } },
        { locale: code, pausedClock: true },
      );
      try {
        await page.getByTestId('ft-history-row').nth(4).waitFor();
        // The paused clock keeps the notice open however slowly the test runs.
        await transfer(page, { id: 'in-1', name: 'peer.txt', path: null, direction: 'receive', status: 'failed', error: 'received data does not match the announced size' });
        await eventually(async () => (await noticeTexts(page)).length === 1);
        await nextFrames(page);
        const row = (id) => page.locator(`[data-testid="ft-history-row"][data-id="${id}"]`);
        const statusOf = async (id) => (await row(id).getByTestId('ft-history-status').textContent()).replace(/\s*[✕]\s*/, '').trim();
        // An unknown reason is shown as the generic text; a known one as its own, both in the page's language.
        const status = await statusOf('h1');
        assert.equal(status, `${texts.status.failed}${sep}${texts.reason.unknown}`, code);
        const known = await statusOf('h2');
        assert.equal(known, `${texts.status.failed}${sep}${texts.reason.receiver_timeout}`, code);
        assert.equal(await statusOf('h3'), `${texts.status.failed}${sep}${texts.reason.not_regular_file}`, code);
        const number = (reason, n) => texts.reason.with_error_number.replace('{reason}', reason).replace('{code}', n);
        const denied = await statusOf('h4');
        assert.equal(denied, `${texts.status.failed}${sep}${number(texts.reason.system.access_denied, 13)}`, code);
        assert.ok(denied.includes('13') && !denied.includes('peer.example'), `${code}: ${denied}`);
        assert.equal(await statusOf('h5'), `${texts.status.failed}${sep}${number(texts.reason.unknown, 9999)}`, code);
        const time = (await row('h1').locator('.time').textContent()).trim();
        assert.ok(time.startsWith(`${texts.transfer_time}${sep}`) && time.includes('2026'), `${code}: ${time}`);
        const stats = (await row('h1').getByTestId('ft-history-stats').textContent()).trim();
        assert.ok(stats.startsWith(`${texts.elapsed_label}${sep}`) && stats.includes(` · ${texts.average_speed}${sep}`), `${code}: ${stats}`);
        const [notice] = await noticeTexts(page);
        assert.ok(notice.includes(`${texts.receive_failed_desc}${sep}${texts.reason.size_mismatch}`), `${code}: ${notice}`);
        const shown = [status, known, time, stats, notice].join('\n');
        assert.equal(shown.includes('\uff1a'), code !== 'en-US', `${code}: ${shown}`);
        assert.equal(/[^\uff1a]: /.test(shown), code === 'en-US', `${code}: ${shown}`);
      } finally {
        await context.close();
      }
    }
  });
});

describe('file-transfer history that cannot be written', () => {
  test("the writer's notice (no transfer id): one notice in the page's language with the system's reason by its number; rows, history and malformed notices untouched", async () => {
    const code = 'ko-KR';
    const texts = uiText(code, 'cross.file_transfer');
    const { context, page, pageErrors, consoleMessages } = await openTab(
      { preference: code, transferHistory: { [PEER_ID]: [record()] } },
      { locale: code, pausedClock: true },
    );
    try {
      await page.getByTestId('ft-history-row').first().waitFor();
      await transfer(page, progress('up-1', 'big.iso', 300));
      await transfer(page, progress('in-1', 'peer.txt', 100, { direction: 'receive' }));
      await eventually(async () => (await rowStates(page)).length === 2);
      const rows = await rowStates(page);
      const reads = (await invokedArgs(page, 'get_file_transfer_history')).length;
      const history = await page.getByTestId('ft-history-row').allTextContents();

      // Malformed objects first: none throws, none shows a notice, none changes a row.
      for (const data of [null, 'history-unwritable', 7, [], { kind: 'history' }, { kind: 'history', status: 'other', error: 'x' }]) {
        await transfer(page, data);
      }
      await nextFrames(page);
      assert.deepEqual(await noticeTexts(page), []);

      await transfer(page, {
        kind: 'history',
        status: 'history-unwritable',
        error: 'the file-transfer history cannot be written',
        reason: 'No space left on device (os error 28)',
      });
      await eventually(async () => (await noticeTexts(page)).length === 1);
      const [notice] = await noticeTexts(page);
      const noSpace = texts.reason.with_error_number.replace('{reason}', texts.reason.system.no_space).replace('{code}', '28');
      assert.ok(notice.includes(texts.reason.history_unwritable), notice);
      assert.ok(notice.includes(noSpace), notice);
      assert.ok(!/No space|cannot be written/.test(notice), `shown in the back end's English: ${notice}`);

      // Fields missing or of the wrong type: the failure's text alone, never a throw.
      await transfer(page, { kind: 'history', status: 'history-unwritable' });
      await transfer(page, { kind: 'history', status: 'history-unwritable', error: 42, reason: { text: 'x' } });
      await eventually(async () => (await noticeTexts(page)).length === 3);
      for (const text of (await noticeTexts(page)).slice(1)) assert.ok(text.includes(texts.reason.history_unwritable), text);

      await nextFrames(page);
      assert.deepEqual(await rowStates(page), rows);
      assert.deepEqual(await page.getByTestId('ft-history-row').allTextContents(), history);
      assert.equal((await invokedArgs(page, 'get_file_transfer_history')).length, reads, 'no history read for the notice');
      assert.deepEqual(pageErrors, []);
      assert.deepEqual(consoleMessages.filter((m) => m.type === 'error'), []);
      await screenshot(page, `ft-history-unwritable-${code}`);
    } finally {
      await context.close();
    }
  });
});
