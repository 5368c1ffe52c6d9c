// Prints, as one JSON object, the centres (window coordinates, CSS pixels) of the controls the
// two-computer runs click in the real application: the same build, laid out at the sizes of
// the two windows (main 1440x900, pair-confirm 400x280). Run by tests/gui/pair_rig.sh.
import { launchBrowser, openPage, startServer, waitForPath } from './harness.mjs';

async function centre(locator) {
  await locator.waitFor();
  const box = await locator.boundingBox();
  return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
}

// Through consent, the cross-screen tab, scanning and a connection to a discovered peer, noting
// the controls on the way when `seen` is given.
async function reachConnected(page, seen = {}) {
  await page.goto(server.baseURL + '/index.html');
  await waitForPath(page, '/license');
  await page.waitForTimeout(1000); // the page's fade-in
  seen.agree = await centre(page.getByTestId('license-agree'));
  await page.getByTestId('license-agree').click();
  await waitForPath(page, '/home');
  seen.crossTab = await centre(page.getByTestId('home-tab-cross'));
  await page.getByTestId('home-tab-cross').click();
  await waitForPath(page, '/cross/scan');
  seen.scanStart = await centre(page.getByTestId('cross-scan-switch'));
  await page.getByTestId('cross-scan-switch').click();
  await page.evaluate(() =>
    window.__emitNotify({
      evt_type: 'RDP',
      evt_data: {
        evt_type: 'Discover',
        evt_data: { device_id: '22222222-2222-4222-8222-222222222222', addr: '10.0.0.2', name: 'peer', os_info: 'Linux', remember: false },
      },
    }),
  );
  seen.connect = await centre(page.getByTestId('cross-device-connect').first());
  await page.getByTestId('cross-device-connect').first().click();
  await page.waitForFunction(() => (window.__bridgeCalls ?? []).some((c) => c.name === 'rdp_connect'));
  await page.evaluate(() =>
    window.__emitNotify({
      evt_type: 'RDP',
      evt_data: { evt_type: 'RequestConfirm', evt_data: { addr: '10.0.0.2', name: 'peer', os_info: 'Linux', trust_uuid: 'x' } },
    }),
  );
}

const server = await startServer();
const browser = await launchBrowser();
const out = {};
try {
  // The applications under test run with LANG=en_US.UTF-8: lay out the English texts too.
  const main = await openPage(browser, server, {}, { locale: 'en-US' });
  const page = main.page;
  await reachConnected(page, out);
  out.disconnect = await centre(page.getByTestId('cross-step-disconnect'));
  await page.getByTestId('cross-step-disconnect').click();
  // After a session the list stays, discovery shows as off: the row sits higher.
  out.connectAgain = await centre(page.getByTestId('cross-device-connect').first());
  await main.context.close();

  // The file-transfer tab of a fresh connection: its drop zone, and a point on the tab off the zone.
  const transfer = await openPage(browser, server, {}, { locale: 'en-US' });
  await reachConnected(transfer.page);
  out.fileTab = await centre(transfer.page.getByTestId('cross-tab-fileTransfer'));
  await transfer.page.getByTestId('cross-tab-fileTransfer').click();
  out.dropZone = await centre(transfer.page.getByTestId('ft-drop-zone'));
  out.offZone = await centre(transfer.page.getByTestId('ft-folder'));
  await transfer.context.close();

  // Trusting the peer of a fresh connection, then choosing it for automatic connection in the
  // Settings tab (its only trusted device: the first entry of the list), and Disconnect from there.
  const automatic = await openPage(browser, server, {}, { locale: 'en-US' });
  await reachConnected(automatic.page);
  out.trustPeer = await centre(automatic.page.getByTestId('cross-step-trust'));
  await automatic.page.getByTestId('cross-step-trust').click();
  await automatic.page.getByTestId('cross-step-trust').waitFor({ state: 'detached' });
  out.settingsTab = await centre(automatic.page.getByTestId('cross-tab-settings'));
  await automatic.page.getByTestId('cross-tab-settings').click();
  const select = automatic.page.getByTestId('automatic-select').locator('.select-trigger');
  out.automaticSelect = await centre(select);
  await select.click();
  out.automaticOption = await centre(automatic.page.locator('.select-option[data-value]:not(.clear-option)').first());
  await automatic.page.locator('.select-option[data-value]:not(.clear-option)').first().click();
  out.disconnectInSettings = await centre(automatic.page.getByTestId('cross-step-disconnect'));
  await automatic.context.close();

  const confirm = await openPage(browser, server, { windowLabel: 'pair-confirm' }, { locale: 'en-US' });
  await confirm.page.setViewportSize({ width: 400, height: 280 });
  await confirm.page.goto(server.baseURL + '/index.html?window=pair-confirm');
  await confirm.page.locator('cross-pair-confirm').waitFor({ state: 'attached' });
  await confirm.page.waitForFunction(() => (window.__bridgeCalls ?? []).some((c) => c.kind === 'listen'));
  await confirm.page.evaluate(() =>
    window.__emitNotify({
      evt_type: 'RDP',
      evt_data: {
        evt_type: 'RequestPair',
        evt_data: { monitors: [], os_info: 'Linux', addr: '10.0.0.2', name: 'peer', dir: 'Right', automatic: false },
      },
    }),
  );
  out.accept = await centre(confirm.page.getByTestId('pair-confirm-accept'));
  out.trust = await centre(confirm.page.getByTestId('pair-confirm-trust'));
  await confirm.context.close();
} finally {
  await browser.close();
  await server.close();
}
console.log(JSON.stringify(out));
