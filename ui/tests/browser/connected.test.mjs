// The connected view against the fake bridge: the edge picker (buttons and dragging the peer's
// screen), the settings tab (trusted devices, automatic connection, shortcut keys) and the tab bar.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PEER_ID, historyRecord as history, openConnected } from './connected-helpers.mjs';
import { calls, eventually, invoked, invokedArgs, nextFrames, rdp, screenshot } from './harness.mjs';
import { AGREED, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();


/** Drags the peer's card with the mouse to (dx, dy) from the centre of this computer's card. */
async function dragPeerTo(page, dx, dy, button = 'left') {
  await page.getByTestId('screen-peer').scrollIntoViewIfNeeded();
  const local = await page.getByTestId('screen-local').boundingBox();
  const peer = await page.getByTestId('screen-peer').boundingBox();
  const cx = local.x + local.width / 2;
  const cy = local.y + local.height / 2;
  await page.mouse.move(peer.x + peer.width / 2, peer.y + peer.height / 2);
  await page.mouse.down({ button });
  await page.mouse.move(cx + dx / 2, cy + dy / 2, { steps: 3 });
  await page.mouse.move(cx + dx, cy + dy, { steps: 3 });
  await page.mouse.up({ button });
}

async function hasValue(locator, value) {
  await eventually(async () => (await locator.inputValue()) === value).catch(async () => {
    assert.equal(await locator.inputValue(), value);
  });
}

async function selectedEdge(page) {
  return page.evaluate(() => {
    const button = document.querySelector('.edges button.selected');
    return button ? button.getAttribute('data-testid').replace('edge-', '') : null;
  });
}

describe('edge picker', () => {
  test('buttons send a new edge once; the map follows; a peer without resolution shows "--"', async () => {
    const { context, page, pageErrors } = await openConnected({}, { screen_resolution: null });
    try {
      await page.getByTestId('screen-map').waitFor();
      assert.equal(await selectedEdge(page), 'right');
      assert.match(await page.getByTestId('screen-peer-line').textContent(), /Windows 11 \/ --/);
      await page.getByTestId('edge-top').click();
      await page.getByTestId('edge-top').click();
      await page.getByTestId('edge-off').click();
      await eventually(async () => (await invokedArgs(page, 'rdp_update_screen_position')).length === 2);
      await nextFrames(page);
      assert.deepEqual(await invokedArgs(page, 'rdp_update_screen_position'), [{ dir: 'Top' }, { dir: 'Off' }]);
      // "off" is laid out as "right", with the Off button highlighted.
      assert.equal(await page.getByTestId('screen-map').getAttribute('data-layout'), 'right');
      assert.equal(await selectedEdge(page), 'off');
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer')));
      assert.equal(stored[PEER_ID], 'Off');
      // The peer's announcement moves the picker.
      await rdp(page, 'ScreenPosition', 'Left');
      await eventually(async () => (await selectedEdge(page)) === 'left');
      assert.equal(await page.getByTestId('screen-map').getAttribute('data-layout'), 'left');
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('dragging the peer\'s screen chooses the side it is released on; near the centre keeps the edge; other buttons start nothing', async () => {
    const { context, page } = await openConnected();
    try {
      await page.setViewportSize({ width: 1440, height: 1300 });
      await page.getByTestId('screen-map').waitFor();
      const sent = async () => (await invokedArgs(page, 'rdp_update_screen_position')).map((a) => a.dir);
      for (const [dx, dy, edge, dir] of [
        [0, -200, 'top', 'Top'],
        [-220, 10, 'left', 'Left'],
        [0, 200, 'bottom', 'Bottom'],
        [220, -10, 'right', 'Right'],
        [90, 110, 'bottom', 'Bottom'],
        [-110, 90, 'left', 'Left'],
      ]) {
        await dragPeerTo(page, dx, dy);
        await eventually(async () => (await selectedEdge(page)) === edge).catch(async () => {
          assert.equal(await selectedEdge(page), edge, `released at ${dx}, ${dy}`);
        });
        assert.equal((await sent()).at(-1), dir);
      }
      const count = (await sent()).length;
      assert.equal(count, 6);
      // The same edge again and a release near the centre send nothing.
      await dragPeerTo(page, -150, 80);
      await dragPeerTo(page, 5, 5);
      await page.waitForTimeout(100);
      assert.equal((await sent()).length, count);
      assert.equal(await selectedEdge(page), 'left');
      // A right-button drag starts nothing.
      await dragPeerTo(page, 0, -200, 'right');
      await page.waitForTimeout(100);
      assert.equal(await selectedEdge(page), 'left');
      // With "off" selected, a click on the peer's card chooses "right".
      await page.getByTestId('edge-off').click();
      await eventually(async () => (await selectedEdge(page)) === 'off');
      const peer = await page.getByTestId('screen-peer').boundingBox();
      const local = await page.getByTestId('screen-local').boundingBox();
      await dragPeerTo(page, peer.x + peer.width / 2 - (local.x + local.width / 2), peer.y + peer.height / 2 - (local.y + local.height / 2));
      await eventually(async () => (await selectedEdge(page)) === 'right');
      assert.equal((await sent()).at(-1), 'Right');
      await screenshot(page, 'connected-01-edge');
    } finally {
      await context.close();
    }
  });
});

describe('connected settings', () => {
  test('trusted devices once each, removal after confirmation clears the automatic choice; Escape and the layer cancel', async () => {
    const OTHER = '33333333-3333-4333-8333-333333333333';
    const { context, page } = await openConnected({
      history: [
        history({ connection_type: 'passive', trusted: true, trust_uuid: 't1' }),
        history({ device_id: OTHER, name: 'mac-mini', addr: '10.1.0.9', connection_type: 'passive', trusted: true, trust_uuid: 't2' }),
        history({ connection_type: 'passive', trusted: true, trust_uuid: 't1', last_time: 1 }),
        history({ device_id: '4', name: 'untrusted', connection_type: 'passive' }),
      ],
      automaticDevice: OTHER,
    });
    try {
      await page.getByTestId('cross-tab-settings').click();
      await page.getByTestId('trusted-chip').first().waitFor();
      assert.equal(await page.getByTestId('trusted-chip').count(), 2);
      assert.match(await page.getByTestId('trusted-count').textContent(), /2/);
      assert.match(await page.getByTestId('automatic-select').textContent(), /mac-mini \(10\.1\.0\.9\)/);
      // Choosing through the dropdown writes the device; the clear entry writes none.
      await page.getByTestId('automatic-select').locator('.select-trigger').click();
      await page.locator(`.select-option[data-value="${PEER_ID}"]`).click();
      await eventually(async () => (await invokedArgs(page, 'write_rdp_automatic_connection_device')).length === 1);
      await page.getByTestId('automatic-select').locator('.select-trigger').click();
      await page.locator('.select-option.clear-option').click();
      await page.getByTestId('automatic-select').locator('.select-trigger').click();
      await page.locator(`.select-option[data-value="${OTHER}"]`).click();
      await eventually(async () => (await invokedArgs(page, 'write_rdp_automatic_connection_device')).length === 3);
      assert.deepEqual(await invokedArgs(page, 'write_rdp_automatic_connection_device'), [
        { deviceId: PEER_ID },
        { deviceId: '' },
        { deviceId: OTHER },
      ]);

      // Removing another device leaves the automatic choice.
      await page.getByTestId('trusted-remove').first().click();
      await page.getByTestId('remove-dialog').waitFor();
      assert.match(await page.getByTestId('remove-label').textContent(), /peer-pc/);
      await page.keyboard.press('Escape');
      await page.getByTestId('remove-dialog').waitFor({ state: 'detached' });
      await page.getByTestId('trusted-remove').first().click();
      await page.getByTestId('remove-dialog').click(); // inside: stays
      await page.getByTestId('remove-layer').click({ position: { x: 5, y: 5 } });
      await page.getByTestId('remove-dialog').waitFor({ state: 'detached' });
      assert.equal((await invokedArgs(page, 'remove_rdp_trusted_device')).length, 0);
      await page.getByTestId('trusted-remove').first().click();
      await page.getByTestId('remove-confirm').click();
      await page.getByTestId('remove-dialog').waitFor({ state: 'detached' });
      assert.deepEqual(await invokedArgs(page, 'remove_rdp_trusted_device'), [{ deviceId: PEER_ID }]);
      await eventually(async () => (await page.getByTestId('trusted-chip').count()) === 1);
      assert.equal((await invokedArgs(page, 'write_rdp_automatic_connection_device')).length, 3);

      // Removing the automatic device clears the choice; without trusted devices the section goes.
      await page.getByTestId('trusted-remove').first().click();
      await page.getByTestId('remove-confirm').click();
      await page.getByTestId('no-trusted').waitFor();
      assert.equal(await page.getByTestId('automatic-section').count(), 0);
      const writes = await invokedArgs(page, 'write_rdp_automatic_connection_device');
      assert.equal(writes.length, 4);
      assert.deepEqual(writes.at(-1), { deviceId: '' });
    } finally {
      await context.close();
    }
  });

  test('shortcut keys: letters upper-cased, F1-F12 only, Backspace clears, one key serves one shortcut', async () => {
    const { context, page } = await openConnected({ localStorage: { ...AGREED, cross_system_lock_shortcut_key: 'L' } });
    try {
      await page.getByTestId('cross-tab-settings').click();
      const disconnect = page.getByTestId('shortcut-disconnect');
      const lock = page.getByTestId('shortcut-lock');
      await disconnect.waitFor();
      await hasValue(lock, 'L');
      await disconnect.focus();
      await page.keyboard.press('a');
      await hasValue(disconnect, 'A');
      assert.equal(await page.evaluate(() => document.activeElement?.dataset?.testid ?? null), null, 'the field lets go of the focus');
      for (const key of ['F13', 'F0', 'ArrowUp', ' ', '!', 'Shift', 'Escape', 'ab']) {
        await disconnect.dispatchEvent('keydown', { key, bubbles: true, cancelable: true });
      }
      await disconnect.dispatchEvent('keydown', { key: 'b', repeat: true, bubbles: true, cancelable: true });
      await hasValue(disconnect, 'A');
      await disconnect.focus();
      await page.keyboard.press('F5');
      await hasValue(disconnect, 'F5');
      await disconnect.focus();
      await page.keyboard.press('Backspace');
      await hasValue(disconnect, '');
      assert.equal(await page.evaluate(() => localStorage.getItem('cross_disconnect_shortcut_key')), null);
      // The lock key taken by the disconnect shortcut clears the lock shortcut.
      await disconnect.focus();
      await page.keyboard.press('l');
      await hasValue(disconnect, 'L');
      await hasValue(lock, '');
      assert.equal(await page.evaluate(() => localStorage.getItem('cross_system_lock_shortcut_key')), null);
      await lock.focus();
      await page.keyboard.press('9');
      await hasValue(lock, '9');
      await eventually(async () => (await invokedArgs(page, 'set_system_lock_shortcut')).length >= 2);
      const disconnectArgs = await invokedArgs(page, 'set_rdp_disconnect_shortcut');
      assert.deepEqual(
        disconnectArgs.slice(-4).map((a) => a.key ?? null),
        ['A', 'F5', null, 'L'],
      );
      assert.deepEqual((await invokedArgs(page, 'set_system_lock_shortcut')).slice(-2).map((a) => a.key ?? null), [null, '9']);
      await screenshot(page, 'connected-02-settings');
      // Leaving and re-entering the tab reads the keys again.
      await page.getByTestId('cross-tab-active').click();
      await page.getByTestId('cross-tab-settings').click();
      await hasValue(page.getByTestId('shortcut-disconnect'), 'L');
      await hasValue(page.getByTestId('shortcut-lock'), '9');
    } finally {
      await context.close();
    }
  });
});
