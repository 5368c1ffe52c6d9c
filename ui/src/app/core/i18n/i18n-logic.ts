/**
 * The dense, framework-free logic of the language service: the start-language rule,
 * the merge of downloaded translations over built-in ones, the lookup of a dotted key and the
 * download with its time-out. Kept free of Angular so that node's test runner can test it directly.
 */

export type Translations = Record<string, unknown>;

export interface SupportedLanguage {
  code: string;
  name: string;
  flag: string;
}

export const SUPPORTED_LANGUAGES: readonly SupportedLanguage[] = [
  { code: 'zh-CN', name: '中文', flag: '🇨🇳' },
  { code: 'en-US', name: 'English', flag: '🇺🇸' },
  { code: 'ja-JP', name: '日本語', flag: '🇯🇵' },
  { code: 'ko-KR', name: '한국어', flag: '🇰🇷' },
];

export const DEFAULT_FALLBACK_LANGUAGE = 'en-US';
export const DOWNLOAD_TIMEOUT_MS = 5000;

/** Member names that are never copied out of downloaded or cached translations. */
const UNSAFE_KEYS: ReadonlySet<string> = new Set(['__proto__', 'prototype', 'constructor']);

export function isSafeKey(key: string): boolean {
  return !UNSAFE_KEYS.has(key);
}

/** An object, not null and not an array. */
export function isPlainObject(value: unknown): value is Translations {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function hasOwn(target: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(target, key);
}

export function isSupportedLanguage(
  code: unknown,
  supported: readonly SupportedLanguage[] = SUPPORTED_LANGUAGES,
): code is string {
  return typeof code === 'string' && supported.some((lang) => lang.code === code);
}

export interface DetectionResult {
  code: string;
  /** The console lines of the rule, in order. */
  logs: string[];
}

/**
 * Start-language rule (`detect_system_language`): the preferred language, then every entry of the
 * list of preferred languages; per candidate an exact match (case-insensitive), then the first
 * supported code beginning with the candidate's part before "-" and a "-"; else "en-US".
 */
export function detectSystemLanguage(
  preferred: string | null | undefined,
  preferredList: readonly string[] | null | undefined,
  supported: readonly SupportedLanguage[] = SUPPORTED_LANGUAGES,
): DetectionResult {
  const candidates: string[] = [];
  if (typeof preferred === 'string' && preferred) {
    candidates.push(preferred);
  }
  for (const entry of preferredList ?? []) {
    if (typeof entry === 'string' && entry) {
      candidates.push(entry);
    }
  }
  const logs = [`检测到的系统语言: ${candidates.join(', ')}`];
  for (const candidate of candidates) {
    const lower = candidate.toLowerCase();
    const exact = supported.find((lang) => lang.code.toLowerCase() === lower);
    if (exact) {
      logs.push(`找到精确匹配的语言: ${exact.code}`);
      return { code: exact.code, logs };
    }
    const prefix = lower.split('-')[0];
    const partial = supported.find((lang) => lang.code.toLowerCase().startsWith(`${prefix}-`));
    if (partial) {
      logs.push(`找到部分匹配的语言: ${partial.code} (系统语言: ${candidate})`);
      return { code: partial.code, logs };
    }
  }
  logs.push('未找到匹配的系统语言，使用默认英文');
  return { code: DEFAULT_FALLBACK_LANGUAGE, logs };
}

/** A deep copy of a plain object without the unsafe member names. */
export function sanitizeTranslations(value: Translations): Translations {
  const out: Translations = {};
  for (const key of Object.keys(value)) {
    if (!isSafeKey(key)) {
      continue;
    }
    const member = value[key];
    out[key] = isPlainObject(member) ? sanitizeTranslations(member) : member;
  }
  return out;
}

/**
 * Merge (`merge_translations`): groups merge member by member at every depth; a value of `over`
 * replaces `base`'s, a null or absent `over` keeps `base`. Neither input is changed, and the
 * members "__proto__", "prototype" and "constructor" are never copied.
 */
export function mergeTranslations(base: unknown, over: unknown): unknown {
  if (!isPlainObject(base) || !isPlainObject(over)) {
    const chosen = over === null || over === undefined ? base : over;
    return isPlainObject(chosen) ? sanitizeTranslations(chosen) : chosen;
  }
  const result: Translations = sanitizeTranslations(base);
  for (const key of Object.keys(over)) {
    if (!isSafeKey(key)) {
      continue;
    }
    result[key] = mergeTranslations(hasOwn(base, key) ? base[key] : undefined, over[key]);
  }
  return result;
}

export interface LookupResult {
  /** The text found, or the key itself. */
  text: string;
  /** Whether a text was found under the key. */
  found: boolean;
}

/** Walks the dotted key through own members only; the key itself when no text is there. */
export function lookupTranslation(translations: unknown, key: string): LookupResult {
  let current: unknown = translations;
  for (const segment of key.split('.')) {
    if (typeof current !== 'object' || current === null || !hasOwn(current, segment)) {
      return { text: key, found: false };
    }
    current = (current as Record<string, unknown>)[segment];
  }
  return typeof current === 'string' ? { text: current, found: true } : { text: key, found: false };
}

/**
 * The plural form of a count in a language (Unicode CLDR categories: "one", "few", "other", ...).
 * `fractionDigits` is the number of decimals the count is written with: "1.0" is not singular
 * in English. An unknown language gives "other".
 */
export function pluralCategory(language: string, count: number, fractionDigits = 0): string {
  try {
    return new Intl.PluralRules(language, {
      minimumFractionDigits: fractionDigits,
      maximumFractionDigits: fractionDigits,
    }).select(count);
  } catch {
    return 'other';
  }
}

/**
 * The text of a counted word: the key followed by "_" and the count's plural category when the
 * translations hold one ("cross.time.minutes_one": "minute"), else the key itself ("minutes").
 */
export function lookupPlural(
  translations: unknown,
  language: string,
  key: string,
  count: number,
  fractionDigits = 0,
): LookupResult {
  const category = pluralCategory(language, count, fractionDigits);
  if (category !== 'other') {
    const specific = lookupTranslation(translations, `${key}_${category}`);
    if (specific.found) return specific;
  }
  return lookupTranslation(translations, key);
}

/**
 * What stands between a label and its value in a language: the full-width colon and a no-break
 * space in Chinese and Japanese ("上次连接：\u00a03 分钟 前"), a colon and a space elsewhere
 * ("Last connection: 3 minutes ago"; Korean writes the plain colon too).
 */
export function labelSeparator(language: string): string {
  return /^(zh|ja)(-|$)/i.test(language) ? '\uff1a\u00a0' : ': ';
}

/** The translations in a server answer: its member "data" when truthy, else the whole body. */
export function extractTranslations(body: unknown, code: string): Translations {
  let translations: unknown = body;
  if (isPlainObject(body) && hasOwn(body, 'data') && body['data']) {
    translations = body['data'];
  }
  if (!isPlainObject(translations)) {
    throw new Error(`Invalid translations response: ${code}`);
  }
  return translations;
}

/** "<server>/static/i18n/<code>.json", or null when no server is configured. */
export function translationDownloadUrl(server: string, code: string): string | null {
  const base = server.trim().replace(/\/+$/, '');
  if (!base) {
    return null;
  }
  return `${base}/static/i18n/${encodeURIComponent(code)}.json`;
}

export type FetchLike = (
  input: string,
  init: { headers: Record<string, string>; signal: AbortSignal },
) => Promise<{ ok: boolean; status: number; json(): Promise<unknown> }>;

/**
 * Download (`fetch_translations_from_network`): GET with "Accept: application/json", abandoned
 * `timeoutMs` after it started, body reading included. Rejects on every failure.
 */
export async function downloadTranslations(
  url: string,
  code: string,
  fetchFn: FetchLike,
  timeoutMs: number = DOWNLOAD_TIMEOUT_MS,
): Promise<Translations> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(`Request timed out after ${timeoutMs} ms`));
    }, timeoutMs);
  });
  const request = (async () => {
    const response = await fetchFn(url, {
      headers: { Accept: 'application/json' },
      signal: controller.signal,
    });
    if (!response.ok) {
      throw new Error(`HTTP error! status: ${response.status}`);
    }
    const body = await response.json();
    return extractTranslations(body, code);
  })();
  try {
    return await Promise.race([request, timeout]);
  } finally {
    clearTimeout(timer);
    request.catch(() => undefined);
  }
}
