// The text catalogue: every language file holds every key the interface reads.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const I18N_DIR = path.join(UI_DIR, 'src/assets/i18n');
const LANGUAGES = ['zh-CN', 'en-US', 'ja-JP', 'ko-KR'];

function flatten(node, prefix = '', out = new Map()) {
  for (const [name, value] of Object.entries(node)) {
    assert.ok(!name.includes('.'), `member name with a dot: ${prefix}${name}`);
    const key = prefix + name;
    if (typeof value === 'string') {
      out.set(key, value);
    } else {
      assert.ok(value && typeof value === 'object' && !Array.isArray(value), `bad value at ${key}`);
      flatten(value, `${key}.`, out);
    }
  }
  return out;
}

const files = Object.fromEntries(
  LANGUAGES.map((code) => [
    code,
    flatten(JSON.parse(fs.readFileSync(path.join(I18N_DIR, `${code}.json`), 'utf8'))),
  ]),
);

/** Keys the interface's sources read: literal keys piped through `translation` or looked up. */
function keysReadBySources() {
  const keys = new Set();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(full);
      } else if (/\.(html|ts)$/.test(entry.name)) {
        const text = fs.readFileSync(full, 'utf8');
        for (const m of text.matchAll(/'((?:mervid|cross)\.[A-Za-z0-9_.]+)'\s*\|\s*translation/g)) keys.add(m[1]);
        for (const m of text.matchAll(/(?:text|get_translation)\(\s*'((?:mervid|cross)\.[A-Za-z0-9_.]+)'/g)) keys.add(m[1]);
      }
    }
  };
  walk(path.join(UI_DIR, 'src/app'));
  return keys;
}

describe('text catalogue', () => {
  test('all four files have the two top-level groups', () => {
    for (const code of LANGUAGES) {
      const raw = JSON.parse(fs.readFileSync(path.join(I18N_DIR, `${code}.json`), 'utf8'));
      assert.deepEqual(Object.keys(raw).sort(), ['cross', 'mervid'], code);
    }
  });

  test('every file holds the same 239 keys besides the English-only mervid.cross group', () => {
    const common = (map) => [...map.keys()].filter((k) => !k.startsWith('mervid.cross.')).sort();
    const reference = common(files['zh-CN']);
    assert.equal(reference.length, 239);
    for (const code of LANGUAGES) {
      assert.deepEqual(common(files[code]), reference, `${code} differs`);
    }
    const englishOnly = [...files['en-US'].keys()].filter((k) => k.startsWith('mervid.cross.'));
    assert.equal(englishOnly.length, 69);
    assert.equal(files['en-US'].size, 308);
  });

  test('every key the screens read is in every file, with a non-empty text', () => {
    const read = keysReadBySources();
    assert.ok(read.size >= 30, `found only ${read.size} keys in the sources`);
    for (const code of LANGUAGES) {
      for (const key of read) {
        assert.ok(files[code].has(key), `${code} lacks ${key}`);
        assert.notEqual(files[code].get(key).trim(), '', `${code} has an empty ${key}`);
      }
    }
  });

  test('keys read by later screens are present in every file', () => {
    const sample = [
      'cross.panel.title', 'cross.view.title', 'cross.step.local', 'cross.btn.cancel',
      'cross.time.minutes', 'cross.panel.network.wifi', 'cross.disconnect_confirm.title',
      'cross.file_transfer.status.receive_error', 'cross.file_transfer.file_missing_title',
      'cross.scan.request_tip', 'mervid.home.tooltipText2', 'mervid.settings.nkroDescription1',
    ];
    for (const code of LANGUAGES) {
      for (const key of sample) assert.ok(files[code].has(key), `${code} lacks ${key}`);
    }
  });

  test('counted words: English has its singulars; every other form has its base word', () => {
    const en = files['en-US'];
    for (const [key, one, other] of [
      ['cross.time.minutes', 'minute', 'minutes'],
      ['cross.time.hours', 'hour', 'hours'],
      ['cross.time.days', 'day', 'days'],
      ['cross.time.months', 'month', 'months'],
      ['cross.time.seconds', 'second', 'seconds'],
      ['cross.panel.found', 'device found', 'devices found'],
    ]) {
      assert.equal(en.get(`${key}_one`), one, key);
      assert.equal(en.get(key), other, key);
    }
    for (const code of LANGUAGES) {
      for (const key of files[code].keys()) {
        const base = key.match(/^(.*)_(zero|one|two|few|many)$/)?.[1];
        if (base) assert.ok(files[code].has(base), `${code}: ${key} without ${base}`);
      }
    }
  });

  test('no text claims that transfers are encrypted: they are not', () => {
    for (const code of LANGUAGES) {
      for (const [key, text] of files[code]) {
        assert.doesNotMatch(text, /encrypt|加密|暗号|암호화/i, `${code} ${key}`);
      }
    }
  });

  test('placeholders are kept in every language', () => {
    for (const code of LANGUAGES) {
      assert.match(files[code].get('cross.settings.trusted_count'), /\{count\}/, code);
      assert.match(files[code].get('cross.settings.remove_confirmation'), /\{device\}/, code);
    }
  });

  test('English texts as the product words them', () => {
    const en = files['en-US'];
    assert.equal(en.get('mervid.license.welcomeTitle'), 'Welcome To Use Vuzozuzer');
    assert.equal(en.get('mervid.settings.autostart'), 'Start Automatically at Boot');
    assert.equal(en.get('cross.file_transfer.status.receive_error'), 'Receive exception');
    assert.equal(en.get('cross.settings.trusted_count'), 'Current number of trusted devices ({count})');
    assert.equal(files['zh-CN'].get('cross.panel.title'), '连接电脑');
  });
});
