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

  test('every file holds the same 299 keys besides the English-only mervid.cross group', () => {
    const common = (map) => [...map.keys()].filter((k) => !k.startsWith('mervid.cross.')).sort();
    const reference = common(files['zh-CN']);
    assert.equal(reference.length, 299);
    for (const code of LANGUAGES) {
      assert.deepEqual(common(files[code]), reference, `${code} differs`);
    }
    const englishOnly = [...files['en-US'].keys()].filter((k) => k.startsWith('mervid.cross.'));
    assert.equal(englishOnly.length, 69);
    assert.equal(files['en-US'].size, 368);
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

  test('no text claims what the program does not do: encryption, clipboard sharing, screen mirroring or extension', () => {
    // Each claim in the words of every language; every text is read against all of them.
    const claims = [
      ['encryption', /encrypt|加密|暗号|암호화/i],
      ['clipboard sharing', /clipboard|剪贴板|剪切板|クリップボード|클립보드/i],
      ['screen mirroring', /mirror|镜像|ミラーリング|미러링/i],
      [
        'screen extension',
        /screen extension|extend(s|ed|ing)? (the |your )?(screen|display|desktop)|屏幕(拓展|扩展)|扩展屏|画面拡張|(画面|ディスプレイ)を拡張|화면 ?확장|(화면|디스플레이)(을|를)? ?확장/i,
      ],
    ];
    for (const code of LANGUAGES) {
      for (const [key, text] of files[code]) {
        for (const [claim, words] of claims) assert.doesNotMatch(text, words, `${code} ${key} claims ${claim}`);
      }
    }
  });

  test('the pairing steps say what a session offers, point down to the list, and name the button as it reads', () => {
    const words = {
      'en-US': { below: /\bbelow\b/, input: /keyboard and mouse/, edge: /screen edge/, files: /\bfiles\b/ },
      'zh-CN': { below: /下方/, input: /键鼠/, edge: /屏幕边缘/, files: /文件/ },
      'ja-JP': { below: /^下で/, input: /キーボードとマウス/, edge: /画面の端/, files: /ファイル/ },
      'ko-KR': { below: /^아래에서/, input: /키보드와 마우스/, edge: /화면 가장자리/, files: /파일/ },
    };
    for (const code of LANGUAGES) {
      const text = files[code];
      const desc = text.get('cross.step.desc');
      for (const [what, pattern] of Object.entries(words[code])) assert.match(desc, pattern, `${code} cross.step.desc: ${what}`);
      assert.doesNotMatch(desc, /\babove\b|上方|上で|위에서/, `${code} cross.step.desc points up`);
      // The confirmation window's button, quoted as it reads.
      const button = text.get('cross.btn.agree');
      for (const key of ['cross.step.desc_2', 'cross.step.wait_2']) {
        assert.match(text.get(key), new RegExp(`[“「]${button}[”」]`), `${code} ${key}`);
      }
    }
    // The English-only copies say the same.
    const en = files['en-US'];
    for (const key of ['step.desc', 'step.desc_2', 'step.wait_2', 'btn.agree', 'panel.scan.title']) {
      assert.equal(en.get(`mervid.cross.${key}`), en.get(`cross.${key}`), key);
    }
  });

  test('punctuation: an ellipsis, never two dots; Chinese counts months with 个月', () => {
    const scanning = { 'en-US': 'Scanning the local network…', 'zh-CN': '正在扫描局域网……', 'ja-JP': 'ローカルネットワークをスキャン中…', 'ko-KR': '로컬 네트워크 검색 중…' };
    for (const code of LANGUAGES) {
      assert.equal(files[code].get('cross.panel.scan.title'), scanning[code], code);
      for (const [key, text] of files[code]) {
        assert.doesNotMatch(text, /(^|[^.])\.\.(?!\.)/, `${code} ${key} ends a phrase in two dots`);
      }
    }
    assert.equal(files['zh-CN'].get('cross.time.months'), '个月');
    assert.equal(files['zh-CN'].get('cross.time.months_one'), '个月');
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
    // The button beside the "Connected" tag trusts the computer: it names the action, not a state.
    assert.equal(en.get('cross.btn.trust'), 'Trust');
  });

  test('the settings page names its version without claiming that it is the latest (no check ever runs)', () => {
    for (const code of LANGUAGES) {
      const text = files[code].get('mervid.settings.currentVersion');
      assert.ok(text?.trim(), code);
      assert.doesNotMatch(text, /latest|最新|최신/i, code);
    }
  });

  test('discovery finds computers on the same network segment, wired or not: no text speaks of a router or of Wi-Fi only', () => {
    const router = /router|路由|ルーター|라우터/i;
    const wired = { 'en-US': /\bwired\b/, 'zh-CN': /有线/, 'ja-JP': /有線/, 'ko-KR': /유선/ };
    for (const code of LANGUAGES) {
      for (const [key, text] of files[code]) assert.doesNotMatch(text, router, `${code} ${key}`);
      assert.match(files[code].get('cross.panel.scan.desc'), wired[code], code);
    }
  });
});
