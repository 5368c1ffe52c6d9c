// The policy page's "Last updated" date is the day its words last changed, as the repository's
// history records it: a commit that changes only markup or the date line itself does not count.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const POLICY = 'src/app/pages/privacy-policy/privacy-policy.component.html';

const git = (...args) =>
  execFileSync('git', ['-C', UI_DIR, ...args], { encoding: 'utf8', env: { ...process.env, TZ: 'UTC' }, stdio: ['ignore', 'pipe', 'ignore'] });

/** The page's words without markup and without its own date line. */
function words(html) {
  return html
    .replace(/<p class="updated">[\s\S]*?<\/p>/, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

/** The day (YYYY-MM-DD, UTC) of the newest commit that changed the page's words, or null without a full history. */
function lastChangeOfWords() {
  try {
    if (git('rev-parse', '--is-shallow-repository').trim() !== 'false') return null;
    const commits = git('log', '--format=%H %cd', '--date=format-local:%Y-%m-%d', '--', POLICY).trim().split('\n').filter(Boolean);
    const show = (rev) => {
      try {
        return git('show', `${rev}:./${POLICY}`);
      } catch {
        return '';
      }
    };
    for (const line of commits) {
      const [hash, day] = line.split(' ');
      if (words(show(hash)) !== words(show(`${hash}^`))) return day;
    }
  } catch {
    // Not a git checkout (a source archive): nothing to compare with.
  }
  return null;
}

describe('policy page date', () => {
  test('"Last updated" names the day the words last changed', (t) => {
    const html = fs.readFileSync(path.join(UI_DIR, POLICY), 'utf8');
    const shown = html.match(/<p class="updated">Last updated: <time datetime="(\d{4}-\d{2}-\d{2})">([^<]+)<\/time><\/p>/);
    assert.ok(shown, 'the date line: <p class="updated">Last updated: <time datetime="YYYY-MM-DD">Month D, YYYY</time></p>');
    const [, machine, human] = shown;
    const long = new Date(`${machine}T00:00:00Z`).toLocaleDateString('en-US', { dateStyle: 'long', timeZone: 'UTC' });
    assert.equal(human, long, 'the written date is the machine date');
    const changed = lastChangeOfWords();
    if (!changed) {
      t.skip('no full git history here');
      return;
    }
    if (words(html) !== words(git('show', `HEAD:./${POLICY}`))) {
      t.skip('the words differ from the last commit: the date is checked once they are committed');
      return;
    }
    assert.equal(machine, changed, `the words last changed on ${changed}`);
  });
});
