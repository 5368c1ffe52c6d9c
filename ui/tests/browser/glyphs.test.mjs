// Chinese, Japanese and Korean are readable: the font stack names an installed CJK family, the
// document's language follows the chosen language, and no character of the settings page is drawn
// as the missing-glyph box.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { openPage, screenshot } from './harness.mjs';
import { AGREED, browser, openSettings, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

const LANGUAGES = [
  { code: 'zh-CN', title: '设置', family: 'Noto Sans CJK SC' },
  { code: 'ja-JP', title: '設定', family: 'Noto Sans CJK JP' },
  { code: 'ko-KR', title: '설정', family: 'Noto Sans CJK KR' },
];

// In the page: every distinct CJK character of the body's text drawn alone with the body's font,
// compared with the drawing of an unassigned code point (which can only be the box) and a blank.
function boxedCharacters() {
  const text = document.body.innerText;
  const chars = [...new Set(text.match(/[\p{Script=Han}\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}]/gu) ?? [])];
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 64;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const family = getComputedStyle(document.body).fontFamily;
  const draw = (ch) => {
    ctx.clearRect(0, 0, 64, 64);
    ctx.fillStyle = '#fff';
    ctx.font = `48px ${family}`;
    ctx.fillText(ch, 4, 52);
    return Array.from(ctx.getImageData(0, 0, 64, 64).data).join(',');
  };
  const box = draw('\u0378');
  const blank = draw(' ');
  const boxed = chars.filter((ch) => {
    const d = draw(ch);
    return d === box || d === blank;
  });
  return { count: chars.length, boxed: boxed.join('') };
}

describe('CJK glyphs', () => {
  for (const { code, title, family } of LANGUAGES) {
    test(`${code}: the settings page draws every character with the CJK family`, async () => {
      const { context, page } = await openPage(browser, server, { localStorage: AGREED, preference: code });
      try {
        await openSettings(page);
        await page.locator('app-header .header-title', { hasText: title }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.lang), code);

        const { count, boxed } = await page.evaluate(boxedCharacters);
        assert.ok(count >= 10, `only ${count} CJK characters on the page`);
        assert.equal(boxed, '', 'characters drawn as boxes');

        // The title is set in the family of its own language, not in a fallback font.
        const cdp = await context.newCDPSession(page);
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument');
        const { nodeId } = await cdp.send('DOM.querySelector', {
          nodeId: root.nodeId,
          selector: 'app-header .header-title',
        });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        assert.deepEqual(
          fonts.map((f) => f.familyName),
          [family],
          `fonts of the title: ${JSON.stringify(fonts)}`,
        );
        await screenshot(page, `glyphs-settings-${code}`);
      } finally {
        await context.close();
      }
    });
  }
});
