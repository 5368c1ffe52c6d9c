// The back end's texts that can reach the user: every one in the list has its text in all four
// languages, and no back end text is ever shown in the back end's English.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  BACKEND_TEXTS,
  UNKNOWN_BACKEND_TEXT_KEY,
  backendTextKey,
  describeBackendText,
} from '../.build/app/core/backend-texts.js';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const LANGUAGES = ['zh-CN', 'en-US', 'ja-JP', 'ko-KR'];
const catalogues = Object.fromEntries(
  LANGUAGES.map((code) => [code, JSON.parse(fs.readFileSync(path.join(UI_DIR, 'src/assets/i18n', `${code}.json`), 'utf8'))]),
);
const lookup = (code, key) => key.split('.').reduce((node, part) => node?.[part], catalogues[code]);

describe('the back end texts the user can see', () => {
  test('every listed text has a text of its own in all four languages, none of them English outside en-US', () => {
    const keys = new Set([...BACKEND_TEXTS.map(([, key]) => key), UNKNOWN_BACKEND_TEXT_KEY]);
    for (const key of keys) {
      for (const code of LANGUAGES) {
        const text = lookup(code, key);
        assert.equal(typeof text, 'string', `${code} lacks ${key}`);
        assert.notEqual(text.trim(), '', `${code} has an empty ${key}`);
        if (code !== 'en-US') assert.doesNotMatch(text, /[A-Za-z]{3}/, `${code} ${key} reads in English: ${text}`);
      }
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

  test('the system\'s own texts stay as they are; any other unknown text is the generic one, never English', () => {
    const zh = (key) => lookup('zh-CN', key);
    for (const system of ['No such file or directory (os error 2)', 'Permission denied (os error 13)', 'No space left on device (os error 28)']) {
      assert.equal(describeBackendText(system, zh), system);
    }
    for (const unknown of ['disk full', 'Receiver Confirmation Timeout', 'command  failed', 'constructor', '__proto__', '', 'os error 2']) {
      assert.equal(backendTextKey(unknown), null, unknown);
      assert.equal(describeBackendText(unknown, zh), zh(UNKNOWN_BACKEND_TEXT_KEY), unknown);
    }
  });
});
