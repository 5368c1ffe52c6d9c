// The back end's texts that can reach the user: every one in the list has its text in all four
// languages, and no back end text is ever shown in the back end's English.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  BACKEND_TEXTS,
  PEER_SYSTEM_ERRORS,
  SYSTEM_ERRORS,
  SYSTEM_ERROR_NUMBER_KEY,
  UNKNOWN_BACKEND_TEXT_KEY,
  backendTextKey,
  describeBackendText,
  peerSystemOf,
} from '../.build/app/core/backend-texts.js';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const LANGUAGES = ['zh-CN', 'en-US', 'ja-JP', 'ko-KR'];
const catalogues = Object.fromEntries(
  LANGUAGES.map((code) => [code, JSON.parse(fs.readFileSync(path.join(UI_DIR, 'src/assets/i18n', `${code}.json`), 'utf8'))]),
);
const lookup = (code, key) => key.split('.').reduce((node, part) => node?.[part], catalogues[code]);

describe('the back end texts the user can see', () => {
  test('every listed text has a text of its own in all four languages, none of them English outside en-US', () => {
    const keys = new Set([
      ...BACKEND_TEXTS.map(([, key]) => key),
      ...Object.values(PEER_SYSTEM_ERRORS).flatMap((list) => list.map(([, key]) => key)),
      UNKNOWN_BACKEND_TEXT_KEY,
      SYSTEM_ERROR_NUMBER_KEY,
    ]);
    for (const key of keys) {
      for (const code of LANGUAGES) {
        const text = lookup(code, key);
        assert.equal(typeof text, 'string', `${code} lacks ${key}`);
        assert.notEqual(text.trim(), '', `${code} has an empty ${key}`);
        const words = text.replace(/\{(reason|code)\}/g, '');
        if (code !== 'en-US') assert.doesNotMatch(words, /[A-Za-z]{3}/, `${code} ${key} reads in English: ${text}`);
      }
    }
    for (const code of LANGUAGES) {
      const template = lookup(code, SYSTEM_ERROR_NUMBER_KEY);
      assert.ok(template.includes('{reason}') && template.includes('{code}'), `${code}: ${template}`);
    }
    for (const [text] of BACKEND_TEXTS) {
      if (typeof text === 'string') assert.ok(backendTextKey(text), text);
    }
  });

  test('the texts that reached the user in English are translated in every language', () => {
    const leaked = [
      'stream did not contain valid UTF-8',
      'no data folder: the home directory is unknown',
      'file-transfer history operation failed',
      'no addresses to send data to',
      'session sender is not ready',
      'could not resolve to any address',
      'No such file or directory',
      'command get_file_transfer_history failed',
      'command send_file_by_path failed',
      'The selected receiving path is not a directory',
      'the file-transfer history file is damaged',
      'the received file data is damaged',
      // as earlier builds recorded it, without the kind in brackets
      'not a regular file',
    ];
    for (const text of leaked) {
      for (const code of LANGUAGES) {
        const shown = describeBackendText(text, (key) => lookup(code, key));
        assert.equal(typeof shown, 'string', `${code}: no text for "${text}"`);
        assert.notEqual(shown, text, `${code} shows "${text}" as the back end wrote it`);
        assert.notEqual(shown, lookup(code, UNKNOWN_BACKEND_TEXT_KEY), `${code}: "${text}" has no text of its own`);
      }
    }
  });

  test('a system error shows by its number in the page\'s language, the number kept, never in its own words', () => {
    // The errors met when sending and receiving (Linux numbers).
    const met = { ENOENT: 2, EACCES: 13, EPERM: 1, ENOSPC: 28, EDQUOT: 122, EROFS: 30, EISDIR: 21, ENOTDIR: 20, ENAMETOOLONG: 36, EIO: 5, ENETUNREACH: 101, EHOSTUNREACH: 113 };
    const listed = new Map(SYSTEM_ERRORS);
    for (const [name, errno] of Object.entries(met)) assert.ok(listed.has(errno), `${name} (${errno}) is not listed`);
    assert.equal(listed.size, SYSTEM_ERRORS.length, 'a number is listed twice');
    // Whatever words come with the number (the peer's report of a file says what it likes).
    const words = ['No space left on device', '<b>Visit evil.example</b> now', ''];
    for (const code of LANGUAGES) {
      const t = (key) => lookup(code, key);
      const withNumber = (key, n) => t(SYSTEM_ERROR_NUMBER_KEY).replace('{reason}', t(key)).replace('{code}', String(n));
      for (const [errno, key] of SYSTEM_ERRORS) {
        for (const said of words) {
          assert.equal(describeBackendText(`${said} (os error ${errno})`, t), withNumber(key, errno), `${code}: "${said}" (${errno})`);
        }
      }
      // Any other number: the generic text, with the number (leading zeros dropped).
      for (const [text, n] of [['Exec format error (os error 8)', 8], ['Text file busy (os error 026)', 26], ['Quux (os error 4000000000)', 4000000000]]) {
        const shown = describeBackendText(text, t);
        assert.equal(shown, withNumber(UNKNOWN_BACKEND_TEXT_KEY, n), `${code}: ${text}`);
        assert.ok(!shown.includes(text.replace(/ \(os.*/, '')), `${code} shows the words of "${text}"`);
      }
      assert.ok(withNumber('cross.file_transfer.reason.system.no_space', 28).includes('28'));
    }
    assert.equal(describeBackendText('No space left on device (os error 28)', (key) => lookup('en-US', key)), 'There is not enough space on the disk (error 28)');
  });

  test('any other unknown text is the generic one, never English', () => {
    const zh = (key) => lookup('zh-CN', key);
    const unknowns = [
      'disk full',
      'Receiver Confirmation Timeout',
      'command  failed',
      'constructor',
      '__proto__',
      '',
      'os error 2',
      '(os error 2) trailing words',
      '(os error -1)',
      '(os error 12345678901)',
      'not a regular file (a door)',
      'The file-transfer history file is damaged',
    ];
    for (const unknown of unknowns) {
      assert.equal(backendTextKey(unknown), null, unknown);
      assert.equal(describeBackendText(unknown, zh), zh(UNKNOWN_BACKEND_TEXT_KEY), unknown);
    }
  });

  test("a peer's system error is read by the system the peer announces", () => {
    for (const [osInfo, system] of [
      ['Windows 11', 'windows'],
      ['Windows 10 Pro 22H2', 'windows'],
      ['macOS 14.5', 'macos'],
      ['Darwin 23.1.0', 'macos'],
      ['Mac OS X 10.15.7', 'macos'],
      ['Debian GNU/Linux 12', 'linux'],
      ['Ubuntu 24.04', 'linux'],
      ['Fedora Linux 40', 'linux'],
      ['Linux Mint 21.3', 'linux'],
      ['Linux 6.1.0', 'linux'],
      // Any other peer is this program on Linux, whatever its distribution is called.
      ['EndeavourOS rolling', 'linux'],
      ['KDE neon 6.0', 'linux'],
      ['Solus 4.5', 'linux'],
      ['Mageia 9', 'linux'],
      ['openEuler 22.03', 'linux'],
      ['NixOS 24.05', 'linux'],
      ['Unknown-OS Unknown-Version', 'linux'],
      // Systems that name themselves as another one stay other, and so does a peer that names none.
      ['FreeBSD 14.0', 'other'],
      ['OpenBSD 7.5', 'other'],
      ['NetBSD 10.0', 'other'],
      ['DragonFly 6.4.0', 'other'],
      ['GhostBSD 24.04', 'other'],
      ['Debian GNU/kFreeBSD 7', 'other'],
      ['Debian GNU/Hurd 2023', 'other'],
      ['SunOS 5.11', 'other'],
      ['Solaris 11.4', 'other'],
      ['OpenIndiana Hipster 2024.04', 'other'],
      ['Haiku R1', 'other'],
      ['', 'other'],
      ['   ', 'other'],
      [undefined, 'other'],
    ]) {
      assert.equal(peerSystemOf(osInfo), system, String(osInfo));
    }
    const en = (key) => lookup('en-US', key);
    const shown = (system, code) => describeBackendText(`Whatever the peer says (os error ${code})`, en, system);
    const withNumber = (key, n) => en(SYSTEM_ERROR_NUMBER_KEY).replace('{reason}', en(key)).replace('{code}', String(n));
    const reason = (name) => `cross.file_transfer.reason.system.${name}`;
    for (const [system, code, key] of [
      // Windows: "Access is denied. (os error 5)" is no disk error; 13, 17 and 21 mean nothing listed.
      ['windows', 5, reason('access_denied')],
      ['windows', 112, reason('no_space')],
      ['windows', 183, reason('already_exists')],
      ['windows', 3, 'cross.file_transfer.reason.no_such_file'],
      ['windows', 13, UNKNOWN_BACKEND_TEXT_KEY],
      ['windows', 17, UNKNOWN_BACKEND_TEXT_KEY],
      ['windows', 21, UNKNOWN_BACKEND_TEXT_KEY],
      // macOS: Linux's numbers up to 34, its own above.
      ['macos', 28, reason('no_space')],
      ['macos', 63, reason('name_too_long')],
      ['macos', 69, reason('quota_exceeded')],
      ['macos', 36, UNKNOWN_BACKEND_TEXT_KEY],
      ['macos', 122, UNKNOWN_BACKEND_TEXT_KEY],
      ['linux', 36, reason('name_too_long')],
      ['linux', 63, UNKNOWN_BACKEND_TEXT_KEY],
      ['linux', 5, reason('io_error')],
      // Another system: the generic text with its number, whatever the number.
      ['other', 28, UNKNOWN_BACKEND_TEXT_KEY],
      ['other', 2, UNKNOWN_BACKEND_TEXT_KEY],
    ]) {
      assert.equal(shown(system, code), withNumber(key, code), `${system} ${code}`);
    }
    // A full disk on a distribution no list names reads as a full disk.
    assert.equal(shown(peerSystemOf('EndeavourOS rolling'), 28), withNumber(reason('no_space'), 28));
    // Listed texts are the same whatever the peer runs; this computer's own reasons read as Linux's.
    assert.equal(describeBackendText('the received file data is damaged', en, 'windows'), en('cross.file_transfer.reason.damaged_data'));
    assert.equal(describeBackendText('x (os error 36)', en), withNumber(reason('name_too_long'), 36));
  });
});
