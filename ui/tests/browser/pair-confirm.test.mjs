// The confirmation window's face: an incoming request (its name and the address it comes from)
// with its 59-second countdown (page clock), Accept with and without trust, Reject, the
// countdown's own rejection, and requests settled elsewhere (accepted, rejected, or the window
// hidden) that the view drops without answering.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openConfirm } from './connected-helpers.mjs';
import { calls, eventually, rdp, screenshot } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

function pairRequest(fields = {}) {
  return {
    monitors: [{ width: 1920, height: 1080, is_primary: true, index: 0 }],
    os_info: 'Windows 11',
    screen_resolution: { width: 1920, height: 1080 },
    addr: '10.1.0.2',
    name: 'peer-pc',
    device_id: '22222222-2222-4222-8222-222222222222',
    session_id: '100-1',
    dir: 'Left',
    trust_uuid: null,
    automatic: false,
    ...fields,
  };
}

async function answers(page) {
  const all = await calls(page, (c) => c.kind === 'invoke' && /^rdp_(confirm|reject)_dialog$/.test(c.name));
  return all.map((c) => ({ name: c.name, ...c.args }));
}

async function countdownText(page) {
  return (await page.getByTestId('pair-confirm-countdown').textContent()).trim();
}

/** Makes the document report itself hidden, as the web view does when the shell hides the window. */
async function hideWindow(page) {
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

describe('pair-confirm window', () => {
  test('a request shows name and countdown; no answer rejects it once, 59 s after it arrived', async () => {
    const { context, page, pageErrors } = await openConfirm();
    try {
      assert.equal(await page.getByTestId('pair-confirm-card').count(), 0, 'nothing drawn without a request');
      await rdp(page, 'RequestPair', pairRequest({ automatic: true }));
      await page.clock.runFor(60000);
      assert.equal(await page.getByTestId('pair-confirm-card').count(), 0, 'automatic requests are not shown');
      assert.deepEqual(await answers(page), []);

      await rdp(page, 'RequestPair', pairRequest({ name: '<b>peer-pc</b>' }));
      await page.getByTestId('pair-confirm-card').waitFor();
      assert.equal((await page.getByTestId('pair-confirm-title').textContent()).trim(), '<b>peer-pc</b> 希望连接到此电脑');
      // A name is whatever the requester claims: where the request comes from shows beside it.
      assert.equal((await page.getByTestId('pair-confirm-addr').textContent()).trim(), '10.1.0.2');
      assert.equal(await page.locator('cross-pair-confirm b').count(), 0, 'the name is text');
      assert.equal(await countdownText(page), '59s');
      // The Accept button does not hold the focus.
      assert.notEqual(await page.evaluate(() => document.activeElement?.dataset?.testid), 'pair-confirm-accept');
      await screenshot(page, 'pair-confirm-01');
      await page.clock.runFor(58000);
      await eventually(async () => (await countdownText(page)) === '1s');
      assert.deepEqual(await answers(page), []);
      await page.clock.runFor(1000);
      await eventually(async () => (await answers(page)).length === 1);
      assert.deepEqual(await answers(page), [{ name: 'rdp_reject_dialog', pair: pairRequest({ name: '<b>peer-pc</b>' }) }]);
      assert.equal(await countdownText(page), '1s', 'the text never reads 0');
      assert.equal(await page.getByTestId('pair-confirm-accept').isDisabled(), true);
      await page.clock.runFor(120000);
      assert.equal((await answers(page)).length, 1);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('Accept with the box ticked sends trust and a fresh UUID; a double click sends one answer', async () => {
    const { context, page } = await openConfirm();
    try {
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-card').waitFor();
      await page.getByText('信任该设备，下次自动接受连接请求').click();
      assert.equal(await page.getByTestId('pair-confirm-trust').isChecked(), true);
      await page.getByTestId('pair-confirm-accept').dblclick();
      await eventually(async () => (await answers(page)).length === 1);
      await page.waitForTimeout(100);
      const [sent] = await answers(page);
      assert.equal(sent.name, 'rdp_confirm_dialog');
      assert.equal(sent.trusted, true);
      assert.match(sent.trustUuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.deepEqual(sent.pair, pairRequest());
      assert.equal((await answers(page)).length, 1);
      // After the accept the countdown's end sends nothing.
      await page.clock.runFor(60000);
      assert.equal((await answers(page)).length, 1);

      // A new request replaces the old one: box unticked, 59 s, buttons enabled, and the focus
      // the user left on Accept is gone.
      await page.getByTestId('pair-confirm-accept').evaluate((b) => {
        b.disabled = false;
        b.focus();
      });
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.1.0.3', name: 'second' }));
      await page.getByTestId('pair-confirm-title').filter({ hasText: 'second' }).waitFor();
      assert.equal(await page.getByTestId('pair-confirm-trust').isChecked(), false);
      assert.equal(await page.getByTestId('pair-confirm-accept').isDisabled(), false);
      assert.equal(await countdownText(page), '59s');
      assert.notEqual(await page.evaluate(() => document.activeElement?.dataset?.testid), 'pair-confirm-accept');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      await page.waitForTimeout(100);
      assert.equal((await answers(page)).length, 1, 'a key press answered the new request');
      await page.getByTestId('pair-confirm-accept').click();
      await eventually(async () => (await answers(page)).length === 2);
      const second = (await answers(page))[1];
      assert.equal(second.trusted, false);
      assert.equal('trustUuid' in second, false);
    } finally {
      await context.close();
    }
  });

  test('an accept answered false or failing gives the buttons back; the countdown then still rejects', async () => {
    const { context, page, consoleMessages } = await openConfirm({ answers: { rdp_confirm_dialog: false } });
    try {
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-accept').click();
      await eventually(async () => (await answers(page)).length === 1);
      await eventually(async () => !(await page.getByTestId('pair-confirm-accept').isDisabled()));
      await page.evaluate(() => window.__setError('rdp_confirm_dialog', 'no pending request'));
      await page.getByTestId('pair-confirm-accept').click();
      await eventually(async () => (await answers(page)).length === 2);
      await eventually(async () => !(await page.getByTestId('pair-confirm-accept').isDisabled()));
      // Console events reach the test on their own channel, possibly after the DOM has settled.
      await eventually(() => consoleMessages.some((m) => m.text.includes('确认跨屏连接失败:')));
      await page.clock.runFor(59000);
      await eventually(async () => (await answers(page)).length === 3);
      assert.equal((await answers(page))[2].name, 'rdp_reject_dialog');
    } finally {
      await context.close();
    }
  });

  test('Reject answers once; a failed rejection gives the buttons back', async () => {
    const { context, page } = await openConfirm({ errors: { rdp_reject_dialog: 'send failed' } });
    try {
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-reject').click();
      await eventually(async () => (await answers(page)).length === 1);
      await eventually(async () => !(await page.getByTestId('pair-confirm-reject').isDisabled()));
      await page.evaluate(() => window.__setError('rdp_reject_dialog', null));
      await page.getByTestId('pair-confirm-reject').click();
      await eventually(async () => (await answers(page)).length === 2);
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId('pair-confirm-reject').isDisabled(), true);
    } finally {
      await context.close();
    }
  });

  test('a request settled elsewhere is dropped and never rejected by the countdown', async () => {
    const { context, page } = await openConfirm();
    try {
      // Accepted in the main window by trust: the back end hides this window.
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-card').waitFor();
      await page.clock.runFor(10000);
      await hideWindow(page);
      await page.getByTestId('pair-confirm-card').waitFor({ state: 'detached' });
      await page.clock.runFor(60000);
      assert.deepEqual(await answers(page), []);
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
      });

      // Withdrawn by the peer: LocalPairRejected for its address; one for another address is not ours.
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-card').waitFor();
      await rdp(page, 'LocalPairRejected', '10.9.9.9');
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId('pair-confirm-card').count(), 1);
      await rdp(page, 'LocalPairRejected', '10.1.0.2');
      await page.getByTestId('pair-confirm-card').waitFor({ state: 'detached' });

      // Accepted through another window of the application: LocalPairAccepted for its address; one
      // for another address is not ours.
      await rdp(page, 'RequestPair', pairRequest());
      await page.getByTestId('pair-confirm-card').waitFor();
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest({ addr: '10.9.9.9' }), trusted: false, trust_uuid: null });
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId('pair-confirm-card').count(), 1);
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('pair-confirm-card').waitFor({ state: 'detached' });
      await page.clock.runFor(120000);
      assert.deepEqual(await answers(page), []);
    } finally {
      await context.close();
    }
  });
});
