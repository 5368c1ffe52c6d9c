// Unit tests of the language service's dense logic: start-language rule, merge,
// lookup, answer shapes and the download with its time-out (against a server on 127.0.0.1).
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import {
  detectSystemLanguage,
  downloadTranslations,
  extractTranslations,
  isPlainObject,
  labelSeparator,
  lookupPlural,
  lookupTranslation,
  mergeTranslations,
  translationDownloadUrl,
} from '../.build/app/core/i18n/i18n-logic.js';

describe('label and value', () => {
  test('Chinese and Japanese write the full-width colon, English and Korean a colon and a space', () => {
    for (const [language, separator] of [
      ['zh-CN', '\uff1a\u00a0'],
      ['ja-JP', '\uff1a\u00a0'],
      ['en-US', ': '],
      ['ko-KR', ': '],
      ['fr-FR', ': '],
    ]) {
      assert.equal(labelSeparator(language), separator, language);
    }
  });
});

describe('start-language rule', () => {
  const cases = [
    ['zh-TW', [], 'zh-CN'],
    ['en-GB', [], 'en-US'],
    ['ja', [], 'ja-JP'],
    ['ZH-cn', [], 'zh-CN'],
    ['fr-FR', [], 'en-US'],
    ['fr-FR', ['fr-FR', 'ko'], 'ko-KR'],
    ['ko-KR', ['en-US'], 'ko-KR'],
    [undefined, ['de-DE', 'en-AU'], 'en-US'],
    [undefined, undefined, 'en-US'],
  ];
  for (const [preferred, list, expected] of cases) {
    test(`${preferred} + [${list ?? ''}] gives ${expected}`, () => {
      assert.equal(detectSystemLanguage(preferred, list).code, expected);
    });
  }

  test('both tests run for one candidate before the next one is tried', () => {
    // "en" matches en-US by prefix before the exact "ja-JP" of the next candidate is considered.
    assert.equal(detectSystemLanguage('en', ['ja-JP']).code, 'en-US');
  });

  test('logs the candidates and the kind of match', () => {
    const result = detectSystemLanguage('zh-TW', ['zh-TW', 'en']);
    assert.match(result.logs[0], /^检测到的系统语言: zh-TW, zh-TW, en$/);
    assert.equal(result.logs[1], '找到部分匹配的语言: zh-CN (系统语言: zh-TW)');
    assert.equal(detectSystemLanguage('en-US', []).logs[1], '找到精确匹配的语言: en-US');
    assert.equal(detectSystemLanguage('fr', []).logs[1], '未找到匹配的系统语言，使用默认英文');
  });
});

describe('merge of downloaded translations over built-in ones', () => {
  test('groups merge member by member; extra texts are added', () => {
    const base = { g: { a: 'A', b: 'B' }, keep: 'K' };
    const over = { g: { b: 'B2' }, extra: 'E' };
    const merged = mergeTranslations(base, over);
    assert.deepEqual(merged, { g: { a: 'A', b: 'B2' }, keep: 'K', extra: 'E' });
    assert.deepEqual(base, { g: { a: 'A', b: 'B' }, keep: 'K' }, 'base unchanged');
    assert.deepEqual(over, { g: { b: 'B2' }, extra: 'E' }, 'over unchanged');
  });

  test('a text in place of a whole group replaces the group, and the other way round', () => {
    assert.deepEqual(mergeTranslations({ g: { a: 'A' } }, { g: 'flat' }), { g: 'flat' });
    assert.deepEqual(mergeTranslations({ g: 'flat' }, { g: { a: 'A' } }), { g: { a: 'A' } });
  });

  test('a null in over keeps base; non-objects follow rule 1', () => {
    assert.deepEqual(mergeTranslations({ a: 'A' }, { a: null }), { a: 'A' });
    assert.deepEqual(mergeTranslations({ a: 'A' }, null), { a: 'A' });
    assert.deepEqual(mergeTranslations({ a: 'A' }, undefined), { a: 'A' });
    assert.equal(mergeTranslations('x', 'y'), 'y');
    assert.deepEqual(mergeTranslations(['x'], { a: 'A' }), { a: 'A' });
  });

  test('never copies __proto__, prototype or constructor', () => {
    const over = JSON.parse(
      '{"__proto__": {"polluted": "yes"}, "constructor": {"prototype": {"polluted": "yes"}},' +
        ' "prototype": "p", "g": {"__proto__": {"polluted": "yes"}, "a": "A2"}}',
    );
    const merged = mergeTranslations({ g: { a: 'A' } }, over);
    assert.deepEqual(Object.keys(merged), ['g']);
    assert.deepEqual(Object.keys(merged.g), ['a']);
    assert.equal(merged.g.a, 'A2');
    assert.equal(Object.getPrototypeOf(merged), Object.prototype);
    assert.equal(Object.getPrototypeOf(merged.g), Object.prototype);
    assert.equal({}.polluted, undefined);
    assert.equal(Object.prototype.polluted, undefined);
    // The same when base is absent (the whole downloaded object is taken).
    const only = mergeTranslations(undefined, over);
    assert.deepEqual(Object.keys(only), ['g']);
    assert.equal({}.polluted, undefined);
  });
});

describe('lookup by dotted key', () => {
  const translations = { mervid: { settings: { title: 'Settings', empty: '' } }, top: 'T' };

  test('finds texts through own members', () => {
    assert.deepEqual(lookupTranslation(translations, 'mervid.settings.title'), {
      text: 'Settings',
      found: true,
    });
    assert.deepEqual(lookupTranslation(translations, 'top'), { text: 'T', found: true });
    assert.deepEqual(lookupTranslation(translations, 'mervid.settings.empty'), {
      text: '',
      found: true,
    });
  });

  test('a group, a missing segment or a missing key yields the key', () => {
    for (const key of ['mervid.settings', 'mervid.missing.title', 'nothing', 'top.deeper']) {
      assert.deepEqual(lookupTranslation(translations, key), { text: key, found: false });
    }
  });

  test('inherited members are never followed', () => {
    for (const key of ['constructor', 'toString', '__proto__', 'mervid.constructor.name', 'top.length']) {
      assert.deepEqual(lookupTranslation(translations, key), { text: key, found: false });
    }
  });
});

describe('counted words', () => {
  const words = { time: { minutes: 'minutes', minutes_one: 'minute', seconds: 'seconds', seconds_one: 'second' }, hours: '時間' };
  test('a count takes the form of its language: English singular only for exactly 1', () => {
    for (const [language, key, count, digits, text] of [
      ['en-US', 'time.minutes', 1, 0, 'minute'],
      ['en-US', 'time.minutes', 2, 0, 'minutes'],
      ['en-US', 'time.minutes', 0, 0, 'minutes'],
      ['en-US', 'time.seconds', 1, 1, 'seconds'], // "1.0 seconds"
      ['en-US', 'time.seconds', 12.5, 1, 'seconds'],
      ['ja-JP', 'time.minutes', 1, 0, 'minutes'], // no singular in Japanese: the base word
      ['zh-CN', 'hours', 1, 0, '時間'],
      ['no-such-language-tag-!', 'time.minutes', 1, 0, 'minutes'],
    ]) {
      assert.equal(lookupPlural(words, language, key, count, digits).text, text, `${language} ${key} ${count}`);
    }
  });

  test('a missing base word shows its key; a form is never looked up on its own', () => {
    assert.deepEqual(lookupPlural(words, 'en-US', 'time.days', 2), { text: 'time.days', found: false });
    assert.deepEqual(lookupPlural({ days_one: 'day' }, 'en-US', 'days', 3), { text: 'days', found: false });
  });
});

describe('answer shapes', () => {
  test('member "data" when truthy, else the whole body', () => {
    assert.deepEqual(extractTranslations({ data: { a: 'A' } }, 'en-US'), { a: 'A' });
    assert.deepEqual(extractTranslations({ data: null, a: 'A' }, 'en-US'), { data: null, a: 'A' });
    assert.deepEqual(extractTranslations({ data: '', a: 'A' }, 'en-US'), { data: '', a: 'A' });
    assert.deepEqual(extractTranslations({ a: 'A' }, 'en-US'), { a: 'A' });
  });

  test('a non-object is refused', () => {
    assert.throws(() => extractTranslations([1, 2], 'ja-JP'), /Invalid translations response: ja-JP/);
    assert.throws(() => extractTranslations({ data: [1] }, 'ja-JP'), /Invalid translations response/);
    assert.throws(() => extractTranslations('x', 'ja-JP'), /Invalid translations response/);
    assert.equal(isPlainObject([]), false);
    assert.equal(isPlainObject(null), false);
  });

  test('no download address without a configured server', () => {
    assert.equal(translationDownloadUrl('', 'en-US'), null);
    assert.equal(translationDownloadUrl('   ', 'en-US'), null);
    assert.equal(
      translationDownloadUrl('https://i18n.example.test/', 'en-US'),
      'https://i18n.example.test/static/i18n/en-US.json',
    );
  });
});

describe('download from the translation server', () => {
  let server;
  let base;
  const seen = [];

  before(async () => {
    server = http.createServer((req, res) => {
      seen.push({ url: req.url, accept: req.headers.accept });
      const send = (status, body) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(typeof body === 'string' ? body : JSON.stringify(body));
      };
      switch (req.url) {
        case '/static/i18n/data.json':
          return send(200, { code: 0, data: { mervid: { settings: { title: 'From data' } } } });
        case '/static/i18n/whole.json':
          return send(200, { data: null, mervid: { settings: { title: 'Whole' } } });
        case '/static/i18n/array.json':
          return send(200, [1, 2, 3]);
        case '/static/i18n/broken.json':
          return send(200, '{not json');
        case '/static/i18n/slow.json':
          // Headers at once, body never finishes: the time-out covers reading the body.
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.write('{"a":');
          return undefined;
        case '/static/i18n/silent.json':
          return undefined; // never answers
        default:
          return send(404, { error: 'not found' });
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    base = `http://127.0.0.1:${server.address().port}`;
  });

  after(() => {
    server.closeAllConnections();
    server.close();
  });

  const url = (name) => translationDownloadUrl(base, name);
  // The time-out of the downloads that must succeed: long enough for a cold fetch on a busy machine.
  const ample = 60000;

  test('uses the member "data" and sends Accept: application/json', async () => {
    const got = await downloadTranslations(url('data'), 'data', fetch, ample);
    assert.deepEqual(got, { mervid: { settings: { title: 'From data' } } });
    assert.equal(seen.find((s) => s.url === '/static/i18n/data.json').accept, 'application/json');
  });

  test('"data" null: the whole body', async () => {
    const got = await downloadTranslations(url('whole'), 'whole', fetch, ample);
    assert.equal(got.mervid.settings.title, 'Whole');
  });

  test('status 404 fails', async () => {
    await assert.rejects(downloadTranslations(url('missing'), 'x', fetch, ample), /HTTP error! status: 404/);
  });

  test('an array or an unparsable body fails', async () => {
    await assert.rejects(downloadTranslations(url('array'), 'array', fetch, ample), /Invalid translations response: array/);
    await assert.rejects(downloadTranslations(url('broken'), 'broken', fetch, ample));
  });

  // Only the time-out can end these two (the server never finishes), and its text says which one;
  // how late a busy machine runs the timer is not checked, only that it never fires early.
  test('a server that does not answer is given up after the time-out', { timeout: 120000 }, async () => {
    const started = Date.now();
    await assert.rejects(downloadTranslations(url('silent'), 'x', fetch, 300), /timed out after 300 ms/);
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= 280, `gave up after ${elapsed} ms`);
  });

  test('the time-out also covers reading the body', { timeout: 120000 }, async () => {
    await assert.rejects(downloadTranslations(url('slow'), 'x', fetch, 300), /timed out after 300 ms/);
  });
});
