// Takes the README's screenshots of the main screens against the fake bridge, in English:
//   node tests/browser/readme-screens.mjs <folder>   (after scripts/build.sh)
// then shrink them (the README shows them at half size).
import path from 'node:path';

import { PEER_ID, openConnected } from './connected-helpers.mjs';
import { launchBrowser, openPage, startServer, waitForPath } from './harness.mjs';

const out = path.resolve(process.argv[2] || 'readme-screens');
const server = await startServer();
const browser = await launchBrowser();
const env = { browser, server, locale: 'en-US' };

const installed = ['Firefox ESR', 'GIMP', 'Terminal', 'Text Editor', 'Files', 'LibreOffice Writer'].map((name, i) => ({
  name,
  path: `/usr/share/applications/app${i}.desktop`,
  icon: '',
  icon_path: '',
}));

try {
  {
    const { context, page } = await openPage(browser, server, { localStorage: { license_agreed: 'true' }, installed }, { locale: 'en-US' });
    await page.goto(server.baseURL + '/index.html');
    await waitForPath(page, '/home');
    await page.getByTestId('qs-app').nth(5).waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'home.png') });
    await context.close();
  }
  {
    const now = Date.now();
    const history = [
      { id: 'h1', name: 'holiday-photos.zip', path: '/home/u/holiday-photos.zip', direction: 'send', status: 'sent', size_bytes: 734003200, elapsed_ms: 61000, average_speed_bytes_per_second: 12032000, completed_at: now - 600000, error: null },
      { id: 'h2', name: 'notes.md', path: '/home/u/Downloads/notes.md', direction: 'receive', status: 'received', size_bytes: 18432, elapsed_ms: 120, average_speed_bytes_per_second: 153600, completed_at: now - 3600000, error: null },
      { id: 'h3', name: 'draft.odt', path: '/home/u/draft.odt', direction: 'send', status: 'cancelled', size_bytes: 2097152, elapsed_ms: 900, average_speed_bytes_per_second: 0, completed_at: now - 7200000, error: null },
    ];
    const picked = ['video.mkv', 'slides.pdf', 'data.csv'].map((name) => ({ path: `/home/u/${name}`, name }));
    const { context, page } = await openConnected(
      { pickedFiles: picked, transferHistory: { [PEER_ID]: history }, localDevice: { device_id: '1', name: 'workstation', os_info: 'Debian GNU/Linux 12', screen_resolution: { width: 2560, height: 1440 } } },
      { name: 'laptop', os_info: 'Windows 11' },
      env,
    );
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'cross-edge.png') });
    await page.getByTestId('cross-tab-fileTransfer').click();
    await page.getByTestId('ft-drop-zone').click();
    await page.getByTestId('ft-row').nth(2).waitFor();
    const [sent] = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.name === 'send_file_by_path').map((c) => c.args));
    await page.evaluate((id) => window.__emitNotify({ evt_type: 'FileTransfer', evt_data: { id, name: 'video.mkv', path: '/home/u/video.mkv', direction: 'send', status: 'progress', size_bytes: 1288490188, transferred_bytes: 541165879, elapsed_ms: 45000, instantaneous_speed_bytes_per_second: 12500000, average_speed_bytes_per_second: 12025908, error: null } }), sent.id);
    await page.locator('.ant-notification-notice').first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => undefined);
    await page.mouse.move(5, 5);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, 'file-transfer.png') });
    await context.close();
  }
  console.log('screens written to', out);
} finally {
  await browser.close();
  await server.close();
}
