// The pure rules behind the home, connected and file-transfer views: names of added applications,
// search, the crossing edge of a drag, shortcut keys, and the size, speed, progress and time texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';

import { lookupPlural, lookupTranslation } from '../.build/app/core/i18n/i18n-logic.js';
import { formatLastConnectionElapsed } from '../.build/app/pages/cross/connect-panel/connect-panel-logic.js';

import {
  appDialogChoice,
  appNameFromPath,
  configuratorUrl,
  filterApps,
  mergeFoundApp,
} from '../.build/app/pages/home/quick-start-group/quick-start-logic.js';
import {
  edgeFromOffset,
  formatResolution,
  fromRdpDir,
  shortcutKeyAction,
  toRdpDir,
} from '../.build/app/pages/cross/connected-view/connected-logic.js';
import {
  displaySpeed,
  formatBytes,
  formatElapsed,
  formatSpeed,
  historyStatusKey,
  transferProgress,
} from '../.build/app/pages/cross/connected-view/file-transfer/file-transfer-logic.js';
import { backendTextKey as transferErrorKey } from '../.build/app/core/backend-texts.js';

describe('quick start', () => {
  test('the name of a chosen path drops one known extension, in any case', () => {
    for (const [path, name] of [
      ['/Applications/Some Tool.app', 'Some Tool'],
      ['C:\\Program Files\\Tool\\tool.EXE', 'tool'],
      ['/opt/x/Editor.AppImage', 'Editor'],
      ['/usr/share/applications/org.gnome.Calculator.desktop', 'org.gnome.Calculator'],
      ['/usr/bin/tool.app.app', 'tool.app'],
      ['/usr/bin/htop', 'htop'],
      ['/some/folder/', ''],
    ]) {
      assert.equal(appNameFromPath(path), name, path);
    }
  });

  test('dialog filters by platform; the configurator address; merge and search', () => {
    assert.deepEqual(appDialogChoice('MacOs'), { filters: [{ name: 'Applications', extensions: ['app'] }], defaultPath: '/Applications' });
    assert.deepEqual(appDialogChoice('Win'), { filters: [{ name: 'Executable Files', extensions: ['exe'] }] });
    assert.deepEqual(appDialogChoice('Other'), { filters: [{ name: 'All Files', extensions: ['*'] }] });
    assert.deepEqual(appDialogChoice('Linux').filters.map((f) => f.name), ['Applications', 'All Files']);
    assert.equal(configuratorUrl('https://hub.example.com/'), 'https://hub.example.com/#/mervid?keep=true');
    const a = { name: 'GIMP', path: '/a', icon: '', icon_path: '' };
    const list = mergeFoundApp([], a);
    assert.equal(mergeFoundApp(list, { ...a }), list, 'same name and path: the same list');
    assert.equal(mergeFoundApp(list, { ...a, path: '/b' }).length, 2);
    assert.equal(mergeFoundApp(list, { ...a, name: 'gimp' }).length, 2, 'names compare with case');
    assert.deepEqual(filterApps([a, { ...a, name: 'Terminal' }], 'gI').map((x) => x.name), ['GIMP']);
    assert.equal(filterApps([a], '').length, 1);
  });
});

describe('last connection', () => {
  const catalogue = (code) => JSON.parse(fs.readFileSync(new URL(`../../src/assets/i18n/${code}.json`, import.meta.url), 'utf8'));
  const now = Date.UTC(2026, 11, 13, 12);
  const MINUTE = 60 * 1000;
  const DAY = 24 * 60 * MINUTE;

  test('counts whole months from 30 days on, each count in its language\'s plural form', () => {
    for (const [code, ago, text] of [
      ['en-US', 400 * DAY, '13 months ago'],
      ['en-US', 30 * DAY, '1 month ago'],
      ['en-US', 59 * DAY, '1 month ago'],
      ['en-US', 60 * DAY, '2 months ago'],
      ['en-US', 29 * DAY + 23 * 60 * MINUTE, '29 days ago'],
      ['en-US', DAY, '1 day ago'],
      ['en-US', 90 * MINUTE, '1 hour ago'],
      ['en-US', 10 * 1000, '1 minute ago'],
      ['en-US', -5 * MINUTE, '1 minute ago'], // a clock set back: never "0"
      ['zh-CN', 400 * DAY, '13 个月 前'],
      ['ja-JP', 400 * DAY, '13 か月 前'],
      ['ko-KR', 400 * DAY, '13 개월 전'],
      ['ko-KR', 45 * DAY, '1 개월 전'],
    ]) {
      const words = catalogue(code);
      const text_ = (key, count) => (count === undefined ? lookupTranslation(words, key) : lookupPlural(words, code, key, count)).text;
      assert.equal(formatLastConnectionElapsed(now - ago, text_, now), text, `${code} ${ago / DAY} days`);
    }
  });
});

describe('edge picker', () => {
  test('the edge of a release: quadrants with their diagonals, the dead zone keeps the edge and turns "off" to "right"', () => {
    for (const [dx, dy, current, edge] of [
      [100, 0, 'top', 'right'],
      [0, 100, 'top', 'bottom'],
      [-100, 0, 'top', 'left'],
      [0, -100, 'left', 'top'],
      [100, 100, 'top', 'bottom'], // 45°
      [100, -100, 'top', 'right'], // -45°
      [-100, 100, 'top', 'left'], // 135°
      [-100, -100, 'left', 'top'], // -135°
      [-100, 0.0001, 'top', 'left'], // 180° side
      [5, 5, 'left', 'left'],
      [11.9, 0, 'off', 'right'],
      [12, 0, 'bottom', 'right'],
    ]) {
      assert.equal(edgeFromOffset(dx, dy, current), edge, `${dx},${dy} from ${current}`);
    }
  });

  test('edges and back-end directions map one to one; resolutions', () => {
    for (const edge of ['top', 'left', 'right', 'bottom', 'off']) assert.equal(fromRdpDir(toRdpDir(edge)), edge);
    assert.equal(formatResolution({ width: 2560, height: 1440 }), '2560 x 1440');
    assert.equal(formatResolution({ width: 0, height: 1440 }), '--');
    assert.equal(formatResolution(null), '--');
  });

  test('shortcut keys: one letter, digit or F1-F12, upper-cased; modifiers, repeats and others ignored', () => {
    const set = (key) => ({ kind: 'set', key });
    const ignore = { kind: 'ignore' };
    for (const [key, repeat, action] of [
      ['a', false, set('A')],
      ['Z', false, set('Z')],
      ['7', false, set('7')],
      ['F1', false, set('F1')],
      ['f12', false, set('F12')],
      ['F13', false, ignore],
      ['F0', false, ignore],
      ['a', true, ignore],
      ['Escape', false, ignore],
      ['Shift', false, ignore],
      ['ArrowUp', false, ignore],
      [' ', false, ignore],
      ['!', false, ignore],
      ['é', false, ignore],
      ['Backspace', false, { kind: 'clear' }],
      ['Delete', false, { kind: 'clear' }],
    ]) {
      assert.deepEqual(shortcutKeyAction(key, repeat), action, JSON.stringify(key));
    }
  });
});

describe('file-transfer texts', () => {
  test('sizes pick the unit before rounding; bad values count as 0', () => {
    for (const [n, text] of [
      [0, '0 B'],
      [512, '512 B'],
      [1023, '1023 B'],
      [1024, '1.00 KB'],
      [1536, '1.50 KB'],
      [10240, '10.0 KB'],
      [1048575, '1024.0 KB'],
      [1048576, '1.00 MB'],
      [2 ** 51, '2048.0 TB'],
      [-5, '0 B'],
      ['abc', '0 B'],
      [null, '0 B'],
    ]) {
      assert.equal(formatBytes(n), text, String(n));
    }
    assert.equal(formatSpeed(0), '0 B/s');
    assert.equal(formatSpeed(1572864), '1.50 MB/s');
  });

  test('speed, progress, elapsed time and status keys', () => {
    assert.equal(displaySpeed({ average_speed_bytes_per_second: 0, instantaneous_speed_bytes_per_second: 7 }), 7);
    assert.equal(displaySpeed({ average_speed_bytes_per_second: 5, instantaneous_speed_bytes_per_second: 7 }), 5);
    assert.equal(displaySpeed({}), 0);
    assert.equal(transferProgress({ size_bytes: 0, transferred_bytes: 10 }), 0);
    assert.equal(transferProgress({ size_bytes: 1000, transferred_bytes: 995 }), 100);
    assert.equal(transferProgress({ size_bytes: 1000, transferred_bytes: 994 }), 99);
    assert.equal(transferProgress({ size_bytes: 1000, transferred_bytes: 5000 }), 100);
    assert.equal(transferProgress({ size_bytes: 200, transferred_bytes: 1 }), 1, 'halves round up');
    const unit = (u) => ({ days: 'd', hours: 'h', minutes: 'min', seconds: 's' })[u];
    for (const [ms, text] of [
      [0, '0.0 s'],
      [-10, '0.0 s'],
      [59960, '60.0 s'],
      [60000, '1 min'],
      [3661000, '1 h 1 min 1 s'],
      [86400000, '1 d'],
      [90061000, '1 d 1 h 1 min 1 s'],
    ]) {
      assert.equal(formatElapsed(ms, unit), text, String(ms));
    }
    // Each count gets its own plural form, and a count written with a decimal is never singular.
    const english = (u, count, digits) => (count === 1 && digits === 0 ? u.slice(0, -1) : u);
    for (const [ms, text] of [
      [1000, '1.0 seconds'],
      [61000, '1 minute 1 second'],
      [3661000, '1 hour 1 minute 1 second'],
      [7322000, '2 hours 2 minutes 2 seconds'],
      [86400000, '1 day'],
    ]) {
      assert.equal(formatElapsed(ms, english), text, String(ms));
    }
    assert.equal(historyStatusKey('receive-error'), 'cross.file_transfer.status.receive_error');
  });

  test("the back end's known reasons read in every language; an unknown one stays as it is", () => {
    const catalogues = Object.fromEntries(
      ['en-US', 'zh-CN', 'ja-JP', 'ko-KR'].map((code) => [code, JSON.parse(fs.readFileSync(new URL(`../../src/assets/i18n/${code}.json`, import.meta.url), 'utf8'))]),
    );
    const reasons = [
      'peer_cancelled',
      'receiver confirmation timeout',
      'file batch acknowledgement channel closed',
      'received data does not match the announced size',
      'the announced chunk count does not match the file size',
      'background task failed',
      'file start was not sent',
      'file end was not sent',
      'the file became shorter while it was being sent',
      'no available duplicate file name',
      'not a regular file (a named pipe)',
      'not a regular file (a socket)',
      'not a regular file (a character device)',
      'not a regular file (a block device)',
      'not a regular file (not a file)',
      'Invalid device id',
      'poisoned lock: another task failed inside',
      'the program quit',
    ];
    for (const reason of reasons) {
      const key = transferErrorKey(reason);
      assert.ok(key, `no text for "${reason}"`);
      const english = lookupTranslation(catalogues['en-US'], key);
      assert.ok(english.found && english.text.trim(), `en-US lacks ${key}`);
      for (const [code, words] of Object.entries(catalogues)) {
        const text = lookupTranslation(words, key);
        assert.ok(text.found && text.text.trim(), `${code} lacks ${key}`);
        if (code !== 'en-US') assert.doesNotMatch(text.text, /[A-Za-z]{3}/, `${code} ${key} reads in English: ${text.text}`);
      }
    }
    for (const unknown of ['No space left on device', 'disk full', 'Receiver Confirmation Timeout', 'constructor', '__proto__', '']) {
      assert.equal(transferErrorKey(unknown), null, unknown);
    }
  });
});
