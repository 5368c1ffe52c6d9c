// What the README and the policy page tell the user about cross-screen traffic: it is plain UDP on
// the local network, readable by anyone there, and a captured trust token lets another computer in.
// Neither text may suggest that the traffic is protected.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const README = fs.readFileSync(path.join(UI_DIR, '..', 'README.md'), 'utf8');
const POLICY = fs
  .readFileSync(path.join(UI_DIR, 'src/app/pages/privacy-policy/privacy-policy.component.html'), 'utf8')
  .replace(/<[^>]*>/g, ' ');

/** The text of a README section, from its heading to the next one. */
function section(markdown, heading) {
  const start = markdown.indexOf(`\n## ${heading}\n`);
  assert.notEqual(start, -1, `no section "${heading}"`);
  const end = markdown.indexOf('\n## ', start + 1);
  return markdown.slice(start, end === -1 ? undefined : end);
}

const flat = (text) => text.replace(/\s+/g, ' ');

describe('the network notice', () => {
  const texts = [
    ['README, "What it does not do here"', flat(section(README, 'What it does not do here'))],
    ['policy page', flat(POLICY)],
  ];

  test('says what travels in the clear, what a captured token allows, and where to use sharing', () => {
    for (const [where, text] of texts) {
      for (const [what, pattern] of [
        ['not encrypted', /not encrypted/i],
        ['plain UDP on the local network', /plain UDP datagrams on (the|your) local network/i],
        ['readable by anyone there', /anyone on that network can read/i],
        ['pointer moves', /pointer mov/i],
        ['keys typed, passwords included', /keys[^.]*\(passwords included\)/i],
        ['file contents and names', /contents/i],
        ['trust tokens', /trust tokens/i],
        ['a captured token connects and drives this computer', /captur\w*( a)? trust token[^.]*connect automatically[^.]*this computer's pointer/i],
        ['only on trusted networks', /only on networks you trust/i],
      ]) {
        assert.match(text, pattern, `${where}: ${what}`);
      }
    }
  });

  test('no text calls the traffic encrypted, secure or private', () => {
    for (const [where, text] of [['README', flat(README)], ['policy page', flat(POLICY)]]) {
      const rest = text.replace(/\b(not encrypted|unencrypted)\b/gi, '');
      assert.doesNotMatch(rest, /encrypt|\bsecur(e|ely|ity)\b|\bconfidential/i, where);
    }
  });
});
